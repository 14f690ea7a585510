#pragma once
// Routes matched in registration order, which is the order of the route table. A path parameter
// is `{name}` (one segment) or `{name:path}` (the rest of the path, slashes included).

#include "platform/http/multipart.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/http/validation.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vellorin::http {

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

struct RouteOptions {
    std::optional<BodySchema> body;    // parse and validate a JSON body into Request::json
    std::optional<QuerySchema> query;  // validate query parameters
    bool multipart = false;            // parse multipart/form-data into Request::form
    MultipartLimits multipart_limits;
    // The largest body the route reads; a larger declared or received body answers 413. Unset:
    // the server's limit for its kind (JSON and other in-memory bodies, or multipart uploads).
    std::optional<std::size_t> max_body_bytes;
};

class Router;

// What the head of a request selects, before any body is read. `status` is 0 for a route, else
// the answer the request gets (404, or 405 with `allow`).
struct RouteMatch {
    int status = 0;
    std::string allow;
    const RouteOptions* options = nullptr;

private:
    friend class Router;
    std::size_t route = static_cast<std::size_t>(-1);  // index in the route table
    std::map<std::string, std::string, std::less<>> params;
};

class Router {
public:
    void add(std::string method, std::string pattern, Handler handler, RouteOptions options = {});
    void get(std::string pattern, Handler h, RouteOptions o = {}) { add("GET", std::move(pattern), std::move(h), std::move(o)); }
    void post(std::string pattern, Handler h, RouteOptions o = {}) { add("POST", std::move(pattern), std::move(h), std::move(o)); }
    void put(std::string pattern, Handler h, RouteOptions o = {}) { add("PUT", std::move(pattern), std::move(h), std::move(o)); }
    void del(std::string pattern, Handler h, RouteOptions o = {}) { add("DELETE", std::move(pattern), std::move(h), std::move(o)); }

    // Finds the route, validates, calls the handler and turns every failure into a response:
    // HttpError → its status with {"detail": ...}; anything else → 500 {"detail": "Internal Server
    // Error"} with the real message in the log. A path that matches only with another method
    // answers 405; no match at all answers 404. GET routes also answer HEAD.
    boost::asio::awaitable<Response> dispatch(Request& req) const;

    // The two halves of dispatch, for a server that reads the body only once the head has been
    // accepted: `find` needs the method and path only; `call` validates and runs the handler of
    // a match with status 0 (its Request carries the body, or the form the server parsed while
    // the body arrived), turning failures into responses as dispatch does. A cancellation of
    // the calling coroutine is not a failure: it propagates as operation_aborted.
    RouteMatch find(std::string_view method, std::string_view path) const;
    boost::asio::awaitable<Response> call(RouteMatch match, Request& req) const;
    // The answer to a match without a route (status 404, or 405 with its Allow header).
    static Response unmatched_response(const RouteMatch& match);

private:
    struct Segment {
        std::string literal;  // when not a parameter
        std::string param;    // parameter name, empty for a literal
        bool rest = false;    // {name:path}
    };
    struct Route {
        std::string method;
        std::string pattern;
        std::vector<Segment> segments;
        // The pattern's text before its first parameter, without the leading slash: a path that
        // does not start with it cannot match, which rejects most routes with one comparison.
        std::string literal_prefix;
        Handler handler;
        RouteOptions options;
    };
    // `params` is filled when given; a null one only tests the path.
    static bool match(const Route& r, std::string_view path, std::map<std::string, std::string, std::less<>>* params);
    static boost::asio::awaitable<Response> run_route(const Route& r, Request& req);
    // Calls `visit` with the index of every route that can match `path`, in registration order,
    // until it returns true.
    template <class Visit>
    void for_each_candidate(std::string_view path, Visit&& visit) const;

    std::vector<Route> routes_;
    // Nearly every route starts with /api, so routes are filed under their first two literal
    // segments (fewer when a parameter comes sooner): a path is tried only against the routes
    // filed under its own first segments and those filed under fewer.
    std::unordered_map<std::string, std::vector<std::size_t>> by_lead_;
};

}  // namespace vellorin::http
