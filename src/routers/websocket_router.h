#pragma once
// The realtime channel's client-facing handlers: connect (register, greet, replay the recent
// terminal events), disconnect (unregister) and the application-level `ping`.

namespace vellorin::socketio {
class SocketioServer;
}

namespace vellorin::services {
class WebsocketState;
class WebsocketService;
}  // namespace vellorin::services

namespace vellorin::routers {

// Registers the handlers on `server`; all three objects must outlive it.
void register_websocket_handlers(socketio::SocketioServer& server, services::WebsocketState& state, services::WebsocketService& service);

}  // namespace vellorin::routers
