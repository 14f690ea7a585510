#pragma once
// The Engine.IO v4 server: sessions over HTTP long-polling and WebSocket, the upgrade between
// them, the heartbeat and the error answers. It knows nothing of Socket.IO; each session hands
// its messages to a listener made by the layer above. Platform-internal (it is a RawHandler).

#include "platform/http/raw_handler.h"
#include "platform/socketio/socketio_options.h"

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vellorin::socketio {

// What a session delivers upwards. Called on the loop; a call may close the session.
class EngineListener {
public:
    virtual ~EngineListener() = default;
    virtual void on_message(std::string_view data, bool binary) = 0;
    // Called once, after the session has left the engine's table.
    virtual void on_close(std::string_view reason) = 0;
};

class EngineSession {
public:
    virtual ~EngineSession() = default;
    virtual const std::string& sid() const = 0;
    // Queues one text packet, type digit included (e.g. "42[...]"). Dropped after close.
    virtual void send_packet(std::string packet) = 0;
    // Queued packets still go out: a polling client gets them followed by `1`, a WebSocket
    // client gets them followed by a close frame.
    virtual void close(std::string_view reason) = 0;
    virtual bool closed() const = 0;
};

// 20 URL-safe characters from 15 bytes of the system CSPRNG.
std::string make_session_id();

class Engine final : public http::RawHandler, public std::enable_shared_from_this<Engine> {
public:
    using OpenHandler = std::function<std::shared_ptr<EngineListener>(const std::shared_ptr<EngineSession>&)>;

    Engine(boost::asio::any_io_executor ex, SocketioOptions options, OpenHandler on_open);
    ~Engine() override;

    boost::asio::awaitable<http::RawOutcome> handle(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
                                                    boost::beast::http::request_parser<boost::beast::http::string_body>& parser) override;

    void close_all(std::string_view reason);
    // close_all, and from then on every new handshake is refused (503).
    void stop(std::string_view reason);
    std::size_t session_count() const;
    std::size_t held_poll_count() const;  // polling GETs parked right now

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace vellorin::socketio
