#pragma once
// The status line and header block of a response, serialized in one pass. Writing a small
// response through Beast's serializer costs more than the rest of the request together, so the
// server writes this text and the body with one gathered write.

#include "platform/http/headers.h"

#include <cstddef>
#include <string>

namespace vellorin::http {

// Adds Content-Length, and Connection when the connection's fate differs from the version's
// default. `headers` must not carry either of those two.
std::string serialize_head(int status, const Headers& headers, unsigned version, bool keep_alive,
                           std::size_t content_length);

}  // namespace vellorin::http
