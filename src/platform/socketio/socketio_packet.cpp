#include "platform/socketio/socketio_packet.h"

#include <array>

namespace vellorin::socketio {
namespace {

constexpr std::array<std::string_view, 6> RESERVED_EVENT_NAMES = {
    "connect", "connect_error", "disconnect", "disconnecting", "newListener", "removeListener",
};
// More digits than this cannot be an ack id a client made, and would overflow.
constexpr std::size_t MAX_ID_DIGITS = 15;

bool _is_digit(char c) { return c >= '0' && c <= '9'; }

// nlohmann's parser is iterative but dump() and the comparison operators recurse, so a deeply
// nested document from a peer would overflow the stack later. Strings are skipped so brackets
// inside them don't count.
bool _depth_within(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) {
                return false;
            }
        } else if (c == ']' || c == '}') {
            if (depth > 0) {
                --depth;
            }
        }
    }
    return true;
}

bool _valid_payload(SioType type, const std::optional<nlohmann::ordered_json>& data) {
    switch (type) {
    case SioType::connect:
        return true;  // a non-object auth is answered with CONNECT_ERROR by the server, not dropped
    case SioType::disconnect:
        return !data;
    case SioType::connect_error:
        return data && (data->is_object() || data->is_string());
    case SioType::event:
    case SioType::binary_event:
        if (!data || !data->is_array() || data->empty()) {
            return false;
        }
        if ((*data)[0].is_number()) {
            return true;
        }
        return (*data)[0].is_string() && !is_reserved_event_name((*data)[0].get_ref<const std::string&>());
    case SioType::ack:
    case SioType::binary_ack:
        return data && data->is_array();
    }
    return false;
}

void _append_header(std::string& out, SioType type, std::size_t attachments, std::string_view nsp,
                    std::optional<std::uint64_t> id) {
    out += static_cast<char>('0' + static_cast<int>(type));
    if (type == SioType::binary_event || type == SioType::binary_ack) {
        out += std::to_string(attachments);
        out += '-';
    }
    if (!nsp.empty() && nsp != "/") {
        out += nsp;
        out += ',';
    }
    if (id) {
        out += std::to_string(*id);
    }
}

}  // namespace

bool is_reserved_event_name(std::string_view name) {
    for (auto r : RESERVED_EVENT_NAMES) {
        if (r == name) {
            return true;
        }
    }
    return false;
}

std::optional<SioPacket> decode_sio_packet(std::string_view text) {
    if (text.empty() || text[0] < '0' || text[0] > '6') {
        return std::nullopt;
    }
    SioPacket p;
    p.type = static_cast<SioType>(text[0] - '0');
    std::size_t i = 1;
    if (p.type == SioType::binary_event || p.type == SioType::binary_ack) {
        std::size_t start = i;
        while (i < text.size() && _is_digit(text[i]) && i - start < 3) {
            ++i;
        }
        if (i == start || i >= text.size() || text[i] != '-') {
            return std::nullopt;
        }
        p.attachments = std::stoul(std::string(text.substr(start, i - start)));
        if (p.attachments > SIO_MAX_ATTACHMENTS) {
            return std::nullopt;
        }
        ++i;
    }
    if (i < text.size() && text[i] == '/') {
        auto comma = text.find(',', i);
        if (comma == std::string_view::npos) {
            p.nsp = std::string(text.substr(i));
            i = text.size();
        } else {
            p.nsp = std::string(text.substr(i, comma - i));
            i = comma + 1;
        }
    }
    if (i < text.size() && _is_digit(text[i])) {
        std::size_t start = i;
        while (i < text.size() && _is_digit(text[i])) {
            ++i;
        }
        if (i - start > MAX_ID_DIGITS) {
            return std::nullopt;
        }
        std::uint64_t id = 0;
        for (std::size_t k = start; k < i; ++k) {
            id = id * 10 + static_cast<std::uint64_t>(text[k] - '0');
        }
        p.id = id;
    }
    if (i < text.size()) {
        std::string_view json_text = text.substr(i);
        if (!_depth_within(json_text, SIO_MAX_JSON_DEPTH)) {
            return std::nullopt;
        }
        auto doc = nlohmann::ordered_json::parse(json_text, nullptr, false);
        if (doc.is_discarded()) {
            return std::nullopt;
        }
        p.data = std::move(doc);
    }
    if (!_valid_payload(p.type, p.data)) {
        return std::nullopt;
    }
    return p;
}

void append_json(std::string& out, const nlohmann::ordered_json& value) {
    out += value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void append_sio_packet(std::string& out, const SioPacket& packet) {
    _append_header(out, packet.type, packet.attachments, packet.nsp, packet.id);
    if (packet.data) {
        append_json(out, *packet.data);
    }
}

void append_sio_event(std::string& out, std::string_view nsp, std::string_view event,
                      const nlohmann::ordered_json& arg, std::optional<std::uint64_t> id) {
    _append_header(out, SioType::event, 0, nsp, id);
    out += '[';
    append_json(out, nlohmann::ordered_json(std::string(event)));
    out += ',';
    append_json(out, arg);
    out += ']';
}

}  // namespace vellorin::socketio
