// The text chunks of a stored PNG, read back without decoding its pixels.
#include "platform/image/image.h"

#include <zlib.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellorin::image {

namespace {

// A chunk decompressed beyond this is refused: the reader checks stored files, whose chunks are
// short texts, so anything larger is a bomb rather than metadata.
constexpr std::size_t MAX_TEXT_CHUNK_BYTES = 16u << 20;

std::uint32_t _be32(std::string_view b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

std::string _inflate(std::string_view compressed) {
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) {
        throw ImageError("zlib init failed");
    }
    std::string out;
    std::array<char, 16384> buf{};
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    zs.avail_in = static_cast<uInt>(compressed.size());
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        zs.next_out = reinterpret_cast<Bytef*>(buf.data());
        zs.avail_out = static_cast<uInt>(buf.size());
        rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            inflateEnd(&zs);
            throw ImageError("corrupt compressed text chunk");
        }
        out.append(buf.data(), buf.size() - zs.avail_out);
        if (out.size() > MAX_TEXT_CHUNK_BYTES) {
            inflateEnd(&zs);
            throw ImageError("compressed text chunk too large");
        }
        if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
            inflateEnd(&zs);
            throw ImageError("truncated compressed text chunk");
        }
    }
    inflateEnd(&zs);
    return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> png_text_chunks(std::string_view png) {
    static constexpr std::string_view SIGNATURE{"\x89PNG\r\n\x1a\n", 8};
    if (!png.starts_with(SIGNATURE)) {
        throw ImageError("not a PNG");
    }
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t at = SIGNATURE.size();
    bool ended = false;
    while (at + 12 <= png.size()) {
        std::uint32_t length = _be32(png, at);
        std::string_view type = png.substr(at + 4, 4);
        if (length > png.size() - at - 12) {
            throw ImageError("truncated PNG chunk");
        }
        std::string_view data = png.substr(at + 8, length);
        at += 12 + length;
        if (type == "IEND") {
            ended = true;
            break;
        }
        if (type != "tEXt" && type != "zTXt" && type != "iTXt") {
            continue;
        }
        std::size_t nul = data.find('\0');
        if (nul == std::string_view::npos) {
            throw ImageError("malformed PNG text chunk");
        }
        std::string key(data.substr(0, nul));
        std::string_view rest = data.substr(nul + 1);
        if (type == "tEXt") {
            out.emplace_back(std::move(key), std::string(rest));
        } else if (type == "zTXt") {
            if (rest.empty()) {
                throw ImageError("malformed PNG text chunk");
            }
            out.emplace_back(std::move(key), _inflate(rest.substr(1)));
        } else {
            if (rest.size() < 2) {
                throw ImageError("malformed PNG text chunk");
            }
            bool compressed = rest[0] != 0;
            rest.remove_prefix(2);
            for (int skip = 0; skip < 2; ++skip) {  // language tag, translated keyword
                std::size_t end = rest.find('\0');
                if (end == std::string_view::npos) {
                    throw ImageError("malformed PNG text chunk");
                }
                rest.remove_prefix(end + 1);
            }
            out.emplace_back(std::move(key), compressed ? _inflate(rest) : std::string(rest));
        }
    }
    if (!ended) {
        throw ImageError("truncated PNG: no IEND chunk");
    }
    return out;
}

}  // namespace vellorin::image
