#include "platform/http/router.h"

#include "platform/http/errors.h"
#include "platform/http/multipart.h"
#include "platform/json/json_bounded.h"
#include "platform/log/log.h"
#include "platform/loop/loop.h"

#include <boost/asio/this_coro.hpp>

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

bool _method_matches(std::string_view route_method, std::string_view method) {
    return route_method == method || (method == "HEAD" && route_method == "GET");
}

}  // namespace

void Router::add(std::string method, std::string pattern, Handler handler, RouteOptions options) {
    Route r;
    r.method = std::move(method);
    r.pattern = std::move(pattern);
    {
        std::string_view lit = r.pattern;
        if (!lit.empty() && lit.front() == '/') {
            lit.remove_prefix(1);
        }
        r.literal_prefix = std::string(lit.substr(0, lit.find('{')));
    }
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
    if (path.substr(0, r.literal_prefix.size()) != r.literal_prefix) {
        return false;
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

boost::asio::awaitable<Response> Router::run_route(const Route& r, Request& req) {
    if (r.options.query) {
        validate_query(req, *r.options.query);
    }
    if (r.options.body) {
        req.json = validate_json_body(req.body, *r.options.body);
    }
    if (r.options.multipart && !req.form) {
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

RouteMatch Router::find(std::string_view method, std::string_view path) const {
    RouteMatch m;
    const Route* partial = nullptr;
    for (std::size_t i = 0; i < routes_.size(); ++i) {
        const Route& r = routes_[i];
        if (!match(r, path, m.params)) {
            continue;
        }
        if (!_method_matches(r.method, method)) {
            if (!partial) {
                partial = &r;
            }
            continue;
        }
        m.route = i;
        m.options = &r.options;
        return m;
    }
    m.params.clear();
    if (partial) {
        m.status = 405;
        std::map<std::string, std::string, std::less<>> ignored;
        for (const Route& route : routes_) {
            if (match(route, path, ignored) && m.allow.find(route.method) == std::string::npos) {
                m.allow += m.allow.empty() ? route.method : ", " + route.method;
            }
        }
        return m;
    }
    m.status = 404;
    return m;
}

Response Router::unmatched_response(const RouteMatch& m) {
    if (m.status == 405) {
        Response r = error_response(405, "Method Not Allowed");
        r.headers.set("Allow", m.allow);
        return r;
    }
    return error_response(404, "Not Found");
}

boost::asio::awaitable<Response> Router::call(RouteMatch m, Request& req) const {
    if (m.status != 0 || m.route >= routes_.size()) {
        co_return unmatched_response(m);
    }
    const Route& r = routes_[m.route];
    req.path_params = std::move(m.params);
    std::exception_ptr failure;
    try {
        co_return co_await run_route(r, req);
    } catch (const HttpError& e) {
        co_return error_response(e.status, e.detail);
    } catch (...) {
        failure = std::current_exception();
    }
    // The client went away and the session cancelled the handler: nothing to answer or log.
    if (loop::is_cancellation(failure) &&
        (co_await boost::asio::this_coro::cancellation_state).cancelled() != boost::asio::cancellation_type::none) {
        std::rethrow_exception(failure);
    }
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        log::error("❌ " + req.method + " " + req.path + " failed: " + json_bounded::redact_parse_error(e.what()));
    } catch (...) {
        log::error("❌ " + req.method + " " + req.path + " failed");
    }
    co_return error_response(500, "Internal Server Error");
}

boost::asio::awaitable<Response> Router::dispatch(Request& req) const { co_return co_await call(find(req.method, req.path), req); }

}  // namespace vellorin::http
