#include "platform/socketio/engineio_packet.h"

#include <gtest/gtest.h>

namespace vellorin::socketio {
namespace {

struct TextCase {
    const char* input;
    bool ok;
    EioType type;
    const char* data;
    bool base64;
};
const TextCase TEXT_CASES[] = {
    {"2probe", true, EioType::ping, "probe", false},
    {"3", true, EioType::pong, "", false},
    {"42[\"m\",0]", true, EioType::message, "2[\"m\",0]", false},
    {"6", true, EioType::noop, "", false},
    {"bAQID", true, EioType::message, "AQID", true},
    {"", false, EioType::noop, "", false},
    {"7", false, EioType::noop, "", false},    // one past the last type
    {"abc", false, EioType::noop, "", false},  // the garbage body Node closes a session for
    {"/", false, EioType::noop, "", false},    // just below '0'
};

TEST(EngineioPacket, DecodesTextPackets) {
    for (const auto& c : TEXT_CASES) {
        SCOPED_TRACE(c.input);
        auto p = decode_eio_text(c.input);
        ASSERT_EQ(p.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(p->type, c.type);
            EXPECT_EQ(p->data, c.data);
            EXPECT_EQ(p->base64, c.base64);
        }
    }
}

TEST(EngineioPacket, SplitsPayloadsOnRecordSeparator) {
    std::vector<EioView> out;
    ASSERT_TRUE(
        decode_eio_payload("42[\"bin\"]\x1e"
                           "451-[\"echo\",{\"_placeholder\":true,\"num\":0}]\x1e"
                           "bCQgH",
                           out));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].data, "2[\"bin\"]");
    EXPECT_EQ(out[1].data, "51-[\"echo\",{\"_placeholder\":true,\"num\":0}]");
    EXPECT_TRUE(out[2].base64);
    EXPECT_EQ(out[2].data, "CQgH");

    for (const char* bad : {"", "\x1e", "41\x1e",
                            "\x1e"
                            "41",
                            "41\x1e"
                            "x",
                            "3\x1e\x1e"
                            "3"}) {
        SCOPED_TRACE(testing::PrintToString(std::string(bad)));
        std::vector<EioView> v;
        EXPECT_FALSE(decode_eio_payload(bad, v));
    }
}

TEST(EngineioPacket, Base64RoundTripsAndRejectsBadInput) {
    for (std::string bytes : {std::string(), std::string("\x01"), std::string("\x01\x02"), std::string("\x01\x02\x03"), std::string("hi"),
                              std::string("\0\xff\x10\x80", 4)}) {
        auto decoded = decode_base64(encode_base64(bytes));
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, bytes);
    }
    EXPECT_EQ(encode_base64("\x01\x02\x03"), "AQID");
    EXPECT_EQ(encode_base64("hi"), "aGk=");
    EXPECT_EQ(*decode_base64("CQgH"), "\x09\x08\x07");
    for (const char* bad : {"A", "AQI", "AQ=D", "====", "A===", "AQID!AAA", "aGk=aGk="}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(decode_base64(bad).has_value());
    }
}

}  // namespace
}  // namespace vellorin::socketio
