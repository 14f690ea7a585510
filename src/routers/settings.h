#pragma once
// /api/settings: the settings file, the proxy choice, knowledge entries and the media directory.

#include <boost/asio/thread_pool.hpp>

namespace vellorin::services {
class SettingsService;
}
namespace vellorin::http {
class Router;
}

namespace vellorin::routers {

// GET /api/settings/exists, GET and POST /api/settings, GET /api/settings/proxy/status, GET and
// POST /api/settings/proxy.
void register_settings_and_proxy_routes(http::Router& router, services::SettingsService& settings, boost::asio::thread_pool& pool);
// GET /api/settings/knowledge/enabled, GET and POST /api/settings/my_assets_dir_path. No path
// overlaps the other settings routes, so the two groups may be registered apart.
void register_knowledge_and_assets_dir_routes(http::Router& router, services::SettingsService& settings, boost::asio::thread_pool& pool);

}  // namespace vellorin::routers
