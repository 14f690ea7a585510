#include "platform/text/text.h"

#include <gtest/gtest.h>

namespace vellorin::text {
namespace {

TEST(Text, TrimAndCaseFoldOnlyTouchAscii) {
    EXPECT_EQ(trim(" \t\r\n\f\va b\v "), "a b");
    EXPECT_EQ(trim(" \t "), "");
    EXPECT_EQ(trim("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");  // NBSP is not ASCII blank
    EXPECT_EQ(trim_ows(" \t\r x\v\t "), "\r x\v");              // only spaces and tabs
    EXPECT_EQ(trim_ows("\t \t"), "");
    EXPECT_EQ(ascii_lower("AbZ\xC3\x84"), "abz\xC3\x84");
    EXPECT_TRUE(iequals("Content-Type", "content-TYPE"));
    EXPECT_FALSE(iequals("\xC3\x84", "\xC3\xA4"));
    EXPECT_FALSE(iequals("ab", "abc"));
    EXPECT_TRUE(istarts_with("Bearer sk", "bearer "));
    EXPECT_FALSE(istarts_with("Bear", "bearer"));
}

struct PrefixCase {
    const char* why;
    std::string text;
    std::size_t max;
    std::string want;
};

TEST(Text, Utf8PrefixCountsCharactersAndNeverSplitsASequence) {
    const PrefixCase cases[] = {
        {"ascii", "hello", 3, "hel"},
        {"two-byte and three-byte", "\xC3\xA4\xE4\xB8\xAD!", 2, "\xC3\xA4\xE4\xB8\xAD"},
        {"four-byte", "\xF0\x9F\x98\x80x", 1, "\xF0\x9F\x98\x80"},
        {"a lead byte without its continuation is one character", "\xE4\xB8x", 1, "\xE4"},
        {"stray continuation bytes count one each", "\x80\x80\x80", 2, "\x80\x80"},
        {"overlong form is malformed", "\xC0\xAFz", 2, "\xC0\xAF"},
        {"surrogate is malformed", "\xED\xA0\x80", 1, "\xED"},
        {"longer than the text", "ab", 10, "ab"},
        {"zero", "ab", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(utf8_prefix(c.text, c.max), c.want);
    }
}

TEST(Text, Utf8SequenceLengthReportsHowMuchOfABrokenSequenceFitted) {
    struct Case {
        const char* why;
        std::string text;
        std::size_t want;
        std::size_t plausible;  // only read when `want` is 0
    };
    const Case cases[] = {
        {"ascii", "a", 1, 0},
        {"whole three-byte sequence", "\xE4\xB8\xAD", 3, 0},
        {"cut short by the end", "\xE4\xB8", 0, 2},
        {"cut short by a non-continuation", "\xF0\x9F\x98z", 0, 3},
        {"no lead byte at all", "\xFF", 0, 1},
        {"surrogate stops at the second byte", "\xED\xA0\x80", 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::size_t plausible = 0;
        EXPECT_EQ(utf8_sequence_length(c.text, 0, &plausible), c.want);
        if (c.want == 0) {
            EXPECT_EQ(plausible, c.plausible);
        }
    }
}

}  // namespace
}  // namespace vellorin::text
