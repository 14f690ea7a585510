#include "platform/json/json_scan.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>

namespace vellorin::json_scan {
namespace {

using Json = nlohmann::ordered_json;

const char* CASES[] = {
    "{}",
    "[]",
    "0",
    "-0",
    "1.5e-3",
    "-12.0E+2",
    "\"\"",
    "true",
    "false",
    "null",
    " \n\t{ \"a\" : [1, {\"b\": null}] } \r\n",
    "\"\\u00e9\\ud83c\\udf1f\\n\\/\"",
    "\"画 🌟\"",
    "[[[[[[[[]]]]]]]]",
    "{\"a\":1,\"a\":2}",
    "\xEF\xBB\xBF{}",
    // rejected
    "",
    " ",
    "{",
    "}",
    "[1,]",
    "{\"a\":1,}",
    "{\"a\" 1}",
    "{a:1}",
    "01",
    "1.",
    ".5",
    "1e",
    "-",
    "+1",
    "NaN",
    "tru",
    "nul",
    "\"\\x\"",
    "\"\\u12\"",
    "\"\\ud800\"",
    "\"\\udc00\"",
    "\"\\ud800\\u0041\"",
    "\"a\nb\"",
    "\"\xC3\"",
    "\"\xC0\xAF\"",
    "\"\xED\xA0\x80\"",
    "\"\xF4\x90\x80\x80\"",
    "\"\xFF\"",
    "[1] [2]",
    "{} x",
    "[1 2]",
    "{\"a\":}",
    "\"unterminated",
    "1E400",
    "-1e309",
    "1e-400",
    "0.0000001e308",
    "123456789012345678901234567890",
    std::string_view("[\0]", 3).data(),
};

TEST(JsonScan, AgreesWithTheDocumentParserOnATableOfCases) {
    for (const char* c : CASES) {
        const std::string text(c);
        EXPECT_EQ(is_valid(text), Json::accept(text)) << text;
    }
    EXPECT_FALSE(is_valid(std::string_view("[\0]", 3)));
    EXPECT_FALSE(is_valid(std::string(400, '9')));  // beyond a double, as the parser refuses it
    EXPECT_EQ(is_valid(std::string(400, '9')), Json::accept(std::string(400, '9')));
}

// Byte-level mutations of realistic documents; every verdict must match the parser's.
TEST(JsonScan, AgreesWithTheDocumentParserOnMutations) {
    const std::string seeds[] = {
        R"({"elements":[{"id":"e1","x":1.5,"groupIds":[],"isDeleted":false,"link":null}],"files":{"im_1":{"dataURL":"data:image/png;base64,AAAA","created":1700000000000}},"appState":{"name":"画布 \u00e9"}})",
        R"([{"a":"\ud83c\udf1f"},-0.5e10,true,"x\\y\"z",[[]],{}])",
    };
    std::mt19937 rng(7);
    const char alphabet[] = "{}[]\":,\\u0123456789eE+-.tfnrl \n\x80\xC3\xA9\xED\xF0";
    int checked = 0;
    for (const auto& seed : seeds) {
        for (int i = 0; i < 4000; ++i) {
            std::string t = seed;
            const int edits = 1 + static_cast<int>(rng() % 3);
            for (int e = 0; e < edits && !t.empty(); ++e) {
                const std::size_t at = rng() % t.size();
                switch (rng() % 3) {
                    case 0: t[at] = alphabet[rng() % (sizeof alphabet - 1)]; break;
                    case 1: t.erase(at, 1 + rng() % 3); break;
                    default: t.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]); break;
                }
            }
            ASSERT_EQ(is_valid(t), Json::accept(t)) << t;
            ++checked;
        }
    }
    EXPECT_EQ(checked, 8000);
}

TEST(JsonScan, DeepNestingNeedsNoStack) {
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    EXPECT_TRUE(is_valid(deep));
    EXPECT_FALSE(is_valid(deep.substr(0, deep.size() - 1)));
}

TEST(JsonScan, ObjectMembersGiveRawSpans) {
    const auto m = object_members(R"( {"data" : {"elements": [1, 2]} , "thumbnail":"t\"x", "k\u0065y": null} )");
    ASSERT_TRUE(m);
    ASSERT_EQ(m->size(), 3u);
    EXPECT_EQ((*m)[0].key, "\"data\"");
    EXPECT_EQ((*m)[0].value, R"({"elements": [1, 2]})");
    EXPECT_EQ((*m)[1].value, R"("t\"x")");
    EXPECT_EQ((*m)[2].key, R"("k\u0065y")");
    EXPECT_EQ((*m)[2].value, "null");
    EXPECT_EQ(object_members("{}")->size(), 0u);
    const char* not_objects[] = {"[]", "1", "{\"a\":1", "{\"a\":1} x", "{\"a\":1,}", "", "{\"a\":[}"};
    for (const char* t : not_objects) {
        EXPECT_FALSE(object_members(t)) << t;
    }
}

}  // namespace
}  // namespace vellorin::json_scan
