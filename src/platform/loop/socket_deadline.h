#pragma once
// One deadline mechanism for every inbound socket (HTTP sessions and the realtime channel's
// transports), for reads and writes alike. A timer per operation (what beast::tcp_stream's expiry
// does) costs more than the rest of a small request, so one watchdog per connection sleeps until
// the current deadline and closes the socket only when the connection is still busy past it.
// A closed socket makes whatever read or write is pending end with an error, which the session
// already treats as the peer going away.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>

namespace vellorin::loop {

// A TCP socket bound to the io_context's own executor type instead of the type-erased one: the
// realtime channel's WebSockets use it so that no executor is copied on every frame.
using IoContextTcpSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

class SocketDeadline {
public:
    // Starts the watchdog on the socket's executor. The socket must outlive this object; the
    // destructor stops the watchdog.
    explicit SocketDeadline(boost::asio::ip::tcp::socket& socket);
    explicit SocketDeadline(IoContextTcpSocket& socket);
    ~SocketDeadline();
    SocketDeadline(const SocketDeadline&) = delete;
    SocketDeadline& operator=(const SocketDeadline&) = delete;

    // The socket is closed unless `disarm` (or another `arm`) comes within `d`.
    void arm(std::chrono::steady_clock::duration d);
    void disarm();
    // True once the watchdog closed the socket because a deadline passed.
    bool expired() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace vellorin::loop
