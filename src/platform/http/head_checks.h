#pragma once
// Checks of a request head that decide before any body is read. Platform-internal: exposes Beast
// types.

#include <boost/beast/http/message.hpp>

#include <string>

namespace vellorin::http {

struct HeadRefusal {
    int status = 0;  // 0: accepted
    std::string detail;
};

// The framing a request head declares must be one this server reads exactly as the client meant
// it: the only transfer coding understood is chunked, alone (RFC 9112 §6.1, §6.3), and a request
// names one Host (RFC 9112 §3.2). Anything else is refused before a byte of body is read.
HeadRefusal check_framing(const boost::beast::http::request_header<>& header);

}  // namespace vellorin::http
