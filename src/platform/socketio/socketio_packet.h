#pragma once
// Socket.IO v5 packets, carried as the data of Engine.IO messages:
// <type>[<attachments>-][<nsp>,][<ack id>][<JSON>]. The namespace is left out when it is "/".
// Pure functions; decoding applies the validity rules the official client applies to what it
// receives, so the server never emits what a client would reject and rejects the same input.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vellorin::socketio {

enum class SioType : int {
    connect = 0,
    disconnect = 1,
    event = 2,
    ack = 3,
    connect_error = 4,
    binary_event = 5,
    binary_ack = 6,
};

inline constexpr std::size_t SIO_MAX_ATTACHMENTS = 10;
inline constexpr std::size_t SIO_MAX_JSON_DEPTH = 64;

struct SioPacket {
    SioType type = SioType::event;
    std::string nsp = "/";
    std::size_t attachments = 0;
    std::optional<std::uint64_t> id;
    std::optional<nlohmann::ordered_json> data;
};

// nullopt for anything malformed: unknown type, bad attachment count, unparsable or too deeply
// nested JSON, or data of the wrong shape for the type.
std::optional<SioPacket> decode_sio_packet(std::string_view text);

// The six names a client treats as its own; they are never valid event names on the wire.
bool is_reserved_event_name(std::string_view name);

// Appends the packet's text (without the Engine.IO type digit) to `out`.
void append_sio_packet(std::string& out, const SioPacket& packet);

// Appends `2[<nsp>,][<id>]["<event>",<arg>]` without building a temporary array.
void append_sio_event(std::string& out, std::string_view nsp, std::string_view event, const nlohmann::ordered_json& arg,
                      std::optional<std::uint64_t> id = std::nullopt);

// JSON text for the wire: compact, invalid UTF-8 replaced rather than thrown on.
void append_json(std::string& out, const nlohmann::ordered_json& value);

}  // namespace vellorin::socketio
