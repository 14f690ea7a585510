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

// The quoted tail of a real parse error goes, whatever it holds; other messages stay whole.
TEST(JsonBounded, RedactedParseErrorKeepsNoDocumentText) {
    // Each stops inside the key, so the full message quotes it.
    for (const char* text : {R"({"secret-key)", "{\"secret-key\n\": 1}", R"({"secret-key\x": 1})"}) {
        SCOPED_TRACE(text);
        try {
            parse(text);
            ADD_FAILURE() << "parsed";
        } catch (const nlohmann::ordered_json::parse_error& e) {
            const std::string redacted = redact_parse_error(e.what());
            EXPECT_NE(std::string(e.what()).find("secret-key"), std::string::npos);
            EXPECT_EQ(redacted.find("secret-key"), std::string::npos) << redacted;
            EXPECT_TRUE(std::string(e.what()).starts_with(redacted));
            EXPECT_TRUE(redacted.starts_with("[json.exception.parse_error."));
        }
    }
    EXPECT_EQ(redact_parse_error("disk full"), "disk full");
    EXPECT_EQ(redact_parse_error(TooDeep().what()), TooDeep().what());
}

}  // namespace
}  // namespace vellorin::json_bounded
