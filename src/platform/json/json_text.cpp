#include "platform/json/json_text.h"

#include <cstdio>

namespace vellorin::json_text {

std::size_t utf8_sequence_length(std::string_view s, std::size_t i, std::size_t* plausible) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t need = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
    } else if (b0 == 0xE0) {
        need = 3, lo = 0xA0;
    } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
        need = 3;
    } else if (b0 == 0xED) {
        need = 3, hi = 0x9F;
    } else if (b0 == 0xF0) {
        need = 4, lo = 0x90;
    } else if (b0 >= 0xF1 && b0 <= 0xF3) {
        need = 4;
    } else if (b0 == 0xF4) {
        need = 4, hi = 0x8F;
    }
    std::size_t k = 1;
    while (k < need && i + k < s.size()) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) {
            break;
        }
        ++k;
    }
    if (need != 0 && k == need) {
        return need;
    }
    if (plausible) {
        *plausible = k;
    }
    return 0;
}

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
