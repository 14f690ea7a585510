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

constexpr std::size_t LEAD_SEGMENTS = 2;

// The key a route or path is filed under for its first `n` segments: the count, then the segments.
std::string _lead_key(std::size_t n, std::string_view first, std::string_view second) {
    std::string key(1, static_cast<char>('0' + n));
    if (n >= 1) {
        key += first;
    }
    if (n >= 2) {
        key += '/';
        key += second;
    }
    return key;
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
    std::size_t lead = 0;
    while (lead < LEAD_SEGMENTS && lead < r.segments.size() && r.segments[lead].param.empty()) {
        ++lead;
    }
    by_lead_[_lead_key(lead, lead >= 1 ? r.segments[0].literal : "", lead >= 2 ? r.segments[1].literal : "")].push_back(routes_.size());
    r.handler = std::move(handler);
    r.options = std::move(options);
    routes_.push_back(std::move(r));
}

template <class Visit>
void Router::for_each_candidate(std::string_view path, Visit&& visit) const {
    if (!path.empty() && path.front() == '/') {
        path.remove_prefix(1);
    }
    auto slash = path.find('/');
    std::string_view first = path.substr(0, slash);
    std::optional<std::string_view> second;
    if (slash != std::string_view::npos) {
        std::string_view rest = path.substr(slash + 1);
        second = rest.substr(0, rest.find('/'));
    }
    static const std::vector<std::size_t> none;
    auto filed = [this](const std::string& key) -> const std::vector<std::size_t>& {
        auto it = by_lead_.find(key);
        return it == by_lead_.end() ? none : it->second;
    };
    const std::vector<std::size_t>* lists[LEAD_SEGMENTS + 1] = {
        &filed(_lead_key(0, "", "")),
        &filed(_lead_key(1, first, "")),
        second ? &filed(_lead_key(2, first, *second)) : &none,
    };
    std::size_t next[LEAD_SEGMENTS + 1] = {};
    // The lists are each in registration order; merging them keeps that order overall.
    for (;;) {
        std::size_t best = routes_.size();
        std::size_t from = 0;
        for (std::size_t l = 0; l <= LEAD_SEGMENTS; ++l) {
            if (next[l] < lists[l]->size() && (*lists[l])[next[l]] < best) {
                best = (*lists[l])[next[l]];
                from = l;
            }
        }
        if (best == routes_.size()) {
            return;
        }
        ++next[from];
        if (visit(best)) {
            return;
        }
    }
}

bool Router::match(const Route& r, std::string_view path, std::map<std::string, std::string, std::less<>>* params) {
    if (params) {
        params->clear();
    }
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
            if (params) {
                params->emplace(s.param, std::string(path));
            }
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
            if (params) {
                params->emplace(s.param, std::string(seg));
            }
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
    bool partial = false;
    for_each_candidate(path, [&](std::size_t i) {
        const Route& r = routes_[i];
        if (!match(r, path, nullptr)) {
            return false;
        }
        if (!_method_matches(r.method, method)) {
            partial = true;
            return false;
        }
        m.route = i;
        return true;
    });
    if (m.route < routes_.size()) {
        const Route& r = routes_[m.route];
        match(r, path, &m.params);
        m.options = &r.options;
        return m;
    }
    if (partial) {
        m.status = 405;
        for_each_candidate(path, [&](std::size_t i) {
            const Route& route = routes_[i];
            if (match(route, path, nullptr) && m.allow.find(route.method) == std::string::npos) {
                m.allow += m.allow.empty() ? route.method : ", " + route.method;
            }
            return false;
        });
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
