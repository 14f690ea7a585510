#pragma once
// A WebSocket client on the event loop (ws:// and wss://), for following a ComfyUI run. Loop
// thread only. Cancelling the awaiting coroutine closes the socket at once and the await throws
// boost::system::system_error(operation_aborted).

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace vellorin::ws_client {

// The connection could not be made: name resolution, TCP connect, TLS or the upgrade handshake
// failed, or the handshake did not finish within its time.
class ConnectError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The peer broke the connection (a reset, a protocol violation, a close with a code other than
// normal, or a message past the size bound).
class ReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ConnectOptions {
    std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(10);
    // Larger messages end the connection with ReadError instead of filling memory.
    std::size_t max_message_bytes = std::size_t{16} << 20;
    // PEM bundle that wss peers are verified against (the server passes the shipped one); empty:
    // the platform's trust store.
    std::string ca_file{};
};

struct Message {
    bool text = false;  // false for a binary frame
    std::string data;
};

class Connection {
public:
    // `url` is "ws://host[:port]/path?query" or "wss://…". wss verifies the peer and its name
    // against `options.ca_file` (callers in the server pass the shipped authority bundle).
    static boost::asio::awaitable<Connection> connect(std::string url, ConnectOptions options = {});

    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    ~Connection();  // closes the socket without waiting

    // The next whole message; nullopt once the peer closed the connection normally (close code
    // 1000, or a close frame without a code). Throws ReadError on any other end.
    boost::asio::awaitable<std::optional<Message>> read();

    // Sends a close frame and waits (briefly) for the peer's; never throws.
    boost::asio::awaitable<void> close();

private:
    struct Impl;
    explicit Connection(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace vellorin::ws_client
