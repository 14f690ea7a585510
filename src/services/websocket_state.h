#pragma once
// The realtime channel's shared state: what the senders need from the Socket.IO server, and the
// registry of connected sockets (`active_connections`) kept by the connect/disconnect handlers.
// Loop thread only.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellorin::socketio {
class SocketioServer;
}

namespace vellorin::services {

// Queuing an event never waits, so these are plain calls; a socket that is gone is skipped.
class SocketEmitter {
public:
    virtual ~SocketEmitter() = default;
    // One emission per socket, in the order given; the payload is encoded once.
    virtual void emit_to(const std::vector<std::string>& sids, std::string_view event, const nlohmann::ordered_json& data) = 0;
    virtual void emit_all(std::string_view event, const nlohmann::ordered_json& data) = 0;
    // One socket; the same as emit_to with a one-element list.
    virtual void emit(const std::string& sid, std::string_view event, const nlohmann::ordered_json& data) { emit_to({sid}, event, data); }
};

// The emitter over the process's Socket.IO server.
class SocketioEmitter final : public SocketEmitter {
public:
    explicit SocketioEmitter(socketio::SocketioServer& server) : server_(server) {}
    void emit_to(const std::vector<std::string>& sids, std::string_view event, const nlohmann::ordered_json& data) override;
    void emit_all(std::string_view event, const nlohmann::ordered_json& data) override;
    void emit(const std::string& sid, std::string_view event, const nlohmann::ordered_json& data) override;

private:
    socketio::SocketioServer& server_;
};

class WebsocketState {
public:
    explicit WebsocketState(SocketEmitter& emitter) : emitter_(emitter) {}

    SocketEmitter& sio() { return emitter_; }

    // Stores the socket's auth object and logs the new total. A repeated id replaces its entry.
    void add_connection(const std::string& socket_id, nlohmann::ordered_json auth);
    // Logs only when the socket was registered.
    void remove_connection(const std::string& socket_id);
    // A snapshot in connection order: senders iterate it while handlers may change the registry.
    std::vector<std::string> get_all_socket_ids() const;
    std::size_t get_connection_count() const { return active_connections_.size(); }

private:
    SocketEmitter& emitter_;
    // Insertion order is the order broadcasts go out in; the registry stays small (one entry per
    // open UI window), so a vector beats a map here.
    std::vector<std::pair<std::string, nlohmann::ordered_json>> active_connections_;
};

}  // namespace vellorin::services
