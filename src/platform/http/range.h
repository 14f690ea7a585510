#pragma once
// The Range request header (RFC 9110 §14.2) for a file of known size.
//
// Only one byte range is honoured. A header that is malformed, names another unit, or asks for
// several ranges is ignored and the whole file is served (the RFC lets a server ignore Range;
// multipart/byteranges is not worth its weight for media players, which ask for one range).
// A single range that starts at or after the end of the file, a zero-length suffix
// ("bytes=-0"), and any range of an empty file are unsatisfiable: 416 with
// "Content-Range: bytes */<size>".

#include <cstdint>
#include <string_view>

namespace vellorin::http {

struct RangeResult {
    enum class Kind {
        full,           // no usable range: 200 with the whole file
        partial,        // 206 with bytes first..last (inclusive, last < size)
        unsatisfiable,  // 416
    };
    Kind kind = Kind::full;
    std::uint64_t first = 0;
    std::uint64_t last = 0;

    friend bool operator==(const RangeResult&, const RangeResult&) = default;
};

RangeResult parse_range(std::string_view header, std::uint64_t size);

}  // namespace vellorin::http
