#include "unit/routers/router_test_support.h"

#include "routers/canvas.h"
#include "routers/root_router.h"
#include "routers/settings.h"
#include "routers/workspace.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace vellorin::testing {

namespace {

std::string _decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

Answer call(const http::Router& router, const std::string& method, const std::string& target, const std::string& body) {
    http::Request req;
    req.method = method;
    req.target = target;
    const auto q = target.find('?');
    req.path = _decode(target.substr(0, q));
    if (q != std::string::npos) {
        req.raw_query = target.substr(q + 1);
        std::string_view rest = req.raw_query;
        while (!rest.empty()) {
            const auto amp = rest.find('&');
            const auto pair = rest.substr(0, amp);
            const auto eq = pair.find('=');
            req.query.emplace_back(_decode(pair.substr(0, eq)), eq == std::string_view::npos ? "" : _decode(pair.substr(eq + 1)));
            if (amp == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(amp + 1);
        }
    }
    req.body = body;
    if (!body.empty()) {
        req.headers.set("Content-Type", "application/json");
    }
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(io, router.dispatch(req), boost::asio::use_future);
    io.run();
    Answer a;
    a.raw = future.get();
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
    routers::register_settings_routes(router, *settings, pool);
    routers::register_settings_tail_routes(router, *settings, pool);
    routers::register_root_session_routes(router, *db, pool);
    routers::register_canvas_routes(router, *db, pool);
    routers::register_workspace_routes(router, *workspace, pool);
}

}  // namespace vellorin::testing
