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

// If-Range (RFC 9110 §13.1.5): true when the Range may be honoured, i.e. the validator is the
// representation's strong entity tag, or an HTTP-date exactly equal to its Last-Modified. A weak
// tag or any other value means the client's partial copy may be stale: it gets the whole file.
bool if_range_holds(std::string_view if_range, std::string_view etag, std::string_view last_modified);

}  // namespace vellorin::http
