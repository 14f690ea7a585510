#include "platform/socketio/engine_request.h"

#include "platform/http/query.h"
#include "platform/socketio/engine.h"

#include <sys/random.h>

#include <array>
#include <cstdint>
#include <stdexcept>

namespace vellorin::socketio {

namespace {

constexpr char SID_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

std::string make_session_id() {
    std::array<unsigned char, 15> bytes{};
    // The kernel's CSPRNG; 15 bytes never block once the pool is initialised at boot.
    if (::getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
        throw std::runtime_error("the system random generator failed");
    }
    std::string out;
    out.reserve(20);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t v = std::uint32_t(bytes[i]) << 16 | std::uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
        out += SID_ALPHABET[v >> 18 & 63];
        out += SID_ALPHABET[v >> 12 & 63];
        out += SID_ALPHABET[v >> 6 & 63];
        out += SID_ALPHABET[v & 63];
    }
    return out;
}

namespace eio {

std::string_view error_message(EioError e) {
    switch (e) {
        case EioError::transport_unknown: return "Transport unknown";
        case EioError::unknown_sid: return "Session ID unknown";
        case EioError::bad_handshake_method: return "Bad handshake method";
        case EioError::bad_request: return "Bad request";
        case EioError::forbidden: return "Forbidden";
        case EioError::unsupported_protocol: return "Unsupported protocol version";
    }
    return "Bad request";
}

EngineQuery parse_engine_query(std::string_view target) {
    EngineQuery q;
    auto qm = target.find('?');
    if (qm == std::string_view::npos) {
        return q;
    }
    http::for_each_query_pair(target.substr(qm + 1), [&q](std::string_view key, std::string_view value) {
        if (key == "EIO") {
            q.eio = http::decode_query_component(value);
        } else if (key == "transport") {
            q.transport = http::decode_query_component(value);
        } else if (key == "sid") {
            q.sid = http::decode_query_component(value);
        }
    });
    return q;
}

bool has_control_chars(std::string_view s) {
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7f) {
            return true;
        }
    }
    return false;
}

}  // namespace eio

}  // namespace vellorin::socketio
