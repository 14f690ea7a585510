#include "services/agents/stream_processor.h"

#include "support/loop_runner.h"

#include <gtest/gtest.h>

namespace vellorin::services {
namespace {

using agents::StreamItem;
using agents::ToolCallChunk;
using Json = nlohmann::ordered_json;

struct Recorder {
    testing::LoopRunner loop;
    std::vector<Json> events;
    std::vector<std::pair<std::string, std::string>> rows;  // role, stored text
    StreamProcessor processor{"s1",
                              [this](std::string, std::string role, std::string text) -> boost::asio::awaitable<void> {
                                  rows.emplace_back(std::move(role), std::move(text));
                                  co_return;
                              },
                              [this](std::string sid, Json event) -> boost::asio::awaitable<void> {
                                  EXPECT_EQ(sid, "s1");
                                  events.push_back(std::move(event));
                                  co_return;
                              }};

    void feed(const StreamItem& item) { loop.run(processor.handle_item(item)); }
    std::vector<Json> of_type(const std::string& type) const {
        std::vector<Json> out;
        for (const auto& e : events) {
            if (e["type"] == type) {
                out.push_back(e);
            }
        }
        return out;
    }
};

StreamItem text_piece(std::string text) {
    StreamItem item;
    item.piece.content = std::move(text);
    return item;
}

StreamItem values(const Json& messages) {
    StreamItem item;
    item.mode = StreamItem::Mode::values;
    item.data = Json{{"messages", messages}, {"active_agent", "image_video_creator"}};
    return item;
}

StreamItem chunk(std::optional<std::string> id, std::optional<std::string> name, std::string args) {
    StreamItem item;
    item.piece.tool_call_chunks.push_back(ToolCallChunk{id, name, std::move(args), 0});
    if (id && name) {
        item.piece.tool_calls.push_back(agents::ToolCall{*id, *name, ""});
    }
    return item;
}

TEST(StreamProcessor, StoresEachNewMessageOnceHoweverOftenTheStateRepeatsIt) {
    Recorder r;
    Json state = Json::array();
    for (int i = 0; i < 6; ++i) {
        state.push_back({{"role", i % 2 ? "assistant" : "user"}, {"content", "m" + std::to_string(i)}});
    }
    r.processor.begin(state.size());
    r.feed(values(state));  // the input itself: nothing stored
    state.push_back(
        {{"role", "assistant"},
         {"name", "image_video_creator"},
         {"content", ""},
         {"tool_calls", Json::array({{{"type", "function"}, {"id", "c1"}, {"function", {{"name", "t"}, {"arguments", "{}"}}}}})}});
    r.feed(values(state));
    r.feed(values(state));
    state.push_back({{"role", "tool"}, {"name", "t"}, {"tool_call_id", "c1"}, {"content", "ok é"}});
    state.push_back({{"role", "assistant"}, {"name", "image_video_creator"}, {"content", "done"}});
    r.feed(values(state));
    r.feed(values(state));

    ASSERT_EQ(r.rows.size(), 3u);
    EXPECT_EQ(r.rows[0].first, "assistant");
    EXPECT_EQ(r.rows[1].first, "tool");
    EXPECT_EQ(r.rows[2].first, "assistant");
    // Non-ASCII is stored as \u escapes.
    EXPECT_NE(r.rows[1].second.find("ok \\u00e9"), std::string::npos) << r.rows[1].second;
    EXPECT_EQ(Json::parse(r.rows[2].second), state.back());
    const auto all = r.of_type("all_messages");
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all.back()["messages"].size(), 9u);
}

TEST(StreamProcessor, TextPiecesAndToolCallChunksBecomeTheirEvents) {
    Recorder r;
    r.feed(text_piece("Hel"));
    r.feed(text_piece("lo"));
    r.feed(chunk("c1", "write_plan", "{\"st"));  // the argument text of the first chunk is not sent
    r.feed(chunk(std::nullopt, std::nullopt, "eps\":"));
    r.feed(chunk(std::nullopt, std::nullopt, "[]}"));
    const std::vector<Json> expected = {
        {{"type", "delta"}, {"text", "Hel"}},
        {{"type", "delta"}, {"text", "lo"}},
        {{"type", "tool_call"}, {"id", "c1"}, {"name", "write_plan"}, {"arguments", "{}"}},
        {{"type", "tool_call_arguments"}, {"id", "c1"}, {"text", "eps\":"}},
        {{"type", "tool_call_arguments"}, {"id", "c1"}, {"text", "[]}"}},
    };
    EXPECT_EQ(r.events, expected);
}

TEST(StreamProcessor, ConfirmationToolsGetNoCallEventButTheirArguments) {
    Recorder r;
    r.feed(chunk("v1", "generate_video_by_veo3_fast_marlo", ""));
    r.feed(chunk(std::nullopt, std::nullopt, "{}"));
    const std::vector<Json> expected = {{{"type", "tool_call_arguments"}, {"id", "v1"}, {"text", "{}"}}};
    EXPECT_EQ(r.events, expected);
}

TEST(StreamProcessor, OrphanChunkIsDroppedAndToolResultsAreForwarded) {
    Recorder r;
    r.feed(chunk(std::nullopt, std::nullopt, "lost"));
    StreamItem result;
    result.piece.kind = agents::MessagePiece::Kind::tool_result;
    result.piece.tool_call_id = "c9";
    result.piece.message = Json{{"role", "tool"}, {"name", "t"}, {"tool_call_id", "c9"}, {"content", "ok"}};
    r.feed(result);
    r.feed(text_piece("after"));
    ASSERT_EQ(r.events.size(), 2u);
    EXPECT_EQ(r.events[0], (Json{{"type", "tool_call_result"}, {"id", "c9"}, {"message", result.piece.message}}));
    EXPECT_EQ(r.events[1]["text"], "after");
}

TEST(StreamProcessor, AStoreFailureEndsTheRun) {
    testing::LoopRunner loop;
    StreamProcessor p(
        "s1",
        [](std::string, std::string, std::string) -> boost::asio::awaitable<void> {
            throw std::runtime_error("disk full");
            co_return;
        },
        [](std::string, Json) -> boost::asio::awaitable<void> { co_return; });
    p.begin(0);
    EXPECT_THROW(loop.run(p.handle_item(values(Json::array({{{"role", "assistant"}, {"content", "x"}}})))), std::runtime_error);
}

}  // namespace
}  // namespace vellorin::services
