#include "platform/json/json_text.h"

#include "platform/http/response.h"

#include <gtest/gtest.h>

namespace vellorin::json_text {
namespace {

TEST(JsonText, MatchesTheWireSerialiser) {
    const std::string cases[] = {
        "",
        "plain",
        "quote \" and \\ backslash",
        "tab\tnew\nline\rform\fback\b",
        std::string("nul\0x", 5),
        "\x01\x1f\x7f",
        "画布 🌟 é",
        "bad \xC3 byte",
        "\xED\xA0\x80 surrogate bytes",
        "\xF4\x90\x80\x80 beyond",
        "ends \xE2\x82",
        "mid \xE2\x82x",
        "\xE0\x80 overlong",
        "\xF0\x9F\x8C",
        "\x80\xBF lone",
        "\xC0\xAF",
    };
    for (const auto& c : cases) {
        std::string ours;
        append_string(ours, c);
        EXPECT_EQ(ours, http::dump_json(nlohmann::ordered_json(c))) << c;
    }
    std::string out;
    append_optional_string(out, std::nullopt);
    EXPECT_EQ(out, "null");
}

}  // namespace
}  // namespace vellorin::json_text
