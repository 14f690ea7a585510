#include "platform/socketio/socketio_packet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

namespace vellorin::socketio {
namespace {

using Json = nlohmann::ordered_json;

struct DecodeCase {
    const char* input;
    bool ok;
    SioType type = SioType::event;
    const char* nsp = "/";
    std::optional<std::uint64_t> id = std::nullopt;
    const char* data = nullptr;  // JSON text, nullptr for none
    std::size_t attachments = 0;
};
const DecodeCase DECODE_CASES[] = {
    {"0", true, SioType::connect},
    {"0{\"token\":\"abc\"}", true, SioType::connect, "/", {}, "{\"token\":\"abc\"}"},
    {"0/admin,{\"a\":1}", true, SioType::connect, "/admin", {}, "{\"a\":1}"},
    {"0/foo,", true, SioType::connect, "/foo"},
    {"0/foo", true, SioType::connect, "/foo"},             // namespace running to the end
    {"0\"x\"", true, SioType::connect, "/", {}, "\"x\""},  // refused later as CONNECT_ERROR, not here
    {"1", true, SioType::disconnect},
    {"1/admin,", true, SioType::disconnect, "/admin"},
    {"1{}", false},  // DISCONNECT carries nothing
    {"2[\"echo\",\"hi\"]", true, SioType::event, "/", {}, "[\"echo\",\"hi\"]"},
    {"21[\"echo\",\"a\",{\"b\":1}]", true, SioType::event, "/", 1, "[\"echo\",\"a\",{\"b\":1}]"},
    {"2/admin,17[\"echo\",\"z\"]", true, SioType::event, "/admin", 17, "[\"echo\",\"z\"]"},
    {"2[7]", true, SioType::event, "/", {}, "[7]"},  // numeric names are legal on the wire
    {"2", false},                                    // an event needs its name
    {"2[]", false},
    {"2{}", false},
    {"2[null]", false},
    {"2[\"disconnect\"]", false},  // reserved names are parse errors
    {"2[\"newListener\",1]", false},
    {"2[\"echo\"", false},                  // truncated JSON
    {"2[\"echo\"]x", false},                // trailing garbage
    {"2[\"\xff\"]", false},                 // invalid UTF-8
    {"2999999999999999999[\"e\"]", false},  // ack id past any client counter
    {"3", false},
    {"31[\"yes\"]", true, SioType::ack, "/", 1, "[\"yes\"]"},
    {"31{}", false},
    {"4{\"message\":\"x\"}", true, SioType::connect_error, "/", {}, "{\"message\":\"x\"}"},
    {"4", false},
    {"51-[\"echo\",{\"_placeholder\":true,\"num\":0}]",
     true,
     SioType::binary_event,
     "/",
     {},
     "[\"echo\",{\"_placeholder\":true,\"num\":0}]",
     1},
    {"610-0[]", true, SioType::binary_ack, "/", 0, "[]", 10},
    {"611-0[]", false},  // more than ten attachments
    {"5-[\"e\"]", false},
    {"51[\"e\"]", false},  // count without its dash
    {"51", false},
    {"7", false},
    {"", false},
    {"x", false},
};

TEST(SocketioPacket, DecodesAndValidates) {
    for (const auto& c : DECODE_CASES) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.input)));
        auto p = decode_sio_packet(c.input);
        ASSERT_EQ(p.has_value(), c.ok);
        if (!c.ok) {
            continue;
        }
        EXPECT_EQ(p->type, c.type);
        EXPECT_EQ(p->nsp, c.nsp);
        EXPECT_EQ(p->id, c.id);
        EXPECT_EQ(p->attachments, c.attachments);
        if (c.data == nullptr) {
            EXPECT_FALSE(p->data.has_value());
        } else {
            ASSERT_TRUE(p->data.has_value());
            EXPECT_EQ(*p->data, Json::parse(c.data));
        }
    }
}

TEST(SocketioPacket, RejectsDeepNestingButNotBracketsInStrings) {
    for (std::size_t depth : {100, 1000, 100000}) {
        std::string objects;
        for (std::size_t i = 0; i < depth; ++i) {
            objects += "{\"a\":";
        }
        objects += "1" + std::string(depth, '}');
        for (const auto& nested : {std::string(depth, '[') + std::string(depth, ']'), objects}) {
            SCOPED_TRACE(nested.substr(0, 8) + " x" + std::to_string(depth));
            EXPECT_FALSE(decode_sio_packet("2[\"e\"," + nested + "]").has_value());
        }
    }
    std::string shallow = "2[\"e\",\"" + std::string(100, '[') + "\\\"" + "\"]";
    EXPECT_TRUE(decode_sio_packet(shallow).has_value());
}

TEST(SocketioPacket, EncodesWhatItDecodes) {
    SioPacket ack;
    ack.type = SioType::ack;
    ack.nsp = "/admin";
    ack.id = 17;
    ack.data = Json::array({"z"});
    std::string out;
    append_sio_packet(out, ack);
    EXPECT_EQ(out, "3/admin,17[\"z\"]");

    out.clear();
    append_sio_event(out, "/", "session_update", Json{{"type", "done"}, {"canvas_id", nullptr}}, 3);
    EXPECT_EQ(out, "23[\"session_update\",{\"type\":\"done\",\"canvas_id\":null}]");
    auto back = decode_sio_packet(out);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->id, 3u);

    // Invalid UTF-8 from a producer must not throw at the last step; it goes out replaced.
    out.clear();
    append_sio_event(out, "/", "e", Json("a\xff"));
    EXPECT_EQ(out, "2[\"e\",\"a\xEF\xBF\xBD\"]");
}

// The same kinds and values all the way down: `==` alone takes 5 and 5u for equal.
bool _same(const Json& a, const Json& b) {
    if (a.type() != b.type() || a != b) {
        return false;
    }
    if (a.is_array()) {
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!_same(a[i], b[i])) {
                return false;
            }
        }
    } else if (a.is_object()) {
        auto ia = a.begin();
        for (auto ib = b.begin(); ib != b.end(); ++ia, ++ib) {
            if (ia.key() != ib.key() || !_same(ia.value(), ib.value())) {
                return false;
            }
        }
    }
    return true;
}

std::size_t _nesting(const Json& v) {
    std::size_t inner = 0;
    if (v.is_structured()) {
        for (const auto& item : v) {
            inner = std::max(inner, _nesting(item));
        }
        return inner + 1;
    }
    return 0;
}

// What the packet decoder must make of `text`: nlohmann's reading, within the nesting limit.
std::optional<Json> _reference(const std::string& text) {
    Json doc = Json::parse(text, nullptr, false);
    if (doc.is_discarded() || _nesting(doc) > SIO_MAX_JSON_DEPTH) {
        return std::nullopt;
    }
    return doc;
}

// Packet data must come out exactly as nlohmann's parser reads it, for the shapes clients send
// every second and for everything at the edges of them.
TEST(SocketioPacket, JsonDataReadsAsTheGeneralParserReadsIt) {
    const std::string deep64 = std::string(63, '[') + "{}" + std::string(63, ']');
    const std::string deep65 = "[" + deep64 + "]";
    const std::string texts[] = {
        R"({"i":123,"p":"vellorin-bench"})",
        R"( { "a" : [ 1 , -2 , true , false , null ] } )",
        R"({"a":1,"b":2,"a":3})",  // a repeated key keeps its place and takes the last value
        "{}",
        "[]",
        "[{}]",
        "[[],[[]]]",
        "\t[\r\n1\n]",
        "0",
        "-0",
        "7",
        "-7",
        "123456789012345678",
        "-123456789012345678",
        "1234567890123456789",
        "18446744073709551615",
        "18446744073709551616",
        "-9223372036854775808",
        "-9223372036854775809",
        "1.5",
        "-0.0",
        "1e3",
        "1E-2",
        "01",
        "-01",
        "-",
        "1.",
        ".5",
        "+1",
        R"("plain")",
        R"("")",
        R"("a\"b")",
        R"("\u00e9\ud83d\ude00")",
        R"("\ud800")",
        "\"caf\xC3\xA9\"",
        "\"\x7f\"",
        "\"\xff\"",
        "\"a\x01\"",
        "\"tab\there\"",
        "true",
        "false",
        "null",
        "tru",
        "nul",
        "truex",
        "[true1]",
        "[1,]",
        "[,1]",
        "{\"a\":}",
        "{\"a\" 1}",
        "{\"a\":1,}",
        "{a:1}",
        "{\"a\":1",
        "[1",
        "\"open",
        "[1]]",
        "[1] [2]",
        "\xEF\xBB\xBF[1]",
        "[1]\xEF\xBB\xBF",
        deep64,
        deep65,
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(testing::PrintToString(text));
        // As an event argument, and alone as CONNECT data where a leading digit would read as an id.
        std::string event_json = "[\"e\"," + text + "]";
        auto expected = _reference(event_json);
        auto event = decode_sio_packet("2" + event_json);
        ASSERT_EQ(event.has_value(), expected.has_value());
        if (event) {
            EXPECT_TRUE(_same(*event->data, *expected)) << event->data->dump();
        }
        if (text[0] >= '0' && text[0] <= '9') {
            continue;
        }
        expected = _reference(text);
        auto connect = decode_sio_packet("0" + text);
        ASSERT_EQ(connect.has_value(), expected.has_value());
        if (connect) {
            EXPECT_TRUE(_same(*connect->data, *expected)) << connect->data->dump();
        }
    }
}

TEST(SocketioPacket, JsonTextIsWhatDumpWrites) {
    const Json values[] = {
        Json::parse(R"({"i":123,"p":"vellorin-bench","n":[1,-2,true,false,null,{},[]],"o":{"k":{"z":""}}})"),
        Json(1.5),
        Json(-0.0),
        Json(1e300),
        Json(0.1),
        Json(std::numeric_limits<double>::quiet_NaN()),
        Json(std::uint64_t{18446744073709551615u}),
        Json(std::int64_t{-9223372036854775807 - 1}),
        Json("line\nbreak"),
        Json("quote\"back\\slash"),
        Json("caf\xC3\xA9"),
        Json("bad\xff utf8"),
        Json("\x7f"),
        Json("\x01"),
        Json::object({{"k\"ey", 1}, {"caf\xC3\xA9", "v"}, {"bad\xfe", nullptr}}),
        Json::array({Json::array({Json::array()}), Json::object()}),
        Json(nullptr),
        Json(true),
    };
    for (const auto& v : values) {
        std::string expected = v.dump(-1, ' ', false, Json::error_handler_t::replace);
        SCOPED_TRACE(expected);
        std::string out = "prefix";
        append_json(out, v);
        EXPECT_EQ(out, "prefix" + expected);
    }
    std::string event;
    append_sio_event(event, "/", "with \"quotes\"\n", Json(1));
    EXPECT_EQ(event, "2[\"with \\\"quotes\\\"\\n\",1]");
}

}  // namespace
}  // namespace vellorin::socketio
