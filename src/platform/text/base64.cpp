#include "platform/text/base64.h"

#include <array>
#include <cstdint>

namespace vellorin::text {

namespace {

constexpr char BASE64_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> _base64_table() {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t) {
        v = -1;
    }
    for (int i = 0; i < 64; ++i) {
        t[static_cast<unsigned char>(BASE64_ALPHABET[i])] = static_cast<std::int8_t>(i);
    }
    return t;
}
constexpr auto BASE64_TABLE = _base64_table();

}  // namespace

std::string encode_base64(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        out += BASE64_ALPHABET[v >> 18 & 63];
        out += BASE64_ALPHABET[v >> 12 & 63];
        out += BASE64_ALPHABET[v >> 6 & 63];
        out += BASE64_ALPHABET[v & 63];
    }
    if (std::size_t rest = bytes.size() - i; rest > 0) {
        std::uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
        out += BASE64_ALPHABET[v >> 18 & 63];
        out += BASE64_ALPHABET[v >> 12 & 63];
        out += rest == 2 ? BASE64_ALPHABET[v >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::string> decode_base64(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::size_t pad = 0;
    if (!text.empty() && text.back() == '=') {
        pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    }
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            char c = text[i + k];
            if (last && c == '=' && k >= 4 - pad) {
                v <<= 6;
                continue;
            }
            std::int8_t d = BASE64_TABLE[static_cast<unsigned char>(c)];
            if (d < 0) {
                return std::nullopt;
            }
            v = v << 6 | static_cast<std::uint32_t>(d);
        }
        out += static_cast<char>(v >> 16 & 0xff);
        if (!last || pad < 2) {
            out += static_cast<char>(v >> 8 & 0xff);
        }
        if (!last || pad < 1) {
            out += static_cast<char>(v & 0xff);
        }
    }
    return out;
}

}  // namespace vellorin::text
