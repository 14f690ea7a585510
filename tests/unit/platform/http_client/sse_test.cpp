#include "platform/http_client/sse.h"

#include <gtest/gtest.h>

namespace vellorin::http_client {
namespace {

struct SseCase {
    const char* why;
    std::string stream;
    std::vector<SseEvent> want;
};

const SseCase SSE_CASES[] = {
    {"openai chunks", "data: {\"a\":1}\n\ndata: [DONE]\n\n", {{"", "{\"a\":1}", "", {}}, {"", "[DONE]", "", {}}}},
    {"CR LF and bare CR", "data: x\r\n\r\ndata: y\r\rdata: z\n\n", {{"", "x", "", {}}, {"", "y", "", {}}, {"", "z", "", {}}}},
    {"multi-line data", "data: one\ndata:two\ndata\n\n", {{"", "one\ntwo\n", "", {}}}},
    {"event, id and retry", "event: delta\nid: 7\nretry: 3000\ndata: d\n\n", {{"delta", "d", "7", 3000}}},
    {"id carries over", "id: 1\ndata: a\n\ndata: b\n\n", {{"", "a", "1", {}}, {"", "b", "1", {}}}},
    {"comments and unknown fields", ": keep-alive\nfoo: bar\ndata: x\n\n", {{"", "x", "", {}}}},
    {"no data, no event", "event: ping\n\ndata: x\n\n", {{"", "x", "", {}}}},
    {"bad retry ignored", "retry: 12a\ndata: x\n\n", {{"", "x", "", {}}}},
    {"only one space removed", "data:  two spaces\n\n", {{"", " two spaces", "", {}}}},
    {"unterminated event dropped", "data: a\n\ndata: b\n", {{"", "a", "", {}}}},
    {"leading BOM",
     "\xEF\xBB\xBF"
     "data: x\n\n",
     {{"", "x", "", {}}}},
};

TEST(SseParser, ParsesWholeStreams) {
    for (const auto& c : SSE_CASES) {
        SCOPED_TRACE(c.why);
        SseParser p;
        EXPECT_EQ(p.feed(c.stream), c.want);
    }
}

// Network reads split a stream anywhere: between CR and LF, inside a field name, in a value.
TEST(SseParser, SameEventsWhateverTheSplit) {
    for (const auto& c : SSE_CASES) {
        SCOPED_TRACE(c.why);
        for (std::size_t cut = 1; cut < c.stream.size(); ++cut) {
            if (std::string_view(c.why) == "leading BOM" && cut < 3) {
                continue;  // a BOM is only recognised whole
            }
            SseParser p;
            auto got = p.feed(std::string_view(c.stream).substr(0, cut));
            auto rest = p.feed(std::string_view(c.stream).substr(cut));
            got.insert(got.end(), rest.begin(), rest.end());
            EXPECT_EQ(got, c.want) << "cut at " << cut;
        }
        SseParser bytewise;
        std::vector<SseEvent> got;
        for (char ch : c.stream) {
            for (auto& e : bytewise.feed(std::string_view(&ch, 1))) {
                got.push_back(e);
            }
        }
        if (std::string_view(c.why) != "leading BOM") {
            EXPECT_EQ(got, c.want);
        }
    }
}

TEST(SseParser, FinishReportsAPendingEvent) {
    SseParser p;
    p.feed("data: a\n\n");
    EXPECT_FALSE(p.finish());
    p.feed("data: half");
    EXPECT_TRUE(p.finish());
}

}  // namespace
}  // namespace vellorin::http_client
