#pragma once
// The realtime channel's server: Socket.IO v5 over Engine.IO v4, default namespace only.
// Everything runs on the loop thread the executor belongs to; no call here is thread-safe.
// Socket ids are the Socket.IO ids (not the Engine.IO session ids).

#include "platform/socketio/socketio_options.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellorin::http {
class RawHandler;
}

namespace vellorin::socketio {

class SocketioServer {
public:
    using Json = nlohmann::ordered_json;
    // `auth` is the CONNECT object ({} when the client sent none). Runs after the client has been
    // told it is connected, so what it emits arrives after the connect.
    using ConnectHandler = std::function<boost::asio::awaitable<void>(std::string sid, Json auth)>;
    // `reason` is e.g. "transport close", "ping timeout", "client namespace disconnect".
    using DisconnectHandler = std::function<boost::asio::awaitable<void>(std::string sid, std::string reason)>;
    // `args` is the array of arguments after the event name. When the client asked for an ack,
    // the result is sent back as the ack's arguments: an array as is, null as [], anything else
    // as a one-element array. An exception is logged and sends no ack.
    using EventHandler = std::function<boost::asio::awaitable<Json>(std::string sid, Json args)>;
    // The same contract for a handler that never waits: it is called in place when the event
    // arrives, without a coroutine of its own, and its result is the ack's arguments.
    using SyncEventHandler = std::function<Json(const std::string& sid, Json args)>;
    // Handlers are kept for the server's lifetime and run on the loop, one coroutine per call;
    // prefer named coroutines taking their data by value over lambda coroutines with captures.
    // They are dropped (not called) when the server is destroyed.

    SocketioServer(boost::asio::any_io_executor ex, SocketioOptions options);
    ~SocketioServer();
    SocketioServer(const SocketioServer&) = delete;
    SocketioServer& operator=(const SocketioServer&) = delete;

    // Mount this for the path prefix "/socket.io/".
    std::shared_ptr<http::RawHandler> raw_handler();

    void on_connect(ConnectHandler handler);
    void on_disconnect(DisconnectHandler handler);
    void on(std::string event, EventHandler handler);
    // Replaces any handler of either kind registered for `event`, as `on` does.
    void on_sync(std::string event, SyncEventHandler handler);

    // Queues the event for one socket and returns; a socket that is gone drops it quietly.
    // Throws std::invalid_argument for a name a client reserves for itself ("connect", ...).
    boost::asio::awaitable<void> emit(std::string sid, std::string event, Json data);
    boost::asio::awaitable<void> emit_all(std::string event, Json data);
    // The client's ack arguments, or nullopt when the socket is gone or `timeout` passes first.
    boost::asio::awaitable<std::optional<Json>> emit_with_ack(std::string sid, std::string event, Json data,
                                                              std::chrono::milliseconds timeout);
    // The same as emit without a coroutine frame; false when the socket is gone.
    bool send(const std::string& sid, std::string_view event, const Json& data);
    // One emission per listed socket, in order, with the packet encoded once; gone ones are skipped.
    void send_to(const std::vector<std::string>& sids, std::string_view event, const Json& data);
    void send_all(std::string_view event, const Json& data);

    // Ends every Engine.IO session; clients see "transport close" and reconnect.
    void close_all();
    // For the process's stop: close_all, and no session is opened after it (a handshake gets 503).
    // Held polling GETs are answered at once and WebSockets get their close frame after what was
    // already queued for them, each write still bounded by the write deadline.
    void stop();
    std::size_t session_count() const;    // Engine.IO sessions, connected to Socket.IO or not
    std::size_t socket_count() const;     // sockets connected to the default namespace
    std::size_t held_poll_count() const;  // polling GETs parked right now (diagnostics, tests)

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace vellorin::socketio
