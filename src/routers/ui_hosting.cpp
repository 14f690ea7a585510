#include "routers/ui_hosting.h"

#include "common.h"
#include "platform/http/errors.h"
#include "platform/http/router.h"
#include "platform/mime/mime.h"
#include "services/confined_path.h"

#include <unistd.h>

#include <chrono>
#include <system_error>

namespace vellorin::routers {

namespace fs = std::filesystem;
using http::Request;
using http::Response;

namespace {

// A UI file must never be cached: the shell reloads the UI after an update in place.
void _add_no_cache(Response& r) {
    r.headers.add("Cache-Control", "no-store, no-cache, must-revalidate, max-age=0");
    r.headers.add("Pragma", "no-cache");
    r.headers.add("Expires", "0");
}

std::string _guessed_type(const fs::path& p) { return mime::guess_type(p.string()).value_or("text/plain"); }

// The configured build folder, symlink-free; it comes from the environment, not a request, so a
// folder that cannot be resolved is kept as given (and then serves nothing).
fs::path _resolve_root(const fs::path& p) {
    try {
        return services::resolve_path(fs::absolute(p).string());
    } catch (const std::exception&) {
        return fs::absolute(p).lexically_normal();
    }
}

// A request path below `root`: a NUL is a bad request; outside the root or not resolvable (a
// component too long, a link loop) is not found, never a guess at what the text meant.
fs::path _confined(const fs::path& root, const std::string& p) {
    try {
        return services::resolve_within(root, p);
    } catch (const services::PathRefused& e) {
        if (e.reason == services::PathRefused::Reason::nul_byte) {
            throw http::BadRequest(e.what());
        }
        throw http::NotFound();
    }
}

bool _is_regular_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

Response _index(const fs::path& index) {
    if (!_is_regular_file(index)) {
        // The build is broken or missing; nothing sensible can be served.
        throw std::runtime_error("index.html not found: " + index.string());
    }
    Response r = Response::from_file(index, "text/html; charset=utf-8");
    _add_no_cache(r);
    return r;
}

class UiRoutes {
public:
    explicit UiRoutes(UiHostingConfig c) : config_(std::move(c)), root_(_resolve_root(config_.ui_dist_dir)), index_(root_ / "index.html") {
        // Everything but the time is fixed for the life of the process; the shell polls this
        // endpoint while it waits for the server, so it is built once.
        auto text_or_null = [](const std::optional<std::string>& v) {
            return http::dump_json(v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr));
        };
        health_tail_ = ",\"pid\":" + std::to_string(::getpid()) + ",\"version\":" + text_or_null(config_.version) +
                       ",\"uiDistDir\":" + http::dump_json(config_.ui_dist_dir.string()) +
                       ",\"userDataDir\":" + text_or_null(config_.user_data_dir) +
                       ",\"isPackaged\":" + (config_.is_packaged ? "true" : "false") + "}";
    }

    boost::asio::awaitable<Response> health_check(Request&) const {
        using namespace std::chrono;
        auto ts = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
        co_return Response::text("{\"ok\":true,\"ts\":" + std::to_string(ts) + health_tail_, "application/json");
    }

    boost::asio::awaitable<Response> serve_react_app(Request&) const { co_return _index(index_); }

    boost::asio::awaitable<Response> serve_react_static_or_spa(Request& req) const {
        const std::string& p = req.path_param("path");
        const fs::path target = _confined(root_, p);
        if (target != root_ && _is_regular_file(target)) {
            auto forced = mime::forced_content_type_for_spa_asset(p);
            Response r = Response::from_file(target, mime::with_charset(forced ? *forced : _guessed_type(target)));
            _add_no_cache(r);
            co_return r;
        }
        co_return _index(index_);
    }

    // The /assets mount: a plain static file server whose 200 answers get the no-cache set and
    // the forced type; everything else passes unchanged.
    boost::asio::awaitable<Response> serve_asset(Request& req) const {
        const std::string& p = req.path_param("path");
        if (p.empty()) {
            throw http::NotFound();
        }
        const fs::path target = _confined(root_ / "assets", p);
        if (!_is_regular_file(target)) {
            throw http::NotFound();
        }
        auto forced = mime::forced_content_type_for_spa_asset(p);
        Response r = Response::from_file(target, forced ? *forced : mime::with_charset(_guessed_type(target)));
        _add_no_cache(r);
        co_return r;
    }

    const fs::path& root() const { return root_; }

private:
    UiHostingConfig config_;
    fs::path root_;
    fs::path index_;
    std::string health_tail_;
};

}  // namespace

UiHostingConfig UiHostingConfig::from_env(const fs::path& default_ui_dist_dir) {
    UiHostingConfig c;
    auto non_empty = [](const char* name) -> std::optional<std::string> {
        auto v = env_value(name);
        return v && !v->empty() ? v : std::nullopt;
    };
    auto ui = non_empty("UI_DIST_DIR");
    c.ui_dist_dir = ui ? fs::path(*ui) : default_ui_dist_dir;
    c.version = non_empty("CONTENT_SERVER_VERSION");
    c.user_data_dir = non_empty("USER_DATA_DIR");
    c.is_packaged = env_value("IS_PACKAGED").value_or("") == "1";
    return c;
}

void register_ui_routes(http::Router& router, const UiHostingConfig& config) {
    // Shared by every handler and alive as long as the router holds them.
    auto ui = std::make_shared<UiRoutes>(config);
    std::error_code ec;
    if (fs::is_directory(ui->root() / "assets", ec)) {
        router.get("/assets/{path:path}", [ui](Request& r) { return ui->serve_asset(r); });
    }
    router.get("/", [ui](Request& r) { return ui->serve_react_app(r); });
    router.get("/api/health", [ui](Request& r) { return ui->health_check(r); });
    router.get("/{path:path}", [ui](Request& r) { return ui->serve_react_static_or_spa(r); });
}

}  // namespace vellorin::routers
