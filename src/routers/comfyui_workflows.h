#pragma once
// /api/settings/comfyui: the workflow registry and its built-in set, dependency analysis, the
// ComfyUI proxy and local node enabling; and /api/comfyui/object_info.

namespace vellorin::services {
class DatabaseService;
class SeedService;
class ToolService;
class ConfigService;
class ComfyuiDependencyService;
class ComfyuiProxyService;
}  // namespace vellorin::services
namespace vellorin::http {
class Router;
}

namespace vellorin::routers {

struct ComfyuiRouteServices {
    services::DatabaseService& db;
    services::SeedService& seeds;
    services::ToolService& tools;  // rebuilt after every change of the registry
    services::ConfigService& config;
    services::ComfyuiDependencyService& dependencies;
    services::ComfyuiProxyService& proxy;
};

// The /api/settings/comfyui routes in the route table's order (workflow create, update, list,
// read, maintained plugins, dependency analysis, delete, sync, proxy, proxy upload, local node
// enabling); they go between the two settings groups.
void register_comfyui_settings_routes(http::Router& router, ComfyuiRouteServices services);

// POST /api/comfyui/object_info, right after the image routes.
void register_comfyui_object_info_route(http::Router& router, services::ComfyuiProxyService& proxy);

}  // namespace vellorin::routers
