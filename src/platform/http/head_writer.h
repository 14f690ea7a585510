#pragma once
// The status line and header block of a response, serialized in one pass. Writing a small
// response through Beast's serializer costs more than the rest of the request together, so the
// server writes this text and the body with one gathered write.

#include "platform/http/headers.h"
#include "platform/http/response.h"
#include "platform/loop/socket_deadline.h"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace vellorin::http {

// The deadline of a response write is for progress: it is re-armed before every piece the socket
// takes, so a slow download that keeps moving lives however long it is, and a client that stopped
// reading is dropped `timeout` after its last progress.
struct WriteDeadline {
    loop::SocketDeadline& deadline;
    std::chrono::steady_clock::duration timeout;
    void progress() const { deadline.arm(timeout); }
};

// A head written piece by piece, for writers whose fields are fixed text. The status line
// carries `wire_version`; Connection follows the request's version at `finish`.
class HeadBuilder {
public:
    HeadBuilder(int status, unsigned wire_version, std::size_t expected_size);
    void field(std::string_view name, std::string_view value);
    void lines(std::string_view complete_lines);  // header lines, each ending in CRLF
    void content_length(std::size_t length);
    // Adds Connection when the connection's fate differs from the version's default, then the
    // blank line that ends the head.
    std::string finish(unsigned version, bool keep_alive) &&;

private:
    std::string text_;
};

// Adds Content-Length, and Connection when the connection's fate differs from the version's
// default. `headers` must not carry either of those two. Platform-internal: exposes Beast types.
std::string serialize_head(int status, const Headers& headers, unsigned version, bool keep_alive, std::size_t content_length);

// One gathered write of a head and a body; false when the connection failed.
boost::asio::awaitable<bool> write_head_and_body(boost::beast::tcp_stream& stream, const WriteDeadline& wd, std::string_view head,
                                                 std::string_view body);

// An in-memory response (its body left out for HEAD); false when the connection failed.
boost::asio::awaitable<bool> write_response(boost::beast::tcp_stream& stream, const WriteDeadline& wd, const Response& res,
                                            unsigned version, bool keep_alive, bool head_only);

}  // namespace vellorin::http
