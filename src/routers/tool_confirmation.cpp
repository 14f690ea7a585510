#include "routers/tool_confirmation.h"

#include "platform/http/errors.h"
#include "platform/http/router.h"
#include "services/tool_confirmation_manager.h"
#include "services/websocket_service.h"

namespace vellorin::routers {

namespace {

using http::Field;
using http::FieldType;
using http::Request;
using http::Response;
using Json = nlohmann::ordered_json;

struct Ctx {
    services::ToolConfirmationManager& manager;
    services::WebsocketService& websocket;
};

boost::asio::awaitable<Response> handle_tool_confirmation(Ctx c, Request& req) {
    const std::string session_id = req.json["session_id"].get<std::string>();
    const std::string id = req.json["tool_call_id"].get<std::string>();
    const bool confirmed = req.json["confirmed"].get<bool>();
    const bool decided = confirmed ? c.manager.confirm_tool(id) : c.manager.cancel_confirmation(id);
    if (!decided) {
        throw http::NotFound("Tool call not found or already processed");
    }
    co_await c.websocket.send_to_websocket(session_id,
                                           Json{{"type", confirmed ? "tool_call_confirmed" : "tool_call_cancelled"}, {"id", id}});
    co_return Response::json(Json{{"status", "success"}});
}

}  // namespace

void register_tool_confirmation_routes(http::Router& router, services::ToolConfirmationManager& manager,
                                       services::WebsocketService& websocket) {
    const Ctx c{manager, websocket};
    router.post(
        "/api/tool_confirmation", [c](Request& r) { return handle_tool_confirmation(c, r); },
        http::RouteOptions{.body = http::BodySchema{{
                               Field{"session_id", FieldType::string},
                               Field{"tool_call_id", FieldType::string},
                               Field{"confirmed", FieldType::boolean},
                           }}});
}

}  // namespace vellorin::routers
