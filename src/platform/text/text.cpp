#include "platform/text/text.h"

namespace vellorin::text {
namespace {

constexpr std::string_view BLANKS = " \t\n\r\f\v";
constexpr std::string_view OWS = " \t";

char _fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view _trim_set(std::string_view s, std::string_view blanks) {
    const auto begin = s.find_first_not_of(blanks);
    if (begin == std::string_view::npos) {
        return {};
    }
    return s.substr(begin, s.find_last_not_of(blanks) - begin + 1);
}

}  // namespace

std::string_view trim(std::string_view s) { return _trim_set(s, BLANKS); }

std::string_view trim_ows(std::string_view s) { return _trim_set(s, OWS); }

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) {
        c = _fold(c);
    }
    return out;
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (auto& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (_fold(a[i]) != _fold(b[i])) {
            return false;
        }
    }
    return true;
}

bool istarts_with(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

std::size_t utf8_sequence_length(std::string_view s, std::size_t at, std::size_t* plausible) {
    const auto b0 = static_cast<unsigned char>(s[at]);
    if (b0 < 0x80) {
        return 1;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80;  // allowed range of the second byte
    unsigned char hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        lo = b0 == 0xE0 ? 0xA0 : 0x80;
        hi = b0 == 0xED ? 0x9F : 0xBF;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        lo = b0 == 0xF0 ? 0x90 : 0x80;
        hi = b0 == 0xF4 ? 0x8F : 0xBF;
    }
    std::size_t k = 1;
    while (k < need && at + k < s.size()) {
        const auto b = static_cast<unsigned char>(s[at + k]);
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

std::string_view utf8_prefix(std::string_view s, std::size_t max_chars) {
    std::size_t i = 0;
    for (std::size_t n = 0; i < s.size() && n < max_chars; ++n) {
        const std::size_t len = utf8_sequence_length(s, i);
        i += len == 0 ? 1 : len;
    }
    return s.substr(0, i);
}

}  // namespace vellorin::text
