#pragma once
// Writes a file response straight from disk in chunks, honouring Range (one range) and HEAD.
// Platform-internal: it exposes Beast types.

#include "platform/http/head_writer.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

namespace vellorin::http {

// Returns false when the connection failed and must be dropped.
boost::asio::awaitable<bool> send_file(boost::beast::tcp_stream& stream, const WriteDeadline& wd, const Request& req, Response& res,
                                       unsigned version, bool keep_alive, bool head);

}  // namespace vellorin::http
