#include "platform/agents/stream_decoder.h"

#include "platform/agents/chat_model.h"

#include <gtest/gtest.h>

namespace vellorin::agents {
namespace {

using Chunks = std::vector<ToolCallChunk>;
using Calls = std::vector<ToolCall>;

// What a turn's pieces said, flattened for comparison.
struct Seen {
    std::vector<std::string> contents;
    Chunks chunks;
    Calls named;
};

void _collect(Seen& seen, const std::vector<MessagePiece>& pieces) {
    for (const auto& p : pieces) {
        seen.contents.push_back(p.content);
        seen.chunks.insert(seen.chunks.end(), p.tool_call_chunks.begin(), p.tool_call_chunks.end());
        seen.named.insert(seen.named.end(), p.tool_calls.begin(), p.tool_calls.end());
    }
}

std::string _delta(const std::string& delta) {
    return R"({"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":)" + delta + "}]}";
}

struct OpenAiCase {
    const char* why;
    std::vector<std::string> events;
    std::vector<std::string> contents;  // non-empty pieces' contents, in order
    Chunks chunks;
    Calls named;
    const char* message;
};

const OpenAiCase OPENAI_CASES[] = {
    {"text in pieces; role-only and null content skipped",
     {_delta(R"({"role":"assistant","content":""})"), _delta(R"({"content":"Hel"})"), _delta(R"({"content":null})"),
      _delta(R"({"content":"lo"})"), R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})", "[DONE]"},
     {"Hel", "lo"},
     {},
     {},
     R"({"role":"assistant","content":"Hello"})"},
    {"tool call split across chunks",
     {_delta(R"({"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"write_plan","arguments":""}}]})"),
      _delta(R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"ste"}}]})"),
      _delta(R"({"tool_calls":[{"index":0,"function":{"arguments":"ps\":[]}"}}]})"), "[DONE]"},
     {"", "", ""},
     {{"call_1", "write_plan", "", 0}, {std::nullopt, std::nullopt, "{\"ste", 0}, {std::nullopt, std::nullopt, "ps\":[]}", 0}},
     {{"call_1", "write_plan", ""}},
     R"({"role":"assistant","content":"","tool_calls":[{"type":"function","id":"call_1","function":{"name":"write_plan","arguments":"{\"steps\":[]}"}}]})"},
    {"two interleaved parallel calls",
     {_delta(R"({"tool_calls":[{"index":0,"id":"a","function":{"name":"draw","arguments":"{\"n\""}}]})"),
      _delta(R"({"tool_calls":[{"index":1,"id":"b","function":{"name":"edit","arguments":"{\"m\""}}]})"),
      _delta(R"({"tool_calls":[{"index":0,"function":{"arguments":":1}"}},{"index":1,"function":{"arguments":":2}"}}]})"), "[DONE]"},
     {"", "", ""},
     {{"a", "draw", "{\"n\"", 0},
      {"b", "edit", "{\"m\"", 1},
      {std::nullopt, std::nullopt, ":1}", 0},
      {std::nullopt, std::nullopt, ":2}", 1}},
     {{"a", "draw", "{\"n\""}, {"b", "edit", "{\"m\""}},
     R"({"role":"assistant","content":"","tool_calls":[{"type":"function","id":"a","function":{"name":"draw","arguments":"{\"n\":1}"}},)"
     R"({"type":"function","id":"b","function":{"name":"edit","arguments":"{\"m\":2}"}}]})"},
    {"repeated id and name, null arguments first; first non-empty kept",
     {_delta(R"({"tool_calls":[{"index":0,"id":"","function":{"name":"","arguments":null}}]})"),
      _delta(R"({"tool_calls":[{"index":0,"id":"x1","function":{"name":"draw","arguments":"{}"}}]})"),
      _delta(R"({"tool_calls":[{"index":0,"id":"x2","function":{"name":"other","arguments":""}}]})")},
     {"", "", ""},
     {{std::nullopt, std::nullopt, "", 0}, {"x1", "draw", "{}", 0}, {"x2", "other", "", 0}},
     {{"x1", "draw", "{}"}, {"x2", "other", ""}},
     R"({"role":"assistant","content":"","tool_calls":[{"type":"function","id":"x1","function":{"name":"draw","arguments":"{}"}}]})"},
    {"whole arguments in one piece, text before",
     {_delta(R"({"content":"Drawing."})"),
      _delta(R"({"tool_calls":[{"index":0,"id":"c1","function":{"name":"draw","arguments":"{\"n\":1}"}}]})")},
     {"Drawing.", ""},
     {{"c1", "draw", "{\"n\":1}", 0}},
     {{"c1", "draw", "{\"n\":1}"}},
     R"({"role":"assistant","content":"Drawing.","tool_calls":[{"type":"function","id":"c1","function":{"name":"draw","arguments":"{\"n\":1}"}}]})"},
    {"usage-only chunk and empty choices yield nothing",
     {_delta(R"({"content":"a"})"), R"({"id":"c","choices":[],"usage":{"prompt_tokens":3,"completion_tokens":1}})", R"({"usage":{}})",
      "[DONE]"},
     {"a"},
     {},
     {},
     R"({"role":"assistant","content":"a"})"},
};

TEST(OpenAiStreamDecoder, AssemblesTurns) {
    for (const auto& c : OPENAI_CASES) {
        SCOPED_TRACE(c.why);
        OpenAiStreamDecoder d;
        Seen seen;
        for (const auto& e : c.events) {
            _collect(seen, d.feed_event(e));
        }
        EXPECT_EQ(seen.contents, c.contents);
        EXPECT_EQ(seen.chunks, c.chunks);
        EXPECT_EQ(seen.named, c.named);
        EXPECT_EQ(d.message().dump(), Json::parse(c.message).dump());
    }
}

TEST(OpenAiStreamDecoder, DoneEndsTheTurnAndACallWithoutIdGetsOne) {
    OpenAiStreamDecoder d;
    const auto first = d.feed_event(_delta(R"({"tool_calls":[{"index":0,"function":{"name":"draw","arguments":"{\"n\""}}]})"));
    const auto second = d.feed_event(_delta(R"({"tool_calls":[{"index":0,"function":{"arguments":":1}"}}]})"));
    EXPECT_FALSE(d.done());
    d.feed_event(" [DONE] ");
    EXPECT_TRUE(d.done());
    const auto calls = d.tool_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].id.starts_with("call_"));
    EXPECT_EQ(calls[0].arguments, R"({"n":1})");
    EXPECT_EQ(d.tool_calls(), calls);  // the made id stays the same
    // The announcing piece already carries it, so what was streamed and what is stored agree.
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].tool_calls.at(0).id, calls[0].id);
    EXPECT_EQ(first[0].tool_call_chunks.at(0).id, calls[0].id);
    EXPECT_EQ(second.at(0).tool_call_chunks.at(0).id, std::nullopt);
}

TEST(OpenAiStreamDecoder, ErrorChunksAndBadJsonFailTheTurn) {
    struct Case {
        const char* data;
        int status;  // -1: not a status error
        const char* text;
    };
    const Case cases[] = {
        {R"({"error":{"message":"Rate limit reached","type":"requests","code":429}})", 429,
         R"(Error code: 429 - {"error":{"message":"Rate limit reached","type":"requests","code":429}})"},
        {R"({"error":{"message":"overloaded","code":"503"}})", 503, R"(Error code: 503 - {"error":{"message":"overloaded","code":"503"}})"},
        {R"({"error":{"message":"x","code":"invalid_api_key"}})", 0,
         R"(Error code: 0 - {"error":{"message":"x","code":"invalid_api_key"}})"},
        {R"({"error":"plain"})", 0, R"(Error code: 0 - {"error":"plain"})"},
        {R"({"choices":[{"delta":)", -1, "Invalid JSON in the model stream"},
        {R"("just text")", -1, "Invalid chunk in the model stream"},
        {"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["
         "[[[[[[[[[[[[[[[[[[[["
         "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["
         "[[[[[[[[[[[[[[[[[",
         -1, "nesting is deeper than"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        OpenAiStreamDecoder d;
        try {
            d.feed_event(c.data);
            ADD_FAILURE() << "no failure";
        } catch (const ModelStatusError& e) {
            EXPECT_EQ(e.status(), c.status);
            EXPECT_EQ(std::string(e.what()), c.text);
        } catch (const ModelResponseError& e) {
            EXPECT_EQ(c.status, -1);
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
        }
    }
}

TEST(StreamDecoders, AnEndlessTurnFailsInsteadOfFillingMemory) {
    const std::string mib(1 << 20, 'x');
    OpenAiStreamDecoder text;
    EXPECT_THROW(
        {
            for (std::size_t i = 0; i <= MAX_TURN_BYTES / mib.size(); ++i) {
                text.feed_event(_delta(R"({"content":")" + mib + R"("})"));
            }
        },
        ModelResponseError);
    OpenAiStreamDecoder calls;
    EXPECT_THROW(
        {
            for (std::size_t i = 0; i <= MAX_TOOL_CALLS_PER_TURN + 1; ++i) {
                calls.feed_event(_delta(R"({"tool_calls":[{"index":)" + std::to_string(i) + R"(,"id":"c","function":{"name":"t"}}]})"));
            }
        },
        ModelResponseError);
    OllamaStreamDecoder lines;
    std::string many = R"({"message":{"role":"assistant","content":"","tool_calls":[)";
    for (std::size_t i = 0; i <= MAX_TOOL_CALLS_PER_TURN; ++i) {
        many += std::string(i ? "," : "") + R"({"function":{"name":"t","arguments":{}}})";
    }
    many += "]},\"done\":false}\n";
    EXPECT_THROW(lines.feed(many), ModelResponseError);
}

const std::string OLLAMA_STREAM =
    R"({"model":"qwen3","message":{"role":"assistant","content":"Hel"},"done":false})"
    "\n"
    R"({"model":"qwen3","message":{"role":"assistant","content":"lo"},"done":false})"
    "\r\n\n"
    R"({"model":"qwen3","message":{"role":"assistant","content":"","tool_calls":[{"function":{"name":"write_plan","arguments":{"steps":["a"]}}},{"id":"given","function":{"name":"draw","arguments":{}}}]},"done":false})"
    "\n"
    R"({"model":"qwen3","message":{"role":"assistant","content":""},"done":true,"done_reason":"stop"})";

// Network reads end anywhere, inside a line included; the last line may lack its line feed.
TEST(OllamaStreamDecoder, SameTurnWhateverTheSplit) {
    for (std::size_t cut = 0; cut <= OLLAMA_STREAM.size(); ++cut) {
        SCOPED_TRACE(cut);
        OllamaStreamDecoder d;
        Seen seen;
        _collect(seen, d.feed(std::string_view(OLLAMA_STREAM).substr(0, cut)));
        _collect(seen, d.feed(std::string_view(OLLAMA_STREAM).substr(cut)));
        EXPECT_FALSE(d.done());
        _collect(seen, d.finish());
        EXPECT_TRUE(d.done());
        EXPECT_EQ(seen.contents, (std::vector<std::string>{"Hel", "lo", ""}));
        const auto calls = d.tool_calls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[1], (ToolCall{"given", "draw", "{}"}));
        EXPECT_EQ(calls[0].name, "write_plan");
        EXPECT_EQ(calls[0].arguments, R"({"steps":["a"]})");
        // The piece announcing the calls carries them whole, as named calls and as one chunk each.
        EXPECT_EQ(seen.named, calls);
        EXPECT_EQ(seen.chunks, (Chunks{{calls[0].id, "write_plan", R"({"steps":["a"]})", 0}, {"given", "draw", "{}", 1}}));
        EXPECT_EQ(d.message()["tool_calls"][0]["id"], calls[0].id);
        EXPECT_EQ(d.message()["content"], "Hello");
    }
}

TEST(OllamaStreamDecoder, CallsWithoutIdGetDistinctIds) {
    const std::string line =
        R"({"message":{"content":"","tool_calls":[{"function":{"name":"a","arguments":{}}},{"function":{"name":"b","arguments":{}}}]}})"
        "\n";
    OllamaStreamDecoder one;
    OllamaStreamDecoder two;
    one.feed(line);
    two.feed(line);
    const auto a = one.tool_calls();
    const auto b = two.tool_calls();
    ASSERT_EQ(a.size(), 2u);
    ASSERT_EQ(b.size(), 2u);
    EXPECT_TRUE(a[0].id.starts_with("call_"));
    EXPECT_NE(a[0].id, a[1].id);
    EXPECT_NE(a[0].id, b[0].id);  // unique across turns too, so results pair with the right call
}

TEST(OllamaStreamDecoder, ErrorLinesBadJsonAndOverlongLinesFail) {
    {
        OllamaStreamDecoder d;
        EXPECT_THROW(d.feed("{\"message\":{\"content\":\"a\"}}\n{\"error\":\"model 'x' not found\"}\n"), ModelStatusError);
    }
    {
        OllamaStreamDecoder d;
        EXPECT_THROW(d.feed("{\"message\":\n"), ModelResponseError);
    }
    {
        OllamaStreamDecoder d;
        d.feed("{\"error\":\"cut off");
        EXPECT_THROW(d.finish(), ModelResponseError);
    }
    {
        OllamaStreamDecoder d;
        const std::string big(MAX_STREAM_LINE_BYTES / 2 + 1, ' ');
        d.feed(big);
        EXPECT_THROW(d.feed(big), ModelResponseError);
    }
}

}  // namespace
}  // namespace vellorin::agents
