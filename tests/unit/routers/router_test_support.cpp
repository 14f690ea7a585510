#include "unit/routers/router_test_support.h"

#include "routers/canvas.h"
#include "routers/root_router.h"
#include "routers/settings.h"
#include "routers/workspace.h"
#include "support/loop_runner.h"
#include "support/request_builder.h"

namespace vellorin::testing {

Answer call(const http::Router& router, const std::string& method, const std::string& target, const std::string& body) {
    http::Request req = make_request(method, target, body);
    Answer a;
    a.raw = run_sync(router.dispatch(req));
    a.status = a.raw.status;
    a.json = Json::parse(a.raw.body, nullptr, false);
    if (a.json.is_discarded()) {
        a.json = nullptr;
    }
    return a;
}

DataRoutes::DataRoutes() : paths(services::make_data_paths(dir / "user_data")) {
    db = std::make_unique<services::DatabaseService>(paths.db_path, pool);
    settings = std::make_unique<services::SettingsService>(paths.settings_path, paths.files_dir, pool);
    workspace = std::make_unique<services::WorkspaceService>(paths.workspace_root);
    routers::register_settings_and_proxy_routes(router, *settings, pool);
    routers::register_knowledge_and_assets_dir_routes(router, *settings, pool);
    routers::register_chat_session_routes(router, *db, pool);
    routers::register_canvas_routes(router, *db, pool);
    routers::register_workspace_routes(router, *workspace, pool);
}

}  // namespace vellorin::testing
