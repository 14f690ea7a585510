#include "platform/http/head_writer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <array>

namespace vellorin::http {

std::string serialize_head(int status, const Headers& headers, unsigned version, bool keep_alive,
                           std::size_t content_length) {
    std::string head;
    head.reserve(128 + headers.items().size() * 48);
    head += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    head += std::to_string(status);
    head += ' ';
    head += boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
    head += "\r\n";
    for (const auto& [k, v] : headers.items()) {
        head += k;
        head += ": ";
        head += v;
        head += "\r\n";
    }
    head += "Content-Length: ";
    head += std::to_string(content_length);
    head += "\r\n";
    if (!keep_alive) {
        head += "Connection: close\r\n";
    } else if (version == 10) {
        head += "Connection: keep-alive\r\n";
    }
    head += "\r\n";
    return head;
}

boost::asio::awaitable<bool> write_head_and_body(boost::beast::tcp_stream& stream, const WriteDeadline& wd,
                                                 std::string_view head, std::string_view body) {
    namespace asio = boost::asio;
    // write_some rather than one composed write, so the deadline moves with every piece taken; a
    // small answer still goes out in one system call.
    while (!head.empty() || !body.empty()) {
        wd.progress();
        std::array<asio::const_buffer, 2> buffers{asio::buffer(head.data(), head.size()),
                                                  asio::buffer(body.data(), body.size())};
        auto [ec, n] = co_await stream.socket().async_write_some(buffers, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            co_return false;
        }
        std::size_t from_head = std::min(n, head.size());
        head.remove_prefix(from_head);
        body.remove_prefix(n - from_head);
    }
    co_return true;
}

boost::asio::awaitable<bool> write_response(boost::beast::tcp_stream& stream, const WriteDeadline& wd,
                                            const Response& res, unsigned version, bool keep_alive, bool head_only) {
    std::string head = serialize_head(res.status, res.headers, version, keep_alive, res.body.size());
    co_return co_await write_head_and_body(stream, wd, head,
                                           head_only ? std::string_view() : std::string_view(res.body));
}

}  // namespace vellorin::http
