#pragma once
// The hand-off from the HTTP session to a protocol that needs the connection itself (the realtime
// channel's long-polling and WebSocket transports). Platform-internal: it exposes Beast types.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace vellorin::http {

enum class RawOutcome {
    keep_alive,  // the handler wrote a complete response; the session reads the next request
    close,       // the handler wrote a response (or nothing); the session closes the connection
    taken,       // the handler consumed the stream (WebSocket); the session just ends
};

class RawHandler {
public:
    virtual ~RawHandler() = default;
    // Called after the request header has been read into `parser` and the Host check passed; the
    // body has not been read. The handler reads the body itself with its own limit, writes its own
    // response on `stream`, and says what the connection does next. It may hold the call for as
    // long as it likes (a held long-poll) without blocking anything else on the loop.
    virtual boost::asio::awaitable<RawOutcome> handle(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
                                                      boost::beast::http::request_parser<boost::beast::http::string_body>& parser) = 0;
};

}  // namespace vellorin::http
