#include "platform/http/router.h"

#include "platform/http/errors.h"
#include "platform/http/multipart.h"
#include "platform/log/log.h"

#include <exception>

namespace vellorin::http {
namespace {

std::vector<std::string_view> _split_path(std::string_view path) {
    std::vector<std::string_view> out;
    if (!path.empty() && path.front() == '/') {
        path.remove_prefix(1);
    }
    while (true) {
        auto slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) {
            break;
        }
        path.remove_prefix(slash + 1);
    }
    return out;
}

// JSON parse errors quote the text they stopped at, which may be a key from the body.
std::string _loggable(std::string_view what) {
    auto cut = what.find("; last read:");
    return std::string(what.substr(0, cut));
}

bool _method_matches(std::string_view route_method, std::string_view method) {
    return route_method == method || (method == "HEAD" && route_method == "GET");
}

}  // namespace

void Router::add(std::string method, std::string pattern, Handler handler, RouteOptions options) {
    Route r;
    r.method = std::move(method);
    r.pattern = std::move(pattern);
    for (std::string_view seg : _split_path(r.pattern)) {
        Segment s;
        if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
            std::string_view inner = seg.substr(1, seg.size() - 2);
            auto colon = inner.find(':');
            s.param = std::string(inner.substr(0, colon));
            s.rest = colon != std::string_view::npos && inner.substr(colon + 1) == "path";
        } else {
            s.literal = std::string(seg);
        }
        r.segments.push_back(std::move(s));
    }
    r.handler = std::move(handler);
    r.options = std::move(options);
    routes_.push_back(std::move(r));
}

bool Router::match(const Route& r, std::string_view path, std::map<std::string, std::string, std::less<>>& params) {
    params.clear();
    if (!path.empty() && path.front() == '/') {
        path.remove_prefix(1);
    }
    std::size_t i = 0;
    for (; i < r.segments.size(); ++i) {
        const Segment& s = r.segments[i];
        if (s.rest) {
            params.emplace(s.param, std::string(path));
            return true;
        }
        auto slash = path.find('/');
        std::string_view seg = path.substr(0, slash);
        bool last = slash == std::string_view::npos;
        if (s.param.empty()) {
            if (seg != s.literal) {
                return false;
            }
        } else {
            if (seg.empty()) {
                return false;
            }
            params.emplace(s.param, std::string(seg));
        }
        if (last) {
            return i + 1 == r.segments.size();
        }
        path.remove_prefix(slash + 1);
    }
    return false;
}

boost::asio::awaitable<Response> Router::call(const Route& r, Request& req) {
    if (r.options.query) {
        validate_query(req, *r.options.query);
    }
    if (r.options.body) {
        req.json = validate_json_body(req.body, *r.options.body);
    }
    if (r.options.multipart) {
        auto ct = req.header("Content-Type");
        auto boundary = ct ? multipart_boundary(*ct) : std::nullopt;
        if (!boundary) {
            throw BadRequest("Expected a multipart/form-data body");
        }
        MultipartParser parser(*boundary, r.options.multipart_limits);
        parser.feed(req.body);
        req.form = std::make_shared<const MultipartForm>(parser.finish());
    }
    co_return co_await r.handler(req);
}

boost::asio::awaitable<Response> Router::dispatch(Request& req) const {
    const Route* partial = nullptr;
    std::map<std::string, std::string, std::less<>> params;
    for (const Route& r : routes_) {
        if (!match(r, req.path, params)) {
            continue;
        }
        if (!_method_matches(r.method, req.method)) {
            if (!partial) {
                partial = &r;
            }
            continue;
        }
        req.path_params = std::move(params);
        std::exception_ptr failure;
        try {
            co_return co_await call(r, req);
        } catch (const HttpError& e) {
            co_return error_response(e.status, e.detail);
        } catch (...) {
            failure = std::current_exception();
        }
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            log::error("❌ " + req.method + " " + req.path + " failed: " + _loggable(e.what()));
        } catch (...) {
            log::error("❌ " + req.method + " " + req.path + " failed");
        }
        co_return error_response(500, "Internal Server Error");
    }
    if (partial) {
        Response r = error_response(405, "Method Not Allowed");
        std::string allow;
        for (const Route& route : routes_) {
            if (match(route, req.path, params) && allow.find(route.method) == std::string::npos) {
                allow += allow.empty() ? route.method : ", " + route.method;
            }
        }
        r.headers.set("Allow", allow);
        co_return r;
    }
    co_return error_response(404, "Not Found");
}

}  // namespace vellorin::http
