#include "platform/json/json_text.h"

#include <cstdio>

namespace vellorin::json_text {

void append_string(std::string& out, std::string_view text) {
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        // Copy the longest run that needs no escaping in one go.
        std::size_t run = i;
        while (run < text.size()) {
            const auto b = static_cast<unsigned char>(text[run]);
            if (b < 0x20 || b == '"' || b == '\\' || b >= 0x80) {
                break;
            }
            ++run;
        }
        out.append(text.data() + i, run - i);
        i = run;
        if (i == text.size()) {
            break;
        }
        const auto b = static_cast<unsigned char>(text[i]);
        if (b >= 0x80) {
            std::size_t broken = 1;
            const std::size_t len = utf8_sequence_length(text, i, &broken);
            if (len == 0) {
                out += "\xEF\xBF\xBD";  // one replacement for the whole broken sequence
                i += broken;
            } else {
                out.append(text.data() + i, len);
                i += len;
            }
            continue;
        }
        switch (b) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", b);
                out += buf;
            }
        }
        ++i;
    }
    out += '"';
}

void append_optional_string(std::string& out, const std::optional<std::string>& text) {
    if (text) {
        append_string(out, *text);
    } else {
        out += "null";
    }
}

}  // namespace vellorin::json_text
