#include "platform/http/range.h"

#include "platform/http/headers.h"
#include "platform/text/text.h"

#include <limits>
#include <optional>

namespace vellorin::http {

namespace {

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// 1*DIGIT; a value past 2^64-1 saturates, which still compares correctly against any file size.
std::optional<std::uint64_t> _digits(std::string_view s) {
    if (s.empty()) {
        return std::nullopt;
    }
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        auto d = static_cast<std::uint64_t>(c - '0');
        v = v > (U64_MAX - d) / 10 ? U64_MAX : v * 10 + d;
    }
    return v;
}

RangeResult _partial(std::uint64_t first, std::uint64_t last) { return {RangeResult::Kind::partial, first, last}; }

constexpr RangeResult FULL{};
constexpr RangeResult UNSATISFIABLE{RangeResult::Kind::unsatisfiable, 0, 0};

RangeResult _single(std::string_view range_spec, std::uint64_t size) {
    std::size_t dash = range_spec.find('-');
    if (dash == std::string_view::npos) {
        return FULL;
    }
    std::string_view a = range_spec.substr(0, dash);
    std::string_view b = range_spec.substr(dash + 1);
    if (a.empty()) {
        auto n = _digits(b);
        if (!n) {
            return FULL;
        }
        if (*n == 0 || size == 0) {
            return UNSATISFIABLE;
        }
        return _partial(*n >= size ? 0 : size - *n, size - 1);
    }
    auto first = _digits(a);
    if (!first) {
        return FULL;
    }
    std::optional<std::uint64_t> last;
    if (!b.empty()) {
        last = _digits(b);
        // "5-2" is syntactically invalid (RFC 9110 §14.1.1), so it is ignored, not refused.
        if (!last || *last < *first) {
            return FULL;
        }
    }
    if (*first >= size) {
        return UNSATISFIABLE;
    }
    return _partial(*first, last && *last < size ? *last : size - 1);
}

}  // namespace

RangeResult parse_range(std::string_view header, std::uint64_t size) {
    header = text::trim_ows(header);
    std::size_t eq = header.find('=');
    if (eq == std::string_view::npos || !iequals(text::trim_ows(header.substr(0, eq)), "bytes")) {
        return FULL;
    }
    // The list rule allows empty elements ("bytes=0-1,"), so only non-empty ones count.
    std::string_view set = header.substr(eq + 1);
    std::optional<std::string_view> only;
    while (true) {
        std::size_t comma = set.find(',');
        std::string_view range_spec = text::trim_ows(set.substr(0, comma));
        if (!range_spec.empty()) {
            if (only) {
                return FULL;
            }
            only = range_spec;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        set.remove_prefix(comma + 1);
    }
    return only ? _single(*only, size) : FULL;
}

bool if_range_holds(std::string_view if_range, std::string_view etag, std::string_view last_modified) {
    if_range = text::trim_ows(if_range);
    if (if_range.empty()) {
        return false;
    }
    if (if_range.front() == '"') {
        return if_range == etag;
    }
    if (if_range.starts_with("W/")) {
        return false;  // the strong comparison never matches a weak tag
    }
    return if_range == last_modified;
}

}  // namespace vellorin::http
