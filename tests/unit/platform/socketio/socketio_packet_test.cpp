#include "platform/socketio/socketio_packet.h"

#include <gtest/gtest.h>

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
    {"0/foo", true, SioType::connect, "/foo"},                // namespace running to the end
    {"0\"x\"", true, SioType::connect, "/", {}, "\"x\""},     // refused later as CONNECT_ERROR, not here
    {"1", true, SioType::disconnect},
    {"1/admin,", true, SioType::disconnect, "/admin"},
    {"1{}", false},                                           // DISCONNECT carries nothing
    {"2[\"echo\",\"hi\"]", true, SioType::event, "/", {}, "[\"echo\",\"hi\"]"},
    {"21[\"echo\",\"a\",{\"b\":1}]", true, SioType::event, "/", 1, "[\"echo\",\"a\",{\"b\":1}]"},
    {"2/admin,17[\"echo\",\"z\"]", true, SioType::event, "/admin", 17, "[\"echo\",\"z\"]"},
    {"2[7]", true, SioType::event, "/", {}, "[7]"},           // numeric names are legal on the wire
    {"2", false},                                             // an event needs its name
    {"2[]", false},
    {"2{}", false},
    {"2[null]", false},
    {"2[\"disconnect\"]", false},                             // reserved names are parse errors
    {"2[\"newListener\",1]", false},
    {"2[\"echo\"", false},                                    // truncated JSON
    {"2[\"echo\"]x", false},                                  // trailing garbage
    {"2[\"\xff\"]", false},                                   // invalid UTF-8
    {"2999999999999999999[\"e\"]", false},                    // ack id past any client counter
    {"3", false},
    {"31[\"yes\"]", true, SioType::ack, "/", 1, "[\"yes\"]"},
    {"31{}", false},
    {"4{\"message\":\"x\"}", true, SioType::connect_error, "/", {}, "{\"message\":\"x\"}"},
    {"4", false},
    {"51-[\"echo\",{\"_placeholder\":true,\"num\":0}]", true, SioType::binary_event, "/", {},
     "[\"echo\",{\"_placeholder\":true,\"num\":0}]", 1},
    {"610-0[]", true, SioType::binary_ack, "/", 0, "[]", 10},
    {"611-0[]", false},                                       // more than ten attachments
    {"5-[\"e\"]", false},
    {"51[\"e\"]", false},                                     // count without its dash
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
    std::string deep = "2[\"e\"," + std::string(100, '[') + std::string(100, ']') + "]";
    EXPECT_FALSE(decode_sio_packet(deep).has_value());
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

}  // namespace
}  // namespace vellorin::socketio
