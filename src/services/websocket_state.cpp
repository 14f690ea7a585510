#include "services/websocket_state.h"

#include "platform/log/log.h"
#include "platform/socketio/socketio_server.h"

#include <algorithm>

namespace vellorin::services {

void SocketioEmitter::emit_to(const std::vector<std::string>& sids, std::string_view event, const nlohmann::ordered_json& data) {
    server_.send_to(sids, event, data);
}

void SocketioEmitter::emit(const std::string& sid, std::string_view event, const nlohmann::ordered_json& data) {
    server_.send(sid, event, data);
}

void SocketioEmitter::emit_all(std::string_view event, const nlohmann::ordered_json& data) { server_.send_all(event, data); }

void WebsocketState::add_connection(const std::string& socket_id, nlohmann::ordered_json auth) {
    auto it =
        std::find_if(active_connections_.begin(), active_connections_.end(), [&](const auto& entry) { return entry.first == socket_id; });
    if (it != active_connections_.end()) {
        it->second = std::move(auth);
    } else {
        active_connections_.emplace_back(socket_id, std::move(auth));
    }
    log::info("New connection added: " + socket_id + ", total connections: " + std::to_string(active_connections_.size()));
}

void WebsocketState::remove_connection(const std::string& socket_id) {
    auto it =
        std::find_if(active_connections_.begin(), active_connections_.end(), [&](const auto& entry) { return entry.first == socket_id; });
    if (it == active_connections_.end()) {
        return;
    }
    active_connections_.erase(it);
    log::info("Connection removed: " + socket_id + ", total connections: " + std::to_string(active_connections_.size()));
}

std::vector<std::string> WebsocketState::get_all_socket_ids() const {
    std::vector<std::string> ids;
    ids.reserve(active_connections_.size());
    for (const auto& entry : active_connections_) {
        ids.push_back(entry.first);
    }
    return ids;
}

}  // namespace vellorin::services
