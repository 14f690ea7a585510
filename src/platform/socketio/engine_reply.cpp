#include "platform/socketio/engine_reply.h"

#include "platform/http/head_writer.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <utility>

namespace vellorin::socketio::eio {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// The status line says HTTP/1.1 whatever the request's version; Connection follows the request.
std::string _head(int status, const ReplyContext& ctx, std::string_view content_type, std::size_t length, bool no_store) {
    http::HeadBuilder head(status, 11, 192 + ctx.cors.size());
    if (!content_type.empty()) {
        head.field("Content-Type", content_type);
    }
    head.content_length(length);
    if (no_store) {
        head.lines("cache-control: no-store\r\n");
    }
    head.lines(ctx.cors);
    return std::move(head).finish(ctx.version, ctx.keep_alive);
}

}  // namespace

asio::awaitable<bool> write_reply(beast::tcp_stream& stream, int status, const ReplyContext& ctx, std::string_view content_type,
                                  std::string_view body, bool no_store) {
    std::string head = _head(status, ctx, content_type, body.size(), no_store);
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(body.data(), body.size())};
    // Nearly every answer fits in the socket's buffer at once; only what is left over needs the
    // watchdog (and a coroutine of its own), which would otherwise cost a polling round trip more
    // than the write itself.
    std::array<iovec, 2> iov{iovec{head.data(), head.size()}, iovec{const_cast<char*>(body.data()), body.size()}};
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = iov.size();
    ssize_t sent = ::sendmsg(stream.socket().native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        co_return false;
    }
    std::size_t taken = sent < 0 ? 0 : static_cast<std::size_t>(sent);
    if (taken == head.size() + body.size()) {
        co_return true;
    }
    beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(bufs);
    rest.consume(taken);
    co_return co_await write_with_deadline(stream.socket(), rest, ctx.watch(stream.socket()), ctx.write_timeout);
}

}  // namespace vellorin::socketio::eio
