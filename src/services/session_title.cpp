#include "services/session_title.h"

#include "platform/text/text.h"

namespace vellorin::services {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t TITLE_MAX_CHARS = 200;

// Decodes one UTF-8 sequence at `i`; malformed bytes count as one character each.
char32_t _decode_at(std::string_view s, std::size_t i, std::size_t& len) {
    const auto b = static_cast<unsigned char>(s[i]);
    auto cont = [&](std::size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
    if (b < 0x80) {
        len = 1;
        return b;
    }
    if ((b & 0xE0) == 0xC0 && cont(1)) {
        len = 2;
        return ((b & 0x1F) << 6) | (s[i + 1] & 0x3F);
    }
    if ((b & 0xF0) == 0xE0 && cont(1) && cont(2)) {
        len = 3;
        return ((b & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
    }
    if ((b & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
        len = 4;
        return ((b & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
    }
    len = 1;
    return 0xFFFD;
}

bool _is_line_break(char32_t c) {
    return c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || (c >= 0x1C && c <= 0x1E) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// White space as Unicode counts it, which is what users type around a first line (ideographic
// spaces included).
bool _is_space(char32_t c) {
    return c == ' ' || c == '\t' || _is_line_break(c) || c == 0x1F || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view _trim_unicode(std::string_view s) {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool seen = false;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = 1;
        const char32_t c = _decode_at(s, i, len);
        if (!_is_space(c)) {
            if (!seen) {
                begin = i;
                seen = true;
            }
            end = i + len;
        }
        i += len;
    }
    return seen ? s.substr(begin, end - begin) : std::string_view{};
}

std::string _content_text(const Json& message) {
    if (!message.is_object()) {
        return {};
    }
    const auto it = message.find("content");
    if (it == message.end()) {
        return {};
    }
    const Json& content = *it;
    if (content.is_string()) {
        return content.get<std::string>();
    }
    if (content.is_array()) {
        for (const auto& part : content) {
            if (part.is_object() && part.value("type", Json()) == "text") {
                const auto text = part.find("text");
                if (text != part.end() && text->is_string()) {
                    return text->get<std::string>();
                }
            }
        }
        return {};
    }
    if (content.is_object()) {
        const auto text = content.find("text");
        if (text != content.end() && text->is_string()) {
            return text->get<std::string>();
        }
    }
    return {};
}

}  // namespace

bool has_visible_session_title(const std::optional<std::string>& title) { return title && !_trim_unicode(*title).empty(); }

std::string _extract_session_title_from_message(const Json& message) {
    const std::string text = _content_text(message);
    const std::string_view trimmed = _trim_unicode(text);
    if (trimmed.empty()) {
        return {};
    }
    // The trimmed text begins with a visible character, so its first line is not blank.
    std::size_t i = 0;
    while (i < trimmed.size()) {
        std::size_t len = 1;
        if (_is_line_break(_decode_at(trimmed, i, len))) {
            break;
        }
        i += len;
    }
    return std::string(text::utf8_prefix(_trim_unicode(trimmed.substr(0, i)), TITLE_MAX_CHARS));
}

}  // namespace vellorin::services
