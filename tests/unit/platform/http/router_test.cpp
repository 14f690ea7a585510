#include "platform/http/errors.h"
#include "platform/http/router.h"

#include "support/loop_runner.h"

#include <gtest/gtest.h>

namespace vellorin::http {
namespace {

using testing::run_sync;

Handler _answer(std::string tag) {
    return [tag](Request& req) -> boost::asio::awaitable<Response> {
        nlohmann::ordered_json body{{"route", tag}};
        for (const auto& [k, v] : req.path_params) {
            body[k] = v;
        }
        co_return Response::json(body);
    };
}

Request _req(std::string method, std::string path, std::string body = "") {
    Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.body = std::move(body);
    return r;
}

nlohmann::ordered_json _body(const Response& r) { return nlohmann::ordered_json::parse(r.body); }

struct RouteCase {
    const char* method;
    const char* path;
    int status;
    const char* route;       // expected route tag, or "" for an error
    const char* allow = "";  // the Allow header a 405 must carry: every method the path matches
};

// Dispatches each case and checks the route that answered, or the 405 with its Allow header.
template <std::size_t N>
void _expect_routes(const Router& router, const RouteCase (&cases)[N]) {
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        Request req = _req(c.method, c.path);
        Response res = run_sync(router.dispatch(req));
        EXPECT_EQ(res.status, c.status);
        if (*c.route) {
            EXPECT_EQ(_body(res)["route"], c.route);
        } else {
            EXPECT_EQ(_body(res), (nlohmann::ordered_json{{"detail", "Method Not Allowed"}}));
            EXPECT_EQ(res.headers.get("Allow"), std::optional<std::string_view>(c.allow));
        }
    }
}

TEST(Router, MatchesInRegistrationOrder) {
    Router router;
    router.get("/api/canvas/list", _answer("list"));
    router.get("/api/canvas/{id}", _answer("get"));
    router.post("/api/canvas/{id}/save", _answer("save"));
    router.del("/api/canvas/{id}/delete", _answer("delete"));
    router.get("/", _answer("root"));
    router.get("/{path:path}", _answer("catch_all"));

    const RouteCase cases[] = {
        {"GET", "/api/canvas/list", 200, "list"},  // a literal registered first wins over {id}
        {"GET", "/api/canvas/abc", 200, "get"},
        {"POST", "/api/canvas/abc/save", 200, "save"},
        {"HEAD", "/api/canvas/abc", 200, "get"},
        {"GET", "/", 200, "root"},
        {"GET", "/api/canvas/abc/save", 200, "catch_all"},  // GET of a POST route falls through
        {"GET", "/deep/nested/file.js", 200, "catch_all"},
        {"GET", "/api/canvas/", 200, "catch_all"},  // an empty segment is no {id}
        {"POST", "/api/nothing", 405, "", "GET"},   // the GET catch-all matches the path
        {"PUT", "/api/canvas/abc/save", 405, "", "POST, GET"},
    };
    _expect_routes(router, cases);
}

// Routes are filed by their leading literal segments; the earliest registered still wins, whichever
// file it is in.
TEST(Router, RegistrationOrderHoldsAcrossRoutesOfDifferentShapes) {
    Router router;
    router.get("/api/{section}", _answer("section"));
    router.get("/api/health", _answer("health"));
    router.get("/api/canvas/{id}", _answer("canvas"));
    router.post("/{all:path}", _answer("post_all"));
    router.get("/api/canvas/list", _answer("list"));
    router.get("/{all:path}", _answer("get_all"));
    const RouteCase cases[] = {
        {"GET", "/api/health", 200, "section"},        {"GET", "/api/canvas/list", 200, "canvas"},
        {"POST", "/api/canvas/list", 200, "post_all"}, {"GET", "/api", 200, "get_all"},
        {"GET", "/api/canvas/list/x", 200, "get_all"}, {"PUT", "/api/health", 405, "", "GET, POST"},
    };
    _expect_routes(router, cases);
}

TEST(Router, PathParametersAndCatchAll) {
    Router router;
    router.get("/api/file/{file_id}", _answer("file"));
    router.get("/{path:path}", _answer("all"));
    Request a = _req("GET", "/api/file/im_1.png");
    EXPECT_EQ(_body(run_sync(router.dispatch(a)))["file_id"], "im_1.png");
    Request b = _req("GET", "/a/b/../c");
    EXPECT_EQ(_body(run_sync(router.dispatch(b)))["path"], "a/b/../c");
    Request c = _req("GET", "/");
    EXPECT_EQ(_body(run_sync(router.dispatch(c)))["path"], "");
}

TEST(Router, NoMatchIs404) {
    Router router;
    router.get("/api/health", _answer("health"));
    Request req = _req("GET", "/api/other");
    Response res = run_sync(router.dispatch(req));
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(_body(res), (nlohmann::ordered_json{{"detail", "Not Found"}}));
}

TEST(Router, ErrorsBecomeDetailBodies) {
    Router router;
    router.get("/bad", [](Request&) -> boost::asio::awaitable<Response> {
        throw BadRequest("Proxy value must be a string");
        co_return Response{};
    });
    router.get("/boom", [](Request&) -> boost::asio::awaitable<Response> {
        throw std::runtime_error("secret internals");
        co_return Response{};
    });
    router.get("/busy", [](Request&) -> boost::asio::awaitable<Response> {
        throw HttpError(409, nlohmann::ordered_json{{"error", "session_busy"}});
        co_return Response{};
    });
    Request bad = _req("GET", "/bad");
    Response r1 = run_sync(router.dispatch(bad));
    EXPECT_EQ(r1.status, 400);
    EXPECT_EQ(_body(r1)["detail"], "Proxy value must be a string");
    Request boom = _req("GET", "/boom");
    Response r2 = run_sync(router.dispatch(boom));
    EXPECT_EQ(r2.status, 500);
    EXPECT_EQ(_body(r2), (nlohmann::ordered_json{{"detail", "Internal Server Error"}}));
    Request busy = _req("GET", "/busy");
    Response r3 = run_sync(router.dispatch(busy));
    EXPECT_EQ(r3.status, 409);
    EXPECT_EQ(_body(r3)["detail"]["error"], "session_busy");
}

TEST(Router, FailureLogsNeverQuoteTheBody) {
    Router router;
    router.post("/api/config", [](Request& req) -> boost::asio::awaitable<Response> {
        auto parsed = nlohmann::ordered_json::parse(req.body);  // throws, quoting what it read
        co_return Response::json(parsed);
    });
    // A control character inside a string makes the parser quote the whole string so far.
    Request req = _req("POST", "/api/config", std::string(R"({"api_key": "sk-secret-123)") + "\x01\"}");
    ::testing::internal::CaptureStderr();
    Response r = run_sync(router.dispatch(req));
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(log.find("POST /api/config failed"), std::string::npos) << log;
    EXPECT_EQ(log.find("sk-secret"), std::string::npos) << log;
}

TEST(Router, DeclaredBodyIsValidatedBeforeTheHandler) {
    Router router;
    bool called = false;
    router.post(
        "/api/canvas/{id}/rename",
        [&called](Request& req) -> boost::asio::awaitable<Response> {
            called = true;
            co_return Response::json({{"name", req.json["name"]}});
        },
        RouteOptions{.body = BodySchema{{Field{"name", FieldType::string}}}});
    Request missing = _req("POST", "/api/canvas/x/rename", R"({"other": 1})");
    Response r = run_sync(router.dispatch(missing));
    EXPECT_EQ(r.status, 422);
    EXPECT_FALSE(called);
    auto detail = _body(r)["detail"];
    ASSERT_EQ(detail.size(), 1u);
    EXPECT_EQ(detail[0]["type"], "missing");
    EXPECT_EQ(detail[0]["loc"], (nlohmann::ordered_json{"body", "name"}));
    Request ok = _req("POST", "/api/canvas/x/rename", R"({"name": "画布"})");
    EXPECT_EQ(_body(run_sync(router.dispatch(ok)))["name"], "画布");
}

}  // namespace
}  // namespace vellorin::http
