#pragma once
// How the engine answers an HTTP request: the head through the server's own head writer, the
// head and body in one system call when the socket takes them, a progress deadline otherwise.
// Platform-internal.

#include "platform/http/raw_handler.h"
#include "platform/loop/socket_deadline.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vellorin::socketio::eio {

inline constexpr auto AS_TUPLE = boost::asio::as_tuple(boost::asio::use_awaitable);
// What one write call hands the kernel at most, as asio's transfer_all does; the write deadline
// is pushed back after each.
inline constexpr std::size_t WRITE_CHUNK = 65536;

// One request's answer context: CORS lines are the same on data, `ok` and error answers.
struct ReplyContext {
    bool keep_alive = true;
    unsigned version = 11;
    std::string cors;  // complete header lines, empty when the request had no Origin
    std::chrono::milliseconds write_timeout{};
    // The request's socket watchdog, made on first use: a held GET or a refused request costs none
    // until it writes. Owned by the handler call, which outlives every write of the request.
    std::optional<loop::SocketDeadline>* deadline = nullptr;

    loop::SocketDeadline& watch(boost::asio::ip::tcp::socket& socket) const {
        if (!deadline->has_value()) {
            deadline->emplace(socket);
        }
        return **deadline;
    }
};

// The deadline is for progress: every chunk the peer takes pushes it back, so a slow reader of a
// large answer lives on while one that stopped reading is dropped.
template <class Socket, class Buffers>
boost::asio::awaitable<bool> write_with_deadline(Socket& socket, const Buffers& buffers, loop::SocketDeadline& deadline,
                                                 std::chrono::milliseconds timeout) {
    deadline.arm(timeout);
    std::size_t seen = 0;
    auto progress = [&deadline, &seen, timeout](const boost::system::error_code& ec, std::size_t done) -> std::size_t {
        if (ec) {
            return 0;
        }
        if (done != seen) {
            seen = done;
            deadline.arm(timeout);
        }
        return WRITE_CHUNK;
    };
    auto [ec, n] = co_await boost::asio::async_write(socket, buffers, progress, AS_TUPLE);
    deadline.disarm();
    co_return !ec;
}

// An empty `content_type` leaves the field out.
boost::asio::awaitable<bool> write_reply(boost::beast::tcp_stream& stream, int status, const ReplyContext& ctx,
                                         std::string_view content_type, std::string_view body, bool no_store = false);

inline http::RawOutcome outcome(bool written, const ReplyContext& ctx) {
    return written && ctx.keep_alive ? http::RawOutcome::keep_alive : http::RawOutcome::close;
}

}  // namespace vellorin::socketio::eio
