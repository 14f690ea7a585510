#include "platform/json/json_scan.h"

#include "platform/json/json_text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace vellorin::json_scan {

namespace {

class Scanner {
public:
    explicit Scanner(std::string_view t) : p_(t.data()), end_(t.data() + t.size()) {}

    // Scans one value at the current position; on success the position is just after it.
    bool value() {
        // Open containers: 'o' object (after a value: expect , or }), 'a' array likewise.
        std::vector<char> stack;
        for (;;) {
            skip_ws();
            if (p_ == end_) {
                return false;
            }
            // Scan one value or open a container.
            const char c = *p_;
            if (c == '{') {
                ++p_;
                skip_ws();
                if (p_ != end_ && *p_ == '}') {
                    ++p_;
                } else {
                    if (!key_colon()) {
                        return false;
                    }
                    stack.push_back('o');
                    continue;
                }
            } else if (c == '[') {
                ++p_;
                skip_ws();
                if (p_ != end_ && *p_ == ']') {
                    ++p_;
                } else {
                    stack.push_back('a');
                    continue;
                }
            } else if (!scalar()) {
                return false;
            }
            // A value ended: close containers or move to the next element.
            for (;;) {
                if (stack.empty()) {
                    return true;
                }
                skip_ws();
                if (p_ == end_) {
                    return false;
                }
                const char top = stack.back();
                if (*p_ == ',') {
                    ++p_;
                    if (top == 'o' && !key_colon()) {
                        return false;
                    }
                    break;
                }
                if ((top == 'o' && *p_ == '}') || (top == 'a' && *p_ == ']')) {
                    ++p_;
                    stack.pop_back();
                    continue;
                }
                return false;
            }
        }
    }

    bool key_colon() {
        skip_ws();
        if (!string()) {
            return false;
        }
        skip_ws();
        if (p_ == end_ || *p_ != ':') {
            return false;
        }
        ++p_;
        return true;
    }

    bool string() {
        if (p_ == end_ || *p_ != '"') {
            return false;
        }
        ++p_;
        for (;;) {
            // Fast path over plain ASCII: canvas documents are mostly long base64 texts.
#if defined(__SSE2__)
            const __m128i quote = _mm_set1_epi8('"');
            const __m128i backslash = _mm_set1_epi8('\\');
            const __m128i control_max = _mm_set1_epi8(0x1F);
            while (end_ - p_ >= 16) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
                const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                                     _mm_cmpeq_epi8(_mm_max_epu8(v, control_max), control_max));
                // movemask of v itself flags the bytes >= 0x80.
                const int mask = _mm_movemask_epi8(special) | _mm_movemask_epi8(v);
                if (mask != 0) {
                    p_ += __builtin_ctz(static_cast<unsigned>(mask));
                    break;
                }
                p_ += 16;
            }
#endif
            while (p_ != end_) {
                const auto b = static_cast<unsigned char>(*p_);
                if (b < 0x20 || b == '"' || b == '\\' || b >= 0x80) {
                    break;
                }
                ++p_;
            }
            if (p_ == end_) {
                return false;
            }
            const auto b = static_cast<unsigned char>(*p_);
            if (b == '"') {
                ++p_;
                return true;
            }
            if (b < 0x20) {
                return false;
            }
            if (b == '\\') {
                if (!escape()) {
                    return false;
                }
                continue;
            }
            if (!utf8_sequence()) {
                return false;
            }
        }
    }

    bool at_end() {
        skip_ws();
        return p_ == end_;
    }

    const char* pos() const { return p_; }
    void skip_ws() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) {
            ++p_;
        }
    }

private:
    bool escape() {
        ++p_;  // the backslash
        if (p_ == end_) {
            return false;
        }
        switch (*p_) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't': ++p_; return true;
            case 'u': {
                ++p_;
                std::uint32_t cp = 0;
                if (!hex4(cp)) {
                    return false;
                }
                if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    return false;  // a low surrogate without its high one
                }
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
                        return false;
                    }
                    p_ += 2;
                    std::uint32_t low = 0;
                    if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) {
                        return false;
                    }
                }
                return true;
            }
            default: return false;
        }
    }

    bool hex4(std::uint32_t& out) {
        if (end_ - p_ < 4) {
            return false;
        }
        for (int i = 0; i < 4; ++i) {
            const char c = *p_++;
            out <<= 4;
            if (c >= '0' && c <= '9') {
                out |= static_cast<std::uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                out |= static_cast<std::uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                out |= static_cast<std::uint32_t>(c - 'A' + 10);
            } else {
                return false;
            }
        }
        return true;
    }

    bool utf8_sequence() {
        const std::size_t len = json_text::utf8_sequence_length(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), 0);
        p_ += len;
        return len != 0;
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
            return false;
        }
        p_ += word.size();
        return true;
    }

    bool digits() {
        const char* start = p_;
        while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
            ++p_;
        }
        return p_ != start;
    }

    bool number() {
        const char* start = p_;
        if (p_ != end_ && *p_ == '-') {
            ++p_;
        }
        if (p_ == end_) {
            return false;
        }
        const char* int_start = p_;
        if (*p_ == '0') {
            ++p_;
        } else if (!digits()) {
            return false;
        }
        const std::ptrdiff_t int_digits = p_ - int_start;
        if (p_ != end_ && *p_ == '.') {
            ++p_;
            if (!digits()) {
                return false;
            }
        }
        long long exponent = 0;
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            bool negative = false;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) {
                negative = *p_ == '-';
                ++p_;
            }
            const char* exp_start = p_;
            if (!digits()) {
                return false;
            }
            for (const char* d = exp_start; d != p_ && exponent < 100000; ++d) {
                exponent = exponent * 10 + (*d - '0');
            }
            if (negative) {
                exponent = -exponent;
            }
        }
        // The parser refuses a number too large for a double; only near that bound is the exact
        // conversion worth doing.
        if (int_digits + exponent > 300) {
            const std::string text(start, p_);
            if (std::isinf(std::strtod(text.c_str(), nullptr))) {
                return false;
            }
        }
        return true;
    }

    bool scalar() {
        switch (*p_) {
            case '"': return string();
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            default: return number();
        }
    }

    const char* p_;
    const char* end_;
};

// A leading byte-order mark is skipped, as the document parser does.
std::string_view _without_bom(std::string_view text) {
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
        text.remove_prefix(3);
    }
    return text;
}

}  // namespace

bool is_valid(std::string_view text) {
    text = _without_bom(text);
    Scanner s(text);
    return s.value() && s.at_end();
}

std::optional<std::vector<Member>> object_members(std::string_view text) {
    text = _without_bom(text);
    Scanner s(text);
    s.skip_ws();
    if (s.pos() == text.data() + text.size() || *s.pos() != '{') {
        return std::nullopt;
    }
    // Walk the members one by one, scanning each value whole.
    std::vector<Member> members;
    const char* p = s.pos() + 1;
    Scanner m(std::string_view(p, static_cast<std::size_t>(text.data() + text.size() - p)));
    m.skip_ws();
    const char* end = text.data() + text.size();
    if (m.pos() != end && *m.pos() == '}') {
        Scanner rest(std::string_view(m.pos() + 1, static_cast<std::size_t>(end - m.pos() - 1)));
        return rest.at_end() ? std::optional(members) : std::nullopt;
    }
    for (;;) {
        m.skip_ws();
        const char* key_start = m.pos();
        if (!m.string()) {
            return std::nullopt;
        }
        const std::string_view key(key_start, static_cast<std::size_t>(m.pos() - key_start));
        m.skip_ws();
        if (m.pos() == end || *m.pos() != ':') {
            return std::nullopt;
        }
        Scanner v(std::string_view(m.pos() + 1, static_cast<std::size_t>(end - m.pos() - 1)));
        v.skip_ws();
        const char* value_start = v.pos();
        if (!v.value()) {
            return std::nullopt;
        }
        members.push_back({key, std::string_view(value_start, static_cast<std::size_t>(v.pos() - value_start))});
        v.skip_ws();
        if (v.pos() == end) {
            return std::nullopt;
        }
        if (*v.pos() == '}') {
            Scanner rest(std::string_view(v.pos() + 1, static_cast<std::size_t>(end - v.pos() - 1)));
            return rest.at_end() ? std::optional(members) : std::nullopt;
        }
        if (*v.pos() != ',') {
            return std::nullopt;
        }
        m = Scanner(std::string_view(v.pos() + 1, static_cast<std::size_t>(end - v.pos() - 1)));
    }
}

}  // namespace vellorin::json_scan
