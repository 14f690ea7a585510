#include "platform/http/range.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace vellorin::http {
namespace {

constexpr std::uint64_t FILE_SIZE = 1000;

RangeResult partial(std::uint64_t first, std::uint64_t last) { return {RangeResult::Kind::partial, first, last}; }
constexpr RangeResult FULL{};
constexpr RangeResult UNSATISFIABLE{RangeResult::Kind::unsatisfiable, 0, 0};

struct RangeCase {
    const char* header;
    std::uint64_t size;
    RangeResult want;
};

const RangeCase RANGE_CASES[] = {
    {"bytes=0-99", FILE_SIZE, partial(0, 99)},
    {"bytes=0-0", FILE_SIZE, partial(0, 0)},
    {"bytes=900-", FILE_SIZE, partial(900, 999)},
    {"bytes=999-", FILE_SIZE, partial(999, 999)},
    {"bytes=500-5000", FILE_SIZE, partial(500, 999)},                 // last past the end is clamped
    {"bytes=0-99999999999999999999999", FILE_SIZE, partial(0, 999)},  // overflow saturates, then clamps
    {"bytes=-100", FILE_SIZE, partial(900, 999)},
    {"bytes=-1000", FILE_SIZE, partial(0, 999)},
    {"bytes=-5000", FILE_SIZE, partial(0, 999)},  // suffix longer than the file: all of it
    {"BYTES=1-2", FILE_SIZE, partial(1, 2)},      // the unit is case-insensitive
    {" bytes=1-2 ", FILE_SIZE, partial(1, 2)},
    {"bytes= 1-2", FILE_SIZE, partial(1, 2)},
    {"bytes=1-2,", FILE_SIZE, partial(1, 2)},  // empty list elements do not count
    {"bytes=,1-2", FILE_SIZE, partial(1, 2)},
    // unsatisfiable: the reply must be 416 with bytes */size
    {"bytes=1000-", FILE_SIZE, UNSATISFIABLE},
    {"bytes=1000-2000", FILE_SIZE, UNSATISFIABLE},
    {"bytes=99999999999999999999999-", FILE_SIZE, UNSATISFIABLE},
    {"bytes=-0", FILE_SIZE, UNSATISFIABLE},  // empty suffix
    {"bytes=0-", 0, UNSATISFIABLE},          // nothing to send from an empty file
    {"bytes=-5", 0, UNSATISFIABLE},
    // ignored: the whole file is served
    {"", FILE_SIZE, FULL},
    {"bytes=", FILE_SIZE, FULL},
    {"bytes=-", FILE_SIZE, FULL},
    {"bytes=5-2", FILE_SIZE, FULL},  // last before first is invalid syntax
    {"bytes=a-b", FILE_SIZE, FULL},
    {"bytes=1 - 2", FILE_SIZE, FULL},
    {"bytes=+1-2", FILE_SIZE, FULL},
    {"bytes=1-2-3", FILE_SIZE, FULL},
    {"bytes 1-2", FILE_SIZE, FULL},
    {"items=0-1", FILE_SIZE, FULL},
    {"bytes=0-1,5-6", FILE_SIZE, FULL},          // several ranges: not honoured
    {"bytes=2000-3000,4000-", FILE_SIZE, FULL},  // even when every one is unsatisfiable
};

TEST(ParseRange, AcceptsClampsAndRejects) {
    for (const auto& c : RANGE_CASES) {
        SCOPED_TRACE(testing::Message() << '"' << c.header << "\" size " << c.size);
        RangeResult got = parse_range(c.header, c.size);
        EXPECT_EQ(static_cast<int>(got.kind), static_cast<int>(c.want.kind));
        if (c.want.kind == RangeResult::Kind::partial) {
            EXPECT_EQ(got.first, c.want.first);
            EXPECT_EQ(got.last, c.want.last);
        }
    }
}

TEST(ParseRange, HandlesFilesBeyondFourGigabytes) {
    constexpr std::uint64_t big = 6'000'000'000ULL;
    EXPECT_EQ(parse_range("bytes=5000000000-", big), partial(5'000'000'000ULL, big - 1));
    EXPECT_EQ(parse_range("bytes=-1", big), partial(big - 1, big - 1));
}

}  // namespace
}  // namespace vellorin::http
