#include "platform/agents/chat_model.h"

#include "fakes/fake_model_server.h"
#include "platform/loop/loop.h"
#include "services/provider_errors.h"
#include "support/loop_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>

namespace vellorin::agents {
namespace {

using fakes::FakeModelServer;
using fakes::FakeReply;
using fakes::Millis;
using Loop = testing::LoopRunner;

const Json MESSAGES = Json::parse(R"([
  {"role":"system","content":"You are a planner."},
  {"role":"user","content":[{"type":"text","text":"draw a cat"},{"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}}]},
  {"role":"assistant","name":"planner","content":"","tool_calls":[{"type":"function","id":"call_1","function":{"name":"write_plan","arguments":"{\"steps\":[]}"}}]},
  {"role":"tool","name":"write_plan","tool_call_id":"call_1","content":"ok"}
])");

const std::vector<ToolSpec> TOOLS = {
    {"write_plan", "Write a plan", Json::parse(R"({"type":"object","properties":{"steps":{"type":"array"}},"required":["steps"]})")}};

struct Turn {
    std::vector<MessagePiece> pieces;
    Json message;
};

Turn _stream(Loop& loop, ChatModel& model, const Json& messages, const std::vector<ToolSpec>& tools) {
    Turn t;
    const PieceSink sink = [&t](MessagePiece p) -> boost::asio::awaitable<void> {
        t.pieces.push_back(std::move(p));
        co_return;
    };
    t.message = loop.run(model.stream_turn(messages, tools, sink));
    return t;
}

std::unique_ptr<ChatModel> _openai(const FakeModelServer& fake, std::string key) {
    return make_openai_chat_model({.model = "gpt-test", .api_key = std::move(key), .base_url = fake.base_url() + "//"});
}

TEST(OpenAiChatModel, StreamsATurnWithTheExactRequest) {
    Loop loop;
    FakeModelServer fake(FakeModelServer::Flavor::openai, {"gpt-test"});
    fake.on("POST", "/v1/chat/completions",
            FakeModelServer::openai_tool_stream("gpt-test", {"Plan", "ning."}, {{"call_9", "write_plan", {"{\"ste", "ps\":[]}"}}}));
    auto model = _openai(fake, "sk-test-secret-key");
    const Turn t = _stream(loop, *model, MESSAGES, TOOLS);

    const auto seen = fake.requests_to("/v1/chat/completions");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("authorization"), "Bearer sk-test-secret-key");
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    const Json want = {{"model", "gpt-test"},
                       {"messages", MESSAGES},
                       {"stream", true},
                       {"temperature", 0.0},
                       {"tools", Json::parse(R"([{"type":"function","function":{"name":"write_plan","description":"Write a plan",
                         "parameters":{"type":"object","properties":{"steps":{"type":"array"}},"required":["steps"]}}}])")}};
    EXPECT_EQ(seen[0].body, want.dump());

    ASSERT_EQ(t.pieces.size(), 5u);
    EXPECT_EQ(t.pieces[0].content, "Plan");
    EXPECT_EQ(t.pieces[1].content, "ning.");
    EXPECT_EQ(t.pieces[2].tool_calls, (std::vector<ToolCall>{{"call_9", "write_plan", ""}}));
    EXPECT_EQ(t.pieces[3].tool_call_chunks, (std::vector<ToolCallChunk>{{std::nullopt, std::nullopt, "{\"ste", 0}}));
    EXPECT_EQ(t.message.dump(), assistant_message("", "Planning.", {{"call_9", "write_plan", "{\"steps\":[]}"}}).dump());
}

TEST(OpenAiChatModel, BlankKeySendsNoAuthorizationAndNoToolsKey) {
    Loop loop;
    FakeModelServer fake(FakeModelServer::Flavor::openai, {"gpt-test"});
    auto model = _openai(fake, "  ");
    model->set_temperature(0.7);
    const Json messages = Json::array({{{"role", "user"}, {"content", "ping"}}});
    const Turn t = _stream(loop, *model, messages, {});
    EXPECT_EQ(t.message["content"], "pong");
    const auto seen = fake.requests_to("/v1/chat/completions");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].header("authorization").has_value());
    EXPECT_EQ(seen[0].body, R"({"model":"gpt-test","messages":[{"role":"user","content":"ping"}],"stream":true,"temperature":0.7})");

    EXPECT_EQ(loop.run(model->invoke(messages)), "pong");
    EXPECT_EQ(fake.requests_to("/v1/chat/completions")[1].body,
              R"({"model":"gpt-test","messages":[{"role":"user","content":"ping"}],"stream":false,"temperature":0.7})");
}

// The error classification reads only the failure's text, so the text decides the code the user sees.
TEST(OpenAiChatModel, FailuresCarryTextsTheClassificationReads) {
    struct Case {
        const char* why;
        FakeReply reply;
        bool refused;
        const char* kind;
        const char* code;
    };
    FakeReply hang;
    hang.hang = true;
    FakeReply dropped = FakeModelServer::openai_tool_stream("gpt-test", {"a", "b"}, {});
    dropped.pieces.resize(2);
    dropped.drop = true;
    const Case cases[] = {
        {"401", FakeReply::json(401, {{"error", {{"message", "Incorrect key"}, {"type", "invalid_request_error"}, {"code", nullptr}}}}),
         false, "ModelStatusError", "invalid_api_key"},
        {"500 with a JSON body", FakeReply::json(500, {{"error", {{"message", "The server had an error"}, {"type", "server_error"}}}}),
         false, "ModelStatusError", "provider_runtime_error"},
        {"error inside the stream", FakeReply::sse({Json{{"error", {{"message", "Rate limit reached"}, {"code", 429}}}}}), false,
         "ModelStatusError", "rate_limit_exceeded"},
        {"refused connection", FakeReply{}, true, "ModelConnectionError", "provider_unreachable"},
        {"no answer in time", hang, false, "ModelTimeoutError", "provider_timeout"},
        {"connection lost mid-stream", dropped, false, "ModelConnectionError", "provider_runtime_error"},
        {"an error as JSON with status 200",
         FakeReply::json(200, {{"error", {{"message", "Incorrect API key provided"}, {"code", "invalid_api_key"}}}}), false,
         "ModelStatusError", "invalid_api_key"},
        {"an empty stream", FakeReply::text(200, "", "text/event-stream"), false, "ModelResponseError", "provider_runtime_error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Loop loop;
        FakeModelServer fake(FakeModelServer::Flavor::openai, {"gpt-test"});
        fake.on("POST", "/v1/chat/completions", c.reply);
        OpenAiChatSettings s{.model = "gpt-test", .api_key = "sk-x", .base_url = fake.base_url(), .timeout = Millis(300)};
        if (c.refused) {
            s.base_url = "http://127.0.0.1:" + std::to_string(fakes::closed_port()) + "/v1";
        }
        auto model = make_openai_chat_model(s);
        try {
            _stream(loop, *model, Json::array({{{"role", "user"}, {"content", "hi"}}}), {});
            ADD_FAILURE() << "no failure";
        } catch (const ModelError& e) {
            EXPECT_STREQ(e.kind(), c.kind) << e.what();
            EXPECT_EQ(services::classify_provider_exception(e).error_code, c.code) << e.what();
        }
    }
}

TEST(OpenAiChatModel, AServiceThatIgnoresStreamingStillAnswers) {
    Loop loop;
    FakeModelServer fake(FakeModelServer::Flavor::openai, {"gpt-test"});
    FakeReply whole = FakeModelServer::openai_completion("gpt-test", "All at once.");
    fake.on("POST", "/v1/chat/completions", whole);
    auto model = _openai(fake, "sk-x");
    const Turn t = _stream(loop, *model, Json::array({{{"role", "user"}, {"content", "hi"}}}), {});
    ASSERT_EQ(t.pieces.size(), 1u);
    EXPECT_EQ(t.pieces[0].content, "All at once.");
    EXPECT_EQ(t.message.dump(), R"({"role":"assistant","content":"All at once."})");
}

TEST(OpenAiChatModel, StatusErrorKeepsStatusAndBody) {
    Loop loop;
    FakeModelServer fake(FakeModelServer::Flavor::openai, {"gpt-test"});
    // The fake answers an unknown model with 404 and the service's error body.
    auto other = make_openai_chat_model({.model = "missing", .api_key = "k", .base_url = fake.base_url()});
    try {
        loop.run(other->invoke(Json::array({{{"role", "user"}, {"content", "hi"}}})));
        ADD_FAILURE() << "no failure";
    } catch (const ModelStatusError& e) {
        EXPECT_EQ(e.status(), 404);
        EXPECT_EQ(std::string(e.what()), "Error code: 404 - " + e.body());
        EXPECT_NE(e.body().find("does not exist"), std::string::npos);
        EXPECT_EQ(services::classify_provider_exception(e).error_code, "model_not_found");
    }
}

// Stopping a run must free its upstream connection at once, not when the model stops talking.
TEST(OpenAiChatModel, CancellingTheTurnClosesTheConnection) {
    Loop loop;
    FakeModelServer fake(FakeModelServer::Flavor::openai, {"gpt-test"});
    FakeReply slow = FakeModelServer::openai_tool_stream("gpt-test", {"first", "never"}, {});
    slow.pieces[2].delay = Millis(30'000);
    fake.on("POST", "/v1/chat/completions", slow);
    auto model = _openai(fake, "sk-x");
    const Json messages = Json::array({{{"role", "user"}, {"content", "hi"}}});
    bool got_first = false;
    const PieceSink sink = [&got_first](MessagePiece) -> boost::asio::awaitable<void> {
        got_first = true;
        co_return;
    };
    std::exception_ptr ended;
    bool finished = false;
    auto work = [](ChatModel* m, const Json* msgs, const PieceSink* s) -> boost::asio::awaitable<void> {
        co_await m->stream_turn(*msgs, {}, *s);
    };
    auto task = loop::spawn_task(loop.ioc.get_executor(), work(model.get(), &messages, &sink), "turn", [&](std::exception_ptr e) {
        ended = e;
        finished = true;
    });
    while (!got_first) {
        loop.ioc.run_one();
    }
    const auto cancelled_at = std::chrono::steady_clock::now();
    task.cancel();
    while (!finished) {
        loop.ioc.run_one();
    }
    EXPECT_TRUE(loop::is_cancellation(ended));  // passed through, not turned into a model error
    const auto gone = fake.server().wait_peer_gone(Millis(5000));
    ASSERT_TRUE(gone.has_value());
    EXPECT_LT(std::chrono::duration_cast<Millis>(*gone - cancelled_at).count(), 1000);
}

TEST(OllamaChatModel, SendsItsOwnFormAndAssemblesWholeCalls) {
    Loop loop;
    FakeModelServer fake(FakeModelServer::Flavor::ollama, {"qwen3"});
    fake.on(
        "POST", "/api/chat",
        FakeModelServer::ollama_chat_stream(
            "qwen3", {{{"content", "Sure."}},
                      {{"content", ""}, {"tool_calls", Json::parse(R"([{"function":{"name":"write_plan","arguments":{"steps":[]}}}])")}}}));
    auto model = make_ollama_chat_model({.model = "qwen3", .base_url = fake.base_url() + "/"});
    const Turn t = _stream(loop, *model, MESSAGES, TOOLS);

    const auto seen = fake.requests_to("/api/chat");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].header("authorization").has_value());
    const Json want = {{"model", "qwen3"},
                       {"messages", Json::parse(R"([
           {"role":"system","content":"You are a planner."},
           {"role":"user","content":"draw a cat"},
           {"role":"assistant","content":"","tool_calls":[{"function":{"name":"write_plan","arguments":{"steps":[]}}}]},
           {"role":"tool","content":"ok","tool_name":"write_plan"}])")},
                       {"stream", true},
                       {"tools", Json::parse(R"([{"type":"function","function":{"name":"write_plan","description":"Write a plan",
           "parameters":{"type":"object","properties":{"steps":{"type":"array"}},"required":["steps"]}}}])")}};
    EXPECT_EQ(seen[0].body, want.dump());

    ASSERT_EQ(t.pieces.size(), 2u);
    EXPECT_EQ(t.pieces[0].content, "Sure.");
    ASSERT_EQ(t.pieces[1].tool_calls.size(), 1u);
    const ToolCall call = t.pieces[1].tool_calls[0];
    EXPECT_TRUE(call.id.starts_with("call_"));
    EXPECT_EQ(t.pieces[1].tool_call_chunks, (std::vector<ToolCallChunk>{{call.id, "write_plan", R"({"steps":[]})", 0}}));
    EXPECT_EQ(t.message.dump(), assistant_message("", "Sure.", {{call.id, "write_plan", R"({"steps":[]})"}}).dump());
}

TEST(OllamaChatModel, InvokeAndFailures) {
    Loop loop;
    FakeModelServer fake(FakeModelServer::Flavor::ollama, {"qwen3"});
    auto model = make_ollama_chat_model({.model = "qwen3", .base_url = fake.base_url()});
    const Json messages = Json::array({{{"role", "user"}, {"content", "ping"}}});
    EXPECT_EQ(loop.run(model->invoke(messages)), "pong");
    EXPECT_EQ(fake.requests_to("/api/chat")[0].body, R"({"model":"qwen3","messages":[{"role":"user","content":"ping"}],"stream":false})");
    EXPECT_EQ(_stream(loop, *model, messages, {}).message["content"], "pong");

    fake.on("POST", "/api/chat", FakeReply::json(404, {{"error", "model 'qwen3' not found, try pulling it first"}}));
    try {
        loop.run(model->invoke(messages));
        ADD_FAILURE() << "no failure";
    } catch (const ModelStatusError& e) {
        EXPECT_EQ(e.status(), 404);
        EXPECT_EQ(std::string(e.what()), R"(Error code: 404 - {"error":"model 'qwen3' not found, try pulling it first"})");
    }
    FakeReply broken = FakeModelServer::ollama_chat_stream("qwen3", {{{"content", "a"}}});
    broken.pieces[1].data = "{\"error\":\"out of memory\"}\n";
    fake.on("POST", "/api/chat", broken);
    EXPECT_THROW(_stream(loop, *model, messages, {}), ModelStatusError);
}

}  // namespace
}  // namespace vellorin::agents
