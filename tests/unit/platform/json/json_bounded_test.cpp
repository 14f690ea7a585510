#include "platform/json/json_bounded.h"

#include "platform/json/json_depth.h"

#include <gtest/gtest.h>

namespace vellorin::json_bounded {
namespace {

std::string _nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonBounded, RefusesPastTheBoundBeforeParsingAndParsesTheRest) {
    struct Case {
        const char* why;
        std::string text;
        bool too_deep;
        bool valid;
    };
    const Case cases[] = {
        {"at the bound", _nested(json_depth::MAX_JSON_DEPTH), false, true},
        {"one past the bound", _nested(json_depth::MAX_JSON_DEPTH + 1), true, false},
        {"far past the bound", _nested(100000), true, false},
        {"unclosed past the bound", std::string(100000, '{'), true, false},
        {"brackets in strings do not count", "[\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"]", false, true},
        {"NUL escapes and long strings", "{\"a\\u0000b\":\"" + std::string(1 << 20, 'x') + "\"}", false, true},
        {"not JSON", "{\"a\":", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        if (c.too_deep) {
            EXPECT_THROW(parse(c.text), TooDeep);
        } else if (c.valid) {
            EXPECT_EQ(parse(c.text), nlohmann::ordered_json::parse(c.text));
        } else {
            EXPECT_THROW(parse(c.text), nlohmann::ordered_json::parse_error);
        }
        EXPECT_EQ(parse_or_discarded(c.text).is_discarded(), !c.valid);
    }
    EXPECT_STREQ(TooDeep().what(), "JSON nesting is deeper than 128 levels");
}

}  // namespace
}  // namespace vellorin::json_bounded
