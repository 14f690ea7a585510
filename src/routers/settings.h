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

// Registers, in table order, the routes before the ComfyUI workflow routes (exists, get, update,
// proxy status, proxy get, proxy update) ...
void register_settings_routes(http::Router& router, services::SettingsService& settings, boost::asio::thread_pool& pool);
// ... and the ones after them (knowledge/enabled, my_assets_dir_path get and update). The
// workflow routes have paths of their own, so registering them elsewhere changes no match.
void register_settings_tail_routes(http::Router& router, services::SettingsService& settings, boost::asio::thread_pool& pool);

}  // namespace vellorin::routers
