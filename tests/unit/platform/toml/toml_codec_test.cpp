#include "platform/toml/toml_codec.h"

#include <gtest/gtest.h>

namespace vellorin::toml_codec {
namespace {

using Json = nlohmann::ordered_json;

std::vector<std::string> _keys(const Json& o) {
    std::vector<std::string> out;
    for (const auto& [k, v] : o.items())
        out.push_back(k);
    return out;
}

TEST(TomlCodec, ReadKeepsFileOrderAtEveryLevel) {
    const Json doc = parse(R"(
[zeta]
url = "z"
api_key = "k"
[alpha]
max_tokens = 8192
url = "a"
[alpha.models."qwen3.5-flash"]
type = "text"
[alpha.models.b]
type = "image"
[mid]
)");
    EXPECT_EQ(_keys(doc), (std::vector<std::string>{"zeta", "alpha", "mid"}));
    EXPECT_EQ(_keys(doc["zeta"]), (std::vector<std::string>{"url", "api_key"}));
    EXPECT_EQ(_keys(doc["alpha"]), (std::vector<std::string>{"max_tokens", "url", "models"}));
    EXPECT_EQ(_keys(doc["alpha"]["models"]), (std::vector<std::string>{"qwen3.5-flash", "b"}));
    EXPECT_EQ(doc["alpha"]["max_tokens"], 8192);
    EXPECT_EQ(doc["mid"], Json::object());
}

TEST(TomlCodec, WriteThenReadRoundTripsValuesAndOrder) {
    const Json doc = Json::parse(R"({
      "zeta": {"url": "http://x/ \"q\" \\ é 画", "api_key": "line\nbreak", "models": {}},
      "alpha": {"models": {"m.1": {"type": "text", "is_custom": true}, "a b": {"type": "image"}}, "max_tokens": 8192,
                "ratio": 1.0, "list": [1, 2], "skip": null},
      "comfyui": {"url": "u"}
    })");
    const std::string text = write(doc);
    const Json back = parse(text);
    EXPECT_EQ(_keys(back), (std::vector<std::string>{"zeta", "alpha", "comfyui"}));
    EXPECT_EQ(back["zeta"]["url"], doc["zeta"]["url"]);
    EXPECT_EQ(back["zeta"]["api_key"], "line\nbreak");
    EXPECT_EQ(_keys(back["alpha"]["models"]), (std::vector<std::string>{"m.1", "a b"}));
    EXPECT_EQ(back["alpha"]["models"]["m.1"]["is_custom"], true);
    EXPECT_EQ(back["alpha"]["ratio"], 1.0);
    EXPECT_TRUE(back["alpha"]["ratio"].is_number_float());
    EXPECT_EQ(back["alpha"]["list"], Json::array({1, 2}));
    EXPECT_FALSE(back["alpha"].contains("skip"));
    // Plain values precede sub-tables inside a table, as TOML requires.
    EXPECT_EQ(_keys(back["alpha"]), (std::vector<std::string>{"max_tokens", "ratio", "list", "models"}));
}

TEST(TomlCodec, ParseErrorsNameThePlaceButNotTheContent) {
    try {
        parse("[qwen]\napi_key = sk-very-secret-value\n");
        FAIL();
    } catch (const ParseError& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("line 2"), std::string::npos) << what;
        EXPECT_EQ(what.find("secret"), std::string::npos) << what;
    }
}

TEST(TomlCodec, TablesThatParseAreKeptWhenTheWholeDocumentDoesNot) {
    const std::string text =
        "top = 1\n"
        "[a]\nx = 1\n"
        "[bad]\nn = 18446744073709551615\n"
        "[\"c.d\" . e]\ny = [\n  [1, 2],\n]\n"
        "[a.sub]\nz = 3\n"
        "[[arr]]\nq = 1\n"
        "[also_bad]\nv = \"unterminated\n";
    const PartialDocument partial = parse_tables(text);
    EXPECT_EQ(partial.document.dump(), R"({"top":1,"a":{"x":1,"sub":{"z":3}},"c.d":{"e":{"y":[[1,2]]}},"arr":[{"q":1}]})");
    ASSERT_EQ(partial.errors.size(), 2u);
    EXPECT_TRUE(partial.errors[0].starts_with("table bad: ")) << partial.errors[0];
    EXPECT_TRUE(partial.errors[1].starts_with("table also_bad: ")) << partial.errors[1];
    // A document that parses whole reads the same either way.
    const std::string good = "[a]\nx = 1\n[b.c]\ny = 2\n[a.d]\nz = 3\n";
    EXPECT_EQ(parse_tables(good).document, parse(good));
}

TEST(TomlCodec, NestingPastTheJsonBoundIsAParseError) {
    std::string tables = "[t";
    for (int i = 0; i < 200; ++i) {
        tables += ".t";
    }
    tables += "]\nx = 1\n";
    const std::string arrays = "x = " + std::string(200, '[') + std::string(200, ']') + "\n";
    for (const auto& text : {tables, arrays}) {
        try {
            parse(text);
            ADD_FAILURE() << "parsed";
        } catch (const ParseError& e) {
            EXPECT_NE(std::string(e.what()).find("deeper than 128 levels"), std::string::npos) << e.what();
        }
    }
    EXPECT_NO_THROW(parse("x = " + std::string(100, '[') + std::string(100, ']') + "\n"));
}

}  // namespace
}  // namespace vellorin::toml_codec
