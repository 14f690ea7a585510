#include "platform/toml/toml_codec.h"

#include <gtest/gtest.h>

namespace vellorin::toml_codec {
namespace {

using Json = nlohmann::ordered_json;

std::vector<std::string> _keys(const Json& o) {
    std::vector<std::string> out;
    for (const auto& [k, v] : o.items()) out.push_back(k);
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

}  // namespace
}  // namespace vellorin::toml_codec
