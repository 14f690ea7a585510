#include "platform/http/head_writer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <array>
#include <utility>

namespace vellorin::http {

HeadBuilder::HeadBuilder(int status, unsigned wire_version, std::size_t expected_size) {
    text_.reserve(expected_size);
    text_ += wire_version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    text_ += std::to_string(status);
    text_ += ' ';
    text_ += boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
    text_ += "\r\n";
}

void HeadBuilder::field(std::string_view name, std::string_view value) {
    text_ += name;
    text_ += ": ";
    text_ += value;
    text_ += "\r\n";
}

void HeadBuilder::lines(std::string_view complete_lines) { text_ += complete_lines; }

void HeadBuilder::content_length(std::size_t length) {
    text_ += "Content-Length: ";
    text_ += std::to_string(length);
    text_ += "\r\n";
}

std::string HeadBuilder::finish(unsigned version, bool keep_alive) && {
    if (!keep_alive) {
        text_ += "Connection: close\r\n";
    } else if (version == 10) {
        text_ += "Connection: keep-alive\r\n";
    }
    text_ += "\r\n";
    return std::move(text_);
}

std::string serialize_head(int status, const Headers& headers, unsigned version, bool keep_alive, std::size_t content_length) {
    HeadBuilder head(status, version, 128 + headers.items().size() * 48);
    for (const auto& [k, v] : headers.items()) {
        head.field(k, v);
    }
    head.content_length(content_length);
    return std::move(head).finish(version, keep_alive);
}

boost::asio::awaitable<bool> write_head_and_body(boost::beast::tcp_stream& stream, const WriteDeadline& wd, std::string_view head,
                                                 std::string_view body) {
    namespace asio = boost::asio;
    // Piece by piece rather than one composed write, so the deadline moves with every piece taken;
    // a small answer still goes out in one system call. Each piece is first offered to the socket
    // directly: an asynchronous write that completes at once still costs a trip round the loop.
    auto& socket = stream.socket();
    if (!socket.non_blocking()) {
        socket.non_blocking(true);  // each call is an ioctl, and the flag stays
    }
    while (!head.empty() || !body.empty()) {
        wd.progress();
        std::array<asio::const_buffer, 2> buffers{asio::buffer(head.data(), head.size()), asio::buffer(body.data(), body.size())};
        boost::system::error_code ec;
        std::size_t n = socket.write_some(buffers, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            auto [wec] = co_await socket.async_wait(asio::socket_base::wait_write, asio::as_tuple(asio::use_awaitable));
            if (wec) {
                co_return false;
            }
            continue;
        }
        if (ec == asio::error::interrupted) {
            continue;
        }
        if (ec) {
            co_return false;
        }
        std::size_t from_head = std::min(n, head.size());
        head.remove_prefix(from_head);
        body.remove_prefix(n - from_head);
    }
    co_return true;
}

boost::asio::awaitable<bool> write_response(boost::beast::tcp_stream& stream, const WriteDeadline& wd, const Response& res,
                                            unsigned version, bool keep_alive, bool head_only) {
    std::string head = serialize_head(res.status, res.headers, version, keep_alive, res.body.size());
    co_return co_await write_head_and_body(stream, wd, head, head_only ? std::string_view() : std::string_view(res.body));
}

}  // namespace vellorin::http
