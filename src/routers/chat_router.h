#pragma once
// POST /api/chat, GET /api/chat_status/{session_id}, POST /api/cancel/{session_id}, POST /api/magic,
// POST /api/magic/cancel/{session_id}; and POST /api/canvas/create, which starts a chat.

namespace vellorin::services {
class ChatRunService;
class ChatService;
class ConfigService;
class DatabaseService;
class MagicService;
class StreamService;
}  // namespace vellorin::services
namespace vellorin::http {
class Router;
}

namespace vellorin::routers {

void register_chat_routes(http::Router& router, services::ChatService& chat, services::ChatRunService& runs, services::MagicService& magic,
                          services::StreamService& streams);

// Belongs between GET /api/canvas/list and the /api/canvas/{id} routes.
void register_canvas_create_route(http::Router& router, services::ChatService& chat, services::ConfigService& config,
                                  services::DatabaseService& db);

}  // namespace vellorin::routers
