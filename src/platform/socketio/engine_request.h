#pragma once
// What an Engine.IO request asks for, read from its target, and the error table the engine
// answers with. Platform-internal.

#include <optional>
#include <string>
#include <string_view>

namespace vellorin::socketio::eio {

enum class Transport { polling, websocket };

// The error table every Engine.IO client understands; the code is what clients branch on.
enum class EioError {
    transport_unknown = 0,
    unknown_sid = 1,
    bad_handshake_method = 2,
    bad_request = 3,
    forbidden = 4,
    unsupported_protocol = 5
};

std::string_view error_message(EioError e);

struct EngineQuery {
    std::string eio;
    std::string transport;
    std::optional<std::string> sid;
};

// Keys other than the three the engine reads (the cache buster `t`, `b64`, the app's own query) are
// ignored; `b64` would only matter for binary packets, which this server never sends. Keys are
// matched as written, values are decoded.
EngineQuery parse_engine_query(std::string_view target);

bool has_control_chars(std::string_view s);

}  // namespace vellorin::socketio::eio
