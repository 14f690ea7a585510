#include "platform/socketio/socketio_packet.h"

#include "platform/json/json_depth.h"
#include "platform/json/json_text.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace vellorin::socketio {
namespace {

constexpr std::array<std::string_view, 6> RESERVED_EVENT_NAMES = {
    "connect", "connect_error", "disconnect", "disconnecting", "newListener", "removeListener",
};
// More digits than this cannot be an ack id a client made, and would overflow.
constexpr std::size_t MAX_ID_DIGITS = 15;

bool _is_digit(char c) { return c >= '0' && c <= '9'; }

bool _valid_payload(SioType type, const std::optional<nlohmann::ordered_json>& data) {
    switch (type) {
        case SioType::connect: return true;  // a non-object auth is answered with CONNECT_ERROR by the server, not dropped
        case SioType::disconnect: return !data;
        case SioType::connect_error: return data && (data->is_object() || data->is_string());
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
        case SioType::binary_ack: return data && data->is_array();
    }
    return false;
}

using Json = nlohmann::ordered_json;

// The JSON clients actually send, parsed without nlohmann's lexer: objects, arrays, integers of up
// to 18 digits, literals, and strings of printable ASCII without escapes. Anything else (escapes,
// other bytes, fractions, exponents, long numbers, a BOM, nesting past the limit, any error) makes
// it give up, and nlohmann's parser decides instead; so what this accepts is exactly what that
// parser accepts, and it builds the same document (duplicate keys keep the first position and the
// last value; a negative integer is a signed number, any other an unsigned one).
class _FastJson {
public:
    explicit _FastJson(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    bool parse(Json& out) {
        if (!value(out, 0)) {
            return false;
        }
        skip_ws();
        return p_ == end_;
    }

private:
    void skip_ws() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) {
            ++p_;
        }
    }

    bool string(std::string& out) {
        const char* start = ++p_;  // past the opening quote
        while (p_ != end_) {
            auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                out.assign(start, p_);
                ++p_;
                return true;
            }
            if (c < 0x20 || c >= 0x7f || c == '\\') {
                return false;
            }
            ++p_;
        }
        return false;
    }

    bool number(Json& out) {
        bool negative = *p_ == '-';
        if (negative) {
            ++p_;
        }
        const char* start = p_;
        if (p_ == end_ || !_is_digit(*p_)) {
            return false;
        }
        if (*p_ == '0') {
            ++p_;
        } else {
            while (p_ != end_ && _is_digit(*p_)) {
                ++p_;
            }
        }
        if (p_ - start > 18 || (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E' || _is_digit(*p_)))) {
            return false;
        }
        std::uint64_t v = 0;
        for (const char* d = start; d != p_; ++d) {
            v = v * 10 + static_cast<std::uint64_t>(*d - '0');
        }
        if (negative) {
            out = Json(-static_cast<std::int64_t>(v));
        } else {
            out = Json(v);
        }
        return true;
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
            return false;
        }
        p_ += word.size();
        return true;
    }

    bool value(Json& out, std::size_t depth) {
        skip_ws();
        if (p_ == end_) {
            return false;
        }
        switch (*p_) {
            case '{': {
                if (depth + 1 > SIO_MAX_JSON_DEPTH) {
                    return false;
                }
                ++p_;
                out = Json::object();
                auto& members = out.get_ref<Json::object_t&>();
                members.reserve(4);  // the usual payload is small; growing from one costs a copy each time
                skip_ws();
                if (p_ != end_ && *p_ == '}') {
                    ++p_;
                    return true;
                }
                for (;;) {
                    skip_ws();
                    std::string key;
                    if (p_ == end_ || *p_ != '"' || !string(key)) {
                        return false;
                    }
                    skip_ws();
                    if (p_ == end_ || *p_ != ':') {
                        return false;
                    }
                    ++p_;
                    Json item;
                    if (!value(item, depth + 1)) {
                        return false;
                    }
                    // A repeated key keeps its first place and takes the last value, as in nlohmann's parser.
                    auto same = std::find_if(members.begin(), members.end(), [&](const auto& member) { return member.first == key; });
                    if (same != members.end()) {
                        same->second = std::move(item);
                    } else {
                        members.emplace_back(std::move(key), std::move(item));
                    }
                    skip_ws();
                    if (p_ == end_) {
                        return false;
                    }
                    if (*p_ == '}') {
                        ++p_;
                        return true;
                    }
                    if (*p_ != ',') {
                        return false;
                    }
                    ++p_;
                }
            }
            case '[': {
                if (depth + 1 > SIO_MAX_JSON_DEPTH) {
                    return false;
                }
                ++p_;
                out = Json::array();
                auto& items = out.get_ref<Json::array_t&>();
                items.reserve(4);
                skip_ws();
                if (p_ != end_ && *p_ == ']') {
                    ++p_;
                    return true;
                }
                for (;;) {
                    Json item;
                    if (!value(item, depth + 1)) {
                        return false;
                    }
                    items.push_back(std::move(item));
                    skip_ws();
                    if (p_ == end_) {
                        return false;
                    }
                    if (*p_ == ']') {
                        ++p_;
                        return true;
                    }
                    if (*p_ != ',') {
                        return false;
                    }
                    ++p_;
                }
            }
            case '"': {
                std::string text;
                if (!string(text)) {
                    return false;
                }
                out = Json(std::move(text));
                return true;
            }
            case 't': out = true; return literal("true");
            case 'f': out = false; return literal("false");
            case 'n': out = nullptr; return literal("null");
            default: return number(out);
        }
    }

    const char* p_;
    const char* end_;
};

void _dump(std::string& out, const Json& value) {
    // What dump() does, but straight into `out` instead of through a temporary string.
    nlohmann::detail::serializer<Json> serializer(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                                  Json::error_handler_t::replace);
    serializer.dump(value, false, false, 0);
}

template <typename Int>
void _append_integer(std::string& out, Int v) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
    out.append(digits, end);
}

// Compact output is the same piece by piece, so the common kinds are written here and the rest
// (fractions, strings that need escaping or repair, binary) go through the serializer.
void _append_value(std::string& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: out += "null"; return;
        case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
        case Json::value_t::number_integer: _append_integer(out, value.get<std::int64_t>()); return;
        case Json::value_t::number_unsigned: _append_integer(out, value.get<std::uint64_t>()); return;
        case Json::value_t::string: json_text::append_string(out, value.get_ref<const std::string&>()); return;
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : value.get_ref<const Json::array_t&>()) {
                if (!first) {
                    out += ',';
                }
                first = false;
                _append_value(out, item);
            }
            out += ']';
            return;
        }
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, item] : value.get_ref<const Json::object_t&>()) {
                if (!first) {
                    out += ',';
                }
                first = false;
                json_text::append_string(out, key);
                out += ':';
                _append_value(out, item);
            }
            out += '}';
            return;
        }
        default: _dump(out, value); return;
    }
}

void _append_header(std::string& out, SioType type, std::size_t attachments, std::string_view nsp, std::optional<std::uint64_t> id) {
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
        Json doc;
        if (!_FastJson(json_text).parse(doc)) {
            if (!json_depth::within(json_text, SIO_MAX_JSON_DEPTH)) {
                return std::nullopt;
            }
            doc = Json::parse(json_text, nullptr, false);
            if (doc.is_discarded()) {
                return std::nullopt;
            }
        }
        p.data = std::move(doc);
    }
    if (!_valid_payload(p.type, p.data)) {
        return std::nullopt;
    }
    return p;
}

void append_json(std::string& out, const nlohmann::ordered_json& value) { _append_value(out, value); }

void append_sio_packet(std::string& out, const SioPacket& packet) {
    _append_header(out, packet.type, packet.attachments, packet.nsp, packet.id);
    if (packet.data) {
        append_json(out, *packet.data);
    }
}

void append_sio_event(std::string& out, std::string_view nsp, std::string_view event, const nlohmann::ordered_json& arg,
                      std::optional<std::uint64_t> id) {
    _append_header(out, SioType::event, 0, nsp, id);
    out += '[';
    json_text::append_string(out, event);
    out += ',';
    append_json(out, arg);
    out += ']';
}

}  // namespace vellorin::socketio
