#include "platform/text/text.h"

namespace vellorin::text {
namespace {

constexpr std::string_view BLANKS = " \t\n\r\f\v";
constexpr std::string_view OWS = " \t";

char _fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool _continuation(std::string_view s, std::size_t at) {
    return at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80;
}

// The length of the valid sequence starting at `at`, or 0 when none starts there: no overlong
// forms, no surrogates, nothing above U+10FFFF.
std::size_t _sequence_length(std::string_view s, std::size_t at) {
    const auto b = static_cast<unsigned char>(s[at]);
    if (b < 0x80) {
        return 1;
    }
    std::size_t len = 0;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        low = b == 0xE0 ? 0xA0 : 0x80;
        high = b == 0xED ? 0x9F : 0xBF;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        low = b == 0xF0 ? 0x90 : 0x80;
        high = b == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (at + 1 >= s.size()) {
        return 0;
    }
    const auto second = static_cast<unsigned char>(s[at + 1]);
    if (second < low || second > high) {
        return 0;
    }
    for (std::size_t k = 2; k < len; ++k) {
        if (!_continuation(s, at + k)) {
            return 0;
        }
    }
    return len;
}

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

std::string_view utf8_prefix(std::string_view s, std::size_t max_chars) {
    std::size_t i = 0;
    for (std::size_t n = 0; i < s.size() && n < max_chars; ++n) {
        const std::size_t len = _sequence_length(s, i);
        i += len == 0 ? 1 : len;
    }
    return s.substr(0, i);
}

}  // namespace vellorin::text
