#pragma once
// The application's own routes: the health check and the hosting of the built single-page UI
// (index.html, the /assets folder and the other files at the root of the build).

#include <filesystem>
#include <optional>
#include <string>

namespace vellorin::http {
class Router;
}

namespace vellorin::routers {

struct UiHostingConfig {
    std::filesystem::path ui_dist_dir;         // react_build_dir
    std::optional<std::string> version;        // CONTENT_SERVER_VERSION when non-empty
    std::optional<std::string> user_data_dir;  // USER_DATA_DIR when non-empty
    bool is_packaged = false;                  // IS_PACKAGED is exactly "1"

    // Reads the environment; `default_ui_dist_dir` applies when UI_DIST_DIR is unset or empty.
    static UiHostingConfig from_env(const std::filesystem::path& default_ui_dist_dir);
};

// Registers /assets (only if the folder exists now), /, /api/health and the catch-all, in that
// order; call after every API router.
void register_ui_routes(http::Router& router, const UiHostingConfig& config);

}  // namespace vellorin::routers
