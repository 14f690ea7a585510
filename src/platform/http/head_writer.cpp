#include "platform/http/head_writer.h"

#include <boost/beast/http/status.hpp>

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

}  // namespace vellorin::http
