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
// GET /api/settings/knowledge/enabled, GET and POST /api/settings/my_assets_dir_path. A group of
// its own so that the ComfyUI workflow routes can go between the two in the App's index; no path
// overlaps, so the split changes no match.
void register_knowledge_and_assets_dir_routes(http::Router& router, services::SettingsService& settings, boost::asio::thread_pool& pool);

}  // namespace vellorin::routers
