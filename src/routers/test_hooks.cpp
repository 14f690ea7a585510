#include "routers/test_hooks.h"

#include "platform/http/errors.h"
#include "platform/http/router.h"

#include <memory>

namespace vellorin::routers {

using http::Field;
using http::FieldType;
using http::Request;
using http::Response;

namespace {

boost::asio::awaitable<Response> _broadcast(std::shared_ptr<TestHooks> hooks, Request& req) {
    const auto& body = req.json;
    std::optional<std::string> canvas_id;
    if (body.contains("canvas_id") && body["canvas_id"].is_string()) {
        canvas_id = body["canvas_id"].get<std::string>();
    }
    if (!body["event"].contains("type")) {
        throw http::BadRequest("event needs a type");
    }
    co_await hooks->broadcast(body["session_id"].get<std::string>(), canvas_id, body["event"]);
    co_return Response::json({{"ok", true}});
}

}  // namespace

void register_test_hook_routes(http::Router& router, TestHooks hooks) {
    auto shared = std::make_shared<TestHooks>(std::move(hooks));
    router.post(
        "/api/__test/broadcast", [shared](Request& req) { return _broadcast(shared, req); },
        http::RouteOptions{.body = http::BodySchema{{
                               Field{"session_id", FieldType::string},
                               Field{"canvas_id", FieldType::string, false, true},
                               Field{"event", FieldType::object},
                           }}});
    router.post("/api/__test/close_all", [shared](Request&) -> boost::asio::awaitable<Response> {
        shared->close_all();
        co_return Response::json({{"ok", true}});
    });
}

}  // namespace vellorin::routers
