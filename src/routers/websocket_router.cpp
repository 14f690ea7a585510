#include "routers/websocket_router.h"

#include "platform/log/log.h"
#include "platform/socketio/socketio_server.h"
#include "services/websocket_service.h"
#include "services/websocket_state.h"

namespace vellorin::routers {
namespace {

using Json = nlohmann::ordered_json;

// Handlers are named coroutines taking their state by pointer and their data by value: the
// server keeps the std::function, but the frame must not depend on a lambda's captures.
boost::asio::awaitable<void> _connect(services::WebsocketState* state, services::WebsocketService* service, std::string sid, Json auth) {
    log::info("Client " + sid + " connected");
    state->add_connection(sid, auth.is_object() ? std::move(auth) : Json::object());
    std::vector<std::string> self{sid};
    state->sio().emit_to(self, "connected", Json{{"status", "connected"}});
    try {
        for (const auto& payload : service->get_recent_session_events()) {
            state->sio().emit_to(self, "session_update", payload);
        }
    } catch (const std::exception&) {
        // A failed replay must not cost the client its connection; the UI can still poll.
    }
    co_return;
}

boost::asio::awaitable<void> _disconnect(services::WebsocketState* state, std::string sid, std::string reason) {
    log::info("Client " + sid + " disconnected");
    state->remove_connection(sid);
    co_return;
}

// Answered in place: the busiest event there is, and it never waits.
Json _ping(services::WebsocketState* state, const std::string& sid, Json args) {
    Json payload = args.is_array() && !args.empty() ? std::move(args[0]) : Json(nullptr);
    state->sio().emit(sid, "pong", payload);
    return nullptr;
}

}  // namespace

void register_websocket_handlers(socketio::SocketioServer& server, services::WebsocketState& state, services::WebsocketService& service) {
    auto* st = &state;
    auto* sv = &service;
    server.on_connect([st, sv](std::string sid, Json auth) { return _connect(st, sv, std::move(sid), std::move(auth)); });
    server.on_disconnect([st](std::string sid, std::string reason) { return _disconnect(st, std::move(sid), std::move(reason)); });
    server.on_sync("ping", [st](const std::string& sid, Json args) { return _ping(st, sid, std::move(args)); });
}

}  // namespace vellorin::routers
