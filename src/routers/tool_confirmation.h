#pragma once
// POST /api/tool_confirmation: the user's answer to a tool waiting for confirmation.

namespace vellorin::services {
class ToolConfirmationManager;
class WebsocketService;
}  // namespace vellorin::services
namespace vellorin::http {
class Router;
}

namespace vellorin::routers {

void register_tool_confirmation_routes(http::Router& router, services::ToolConfirmationManager& manager,
                                       services::WebsocketService& websocket);

}  // namespace vellorin::routers
