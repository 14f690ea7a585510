#include "routers/workspace.h"

#include "platform/http/errors.h"
#include "platform/http/router.h"
#include "platform/log/log.h"
#include "platform/loop/loop.h"
#include "routers/request_json.h"
#include "services/workspace_service.h"

#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

namespace vellorin::routers {

using services::WorkspaceService;

namespace {

using http::Request;
using http::Response;
using services::Json;

using namespace std::chrono_literals;

// How long a request waits for the file manager's launcher to report. Most launchers hand the
// folder over and exit at once; some stay in the foreground while the window is open, and the
// folder is then shown, so the answer is success.
constexpr auto FILE_MANAGER_WAIT = 2s;

// Launchers still running when their request was answered (or given up by its client). Only the
// loop touches it; each later call reaps the ones that have ended, without waiting. A launcher a
// request is still polling is never listed here, so nobody reaps it from under that request.
struct Launchers {
    std::vector<pid_t> abandoned;

    void reap_abandoned() {
        std::erase_if(abandoned, [](pid_t pid) {
            int status = 0;
            pid_t r = 0;
            do {
                r = ::waitpid(pid, &status, WNOHANG);
            } while (r < 0 && errno == EINTR);
            return r != 0;
        });
    }
};

// Lists the launcher as abandoned when its request ends without having reaped it, whether by the
// time bound or by a cancellation unwinding the coroutine.
struct LauncherGuard {
    Launchers& launchers;
    pid_t pid;
    bool reaped = false;
    LauncherGuard(Launchers& l, pid_t p) : launchers(l), pid(p) {}
    ~LauncherGuard() {
        if (!reaped) {
            launchers.abandoned.push_back(pid);
        }
    }
    LauncherGuard(const LauncherGuard&) = delete;
    LauncherGuard& operator=(const LauncherGuard&) = delete;
};

struct Ctx {
    WorkspaceService& ws;
    boost::asio::thread_pool& pool;
    std::shared_ptr<Launchers> launchers;
};

using BodyCall = Json (WorkspaceService::*)(const Json&) const;

// The workspace POST routes read their own JSON body; a body that does not parse is a failure of
// the endpoint (HTTP 500), like a missing key.
boost::asio::awaitable<Response> _body_route(Ctx c, Request& req, BodyCall call) {
    const Json body = parse_request_json(req.body);
    co_return Response::json(co_await loop::run_blocking(c.pool, [&] { return (c.ws.*call)(body); }));
}

// Browsing answers its listed errors with their own status; anything else becomes a 500 whose
// detail is the failure's message.
template <class Fn>
boost::asio::awaitable<std::invoke_result_t<Fn&>> _browse(Ctx c, const char* name, Fn fn) {
    try {
        co_return co_await loop::run_blocking(c.pool, std::move(fn));
    } catch (const http::HttpError&) {
        throw;
    } catch (const std::exception& e) {
        log::error(std::string("❌ ") + name + " failed: " + e.what());
        throw http::HttpError(500, std::string(e.what()));
    }
}

std::string _query(const Request& req, const char* name) { return req.query_param(name).value_or(""); }

// attachment; filename="..." for plain names, RFC 6266/5987 form for anything else, so that a
// file name can never break out of the header.
std::string _content_disposition(const std::string& name) {
    const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char ch) {
        return ch >= 0x20 && ch < 0x7F && ch != '"' && ch != '\\' && ch != '%';
    });
    if (plain) {
        return "attachment; filename=\"" + name + "\"";
    }
    std::string encoded;
    for (unsigned char ch : name) {
        if (std::isalnum(ch) || ch == '.' || ch == '-' || ch == '_' || ch == '~') {
            encoded += static_cast<char>(ch);
        } else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", ch);
            encoded += buf;
        }
    }
    return "attachment; filename*=utf-8''" + encoded;
}

boost::asio::awaitable<Response> list_files_in_dir(Ctx c, Request& req) {
    const std::string rel = _query(req, "rel_path");
    co_return Response::json(co_await loop::run_blocking(c.pool, [&] { return c.ws.list_files_in_dir(rel); }));
}

// The launcher is started on the pool and reaped from the loop with WNOHANG between short sleeps,
// so a launcher that never exits holds neither a pool thread nor the loop.
boost::asio::awaitable<Response> open_folder_in_explorer(Ctx c, Request& req) {
    c.launchers->reap_abandoned();
    const pid_t pid = co_await _browse(c, "open_folder_in_explorer", [&] { return c.ws.start_file_manager(req.body); });
    LauncherGuard guard{*c.launchers, pid};
    auto delay = 5ms;
    for (std::chrono::milliseconds waited{0}; waited < FILE_MANAGER_WAIT; waited += delay, delay = std::min(delay * 2, 200ms)) {
        std::optional<Json> done;
        try {
            done = WorkspaceService::poll_file_manager(pid);
        } catch (...) {
            guard.reaped = true;  // it ended with a failure, or is no child of ours
            throw;
        }
        if (done) {
            guard.reaped = true;
            co_return Response::json(*done);
        }
        co_await loop::sleep_for(delay);
    }
    co_return Response::json(WorkspaceService::file_manager_opened());
}

boost::asio::awaitable<Response> browse_filesystem(Ctx c, Request& req) {
    const std::string path = _query(req, "path");
    co_return Response::json(co_await _browse(c, "browse_filesystem", [&] { return c.ws.browse_filesystem(path); }));
}

boost::asio::awaitable<Response> get_media_files(Ctx c, Request& req) {
    const std::string path = _query(req, "path");
    co_return Response::json(co_await _browse(c, "get_media_files", [&] { return c.ws.get_media_files(path); }));
}

boost::asio::awaitable<Response> get_file_thumbnail(Ctx c, Request& req) {
    const std::string path = _query(req, "file_path");
    co_return Response::json(co_await _browse(c, "get_file_thumbnail", [&] { return c.ws.get_file_thumbnail(path); }));
}

boost::asio::awaitable<Response> serve_file(Ctx c, Request& req) {
    const std::string path = _query(req, "file_path");
    std::pair<std::filesystem::path, std::string> file;
    const Json checked = co_await _browse(c, "serve_file", [&] {
        file = c.ws.serve_file(path);
        return Json();
    });
    Response r = Response::from_file(file.first, file.second);
    r.headers.set("Content-Disposition", _content_disposition(file.first.filename().string()));
    co_return r;
}

boost::asio::awaitable<Response> get_file_info(Ctx c, Request& req) {
    const std::string path = _query(req, "file_path");
    co_return Response::json(co_await _browse(c, "get_file_info", [&] { return c.ws.get_file_info(path); }));
}

http::RouteOptions _required_query(const char* name) {
    http::RouteOptions o;
    o.query = http::QuerySchema{{http::Field{name, http::FieldType::string, true}}};
    return o;
}

}  // namespace

void register_workspace_routes(http::Router& router, WorkspaceService& workspace, boost::asio::thread_pool& pool) {
    const Ctx c{workspace, pool, std::make_shared<Launchers>()};
    router.post("/api/update_file", [c](Request& r) { return _body_route(c, r, &WorkspaceService::update_file); });
    router.post("/api/create_file", [c](Request& r) { return _body_route(c, r, &WorkspaceService::create_file); });
    router.post("/api/delete_file", [c](Request& r) { return _body_route(c, r, &WorkspaceService::delete_file); });
    router.post("/api/rename_file", [c](Request& r) { return _body_route(c, r, &WorkspaceService::rename_file); });
    router.post("/api/read_file", [c](Request& r) { return _body_route(c, r, &WorkspaceService::read_file); });
    router.get(
        "/api/list_files_in_dir", [c](Request& r) { return list_files_in_dir(c, r); }, _required_query("rel_path"));
    router.post("/api/open_folder_in_explorer", [c](Request& r) { return open_folder_in_explorer(c, r); });
    router.get("/api/browse_filesystem", [c](Request& r) { return browse_filesystem(c, r); });
    router.get(
        "/api/get_media_files", [c](Request& r) { return get_media_files(c, r); }, _required_query("path"));
    router.get(
        "/api/get_file_thumbnail", [c](Request& r) { return get_file_thumbnail(c, r); }, _required_query("file_path"));
    router.get(
        "/api/serve_file", [c](Request& r) { return serve_file(c, r); }, _required_query("file_path"));
    router.get(
        "/api/get_file_info", [c](Request& r) { return get_file_info(c, r); }, _required_query("file_path"));
}

}  // namespace vellorin::routers
