#include "platform/agents/agent_group.h"

#include "platform/loop/loop.h"
#include "support/loop_runner.h"

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <exception>

namespace vellorin::agents {
namespace {

namespace asio = boost::asio;
using Loop = testing::LoopRunner;
using namespace std::chrono_literals;

// A model that plays scripted turns and records what it was asked; no network.
class ScriptedModel final : public ChatModel {
public:
    struct Request {
        Json messages;
        std::vector<std::string> tools;
    };
    std::deque<Json> turns;  // assistant messages, OpenAI form; when they run out, "done"
    std::vector<Request> requests;

    asio::awaitable<Json> stream_turn(const Json& messages, const std::vector<ToolSpec>& tools, const PieceSink& sink) override {
        Request r{messages, {}};
        for (const auto& t : tools) {
            r.tools.push_back(t.name);
        }
        requests.push_back(std::move(r));
        Json reply = turns.empty() ? assistant_message("", "done", {}) : turns.front();
        if (!turns.empty()) {
            turns.pop_front();
        }
        MessagePiece piece;
        piece.content = reply.value("content", "");
        piece.tool_calls = tool_calls_of(reply);
        co_await sink(piece);
        co_return reply;
    }
    asio::awaitable<Json> invoke(const Json&) override { co_return Json(); }
    void set_temperature(double) override {}
};

ToolPtr _tool(std::string name, Tool::Body body, Json schema = Json{{"type", "object"}, {"properties", Json::object()}}) {
    auto t = std::make_shared<Tool>();
    t->name = std::move(name);
    t->description = "test tool " + t->name;
    t->input_schema = std::move(schema);
    t->body = std::move(body);
    return t;
}

ToolPtr _echo_tool() {
    return _tool(
        "echo",
        [](Json args, ToolContext) -> asio::awaitable<ToolResult> {
            co_return ToolResult{"echo " + args.dump(), std::nullopt};
        },
        Json::parse(R"({"type":"object","properties":{"n":{"type":"integer"}},"required":["n"]})"));
}

ToolPtr _handoff(std::string destination) {
    const std::string name = "transfer_to_" + destination;
    auto t = _tool(name, [name, destination](Json, ToolContext ctx) -> asio::awaitable<ToolResult> {
        const std::string text = "<hide_in_user_ui> Successfully transferred to " + destination;
        Json messages = ctx.messages;
        messages.push_back(tool_message(name, ctx.tool_call_id, text));
        co_return ToolResult{text, Command{destination, messages}};
    });
    std::const_pointer_cast<Tool>(t)->handoff_destination = destination;
    return t;
}

struct Recorded {
    std::vector<StreamItem> items;
    ItemSink sink() {
        return [this](StreamItem item) -> asio::awaitable<void> {
            items.push_back(std::move(item));
            co_return;
        };
    }
    std::vector<Json> values() const {
        std::vector<Json> out;
        for (const auto& i : items) {
            if (i.mode == StreamItem::Mode::values) {
                out.push_back(i.data);
            }
        }
        return out;
    }
    std::vector<Json> tool_results() const {
        std::vector<Json> out;
        for (const auto& i : items) {
            if (i.mode == StreamItem::Mode::messages && i.piece.kind == MessagePiece::Kind::tool_result) {
                out.push_back(i.piece.message);
            }
        }
        return out;
    }
};

const Json USER = Json::array({{{"role", "user"}, {"content", "draw a cat"}}});
const Json RUN_CONFIG = {{"configurable", {{"canvas_id", "c1"}, {"session_id", "s1"}, {"tool_list", Json::array()}}}};

TEST(AgentGroup, PlainAnswerStreamsPiecesThenTheState) {
    Loop loop;
    ScriptedModel model;
    model.turns.push_back(assistant_message("", "A cat.", {}));
    AgentGroup group({{"creator", &model, {_echo_tool()}, "You create."}}, "creator");
    Recorded rec;
    loop.run(group.stream(USER, RUN_CONFIG, rec.sink()));

    ASSERT_EQ(model.requests.size(), 1u);
    EXPECT_EQ(model.requests[0].messages.dump(), R"([{"role":"system","content":"You create."},{"role":"user","content":"draw a cat"}])");
    EXPECT_EQ(model.requests[0].tools, std::vector<std::string>{"echo"});
    ASSERT_EQ(rec.items.size(), 2u);
    EXPECT_EQ(rec.items[0].mode, StreamItem::Mode::messages);
    EXPECT_EQ(rec.items[0].piece.agent, "creator");
    EXPECT_EQ(rec.items[0].piece.content, "A cat.");
    EXPECT_EQ(
        rec.items[1].data.dump(),
        R"({"messages":[{"role":"user","content":"draw a cat"},{"role":"assistant","name":"creator","content":"A cat."}],"active_agent":"creator"})");
}

TEST(AgentGroup, HandoffSwitchesTheAgentAndReplacesTheMessages) {
    Loop loop;
    ScriptedModel planner_model;
    ScriptedModel creator_model;
    planner_model.turns.push_back(assistant_message("", "Plan made.", {{"h1", "transfer_to_creator", ""}}));
    creator_model.turns.push_back(assistant_message("", "Drawn.", {}));
    AgentGroup group(
        {{"creator", &creator_model, {_echo_tool()}, "You create."}, {"planner", &planner_model, {_handoff("creator")}, "You plan."}},
        "planner");
    Recorded rec;
    loop.run(group.stream(USER, RUN_CONFIG, rec.sink()));

    const Json handoff_msg = tool_message("transfer_to_creator", "h1", "<hide_in_user_ui> Successfully transferred to creator");
    ASSERT_EQ(rec.tool_results().size(), 1u);
    EXPECT_EQ(rec.tool_results()[0], handoff_msg);
    ASSERT_EQ(creator_model.requests.size(), 1u);
    const Json& sent = creator_model.requests[0].messages;
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0]["content"], "You create.");
    EXPECT_EQ(sent[2]["name"], "planner");
    EXPECT_EQ(sent[3], handoff_msg);
    const auto values = rec.values();
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[0]["active_agent"], "planner");
    EXPECT_EQ(values[1]["active_agent"], "creator");
    EXPECT_EQ(values[1]["messages"].size(), 3u);  // user, planner's call, the handoff result: no duplicate
    EXPECT_EQ(values[2]["messages"].back(), (Json{{"role", "assistant"}, {"name", "creator"}, {"content", "Drawn."}}));
}

TEST(AgentGroup, ToolCallsOfATurnRunAtOnceAndAnswerInCallOrder) {
    Loop loop;
    std::vector<std::string> log;
    const auto timed = [&log](std::string name, std::chrono::milliseconds wait) {
        return _tool(name, [&log, name, wait](Json, ToolContext ctx) -> asio::awaitable<ToolResult> {
            log.push_back("start " + name);
            // Only handoffs get the shared state; a copy per call would multiply large states.
            EXPECT_TRUE(ctx.messages.is_array() && ctx.messages.empty());
            co_await loop::sleep_for(wait);
            log.push_back("end " + name);
            co_return ToolResult{
                name + " for " + ctx.tool_call_id + " in " + ctx.run_config["configurable"]["canvas_id"].get<std::string>(), std::nullopt};
        });
    };
    ScriptedModel model;
    model.turns.push_back(assistant_message("", "", {{"c1", "slow", ""}, {"c2", "fast", ""}}));
    AgentGroup group({{"creator", &model, {timed("slow", 200ms), timed("fast", 1ms)}, ""}}, "creator");
    Recorded rec;
    loop.run(group.stream(USER, RUN_CONFIG, rec.sink()));

    // Both started before either ended, and the quick one ended first.
    EXPECT_EQ(log, (std::vector<std::string>{"start slow", "start fast", "end fast", "end slow"}));
    const auto results = rec.tool_results();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0], tool_message("slow", "c1", "slow for c1 in c1"));
    EXPECT_EQ(results[1], tool_message("fast", "c2", "fast for c2 in c1"));
    const Json& next = model.requests.at(1).messages;
    ASSERT_EQ(next.size(), 4u);
    EXPECT_EQ(next[2]["tool_call_id"], "c1");
    EXPECT_EQ(next[3]["tool_call_id"], "c2");
}

TEST(AgentGroup, FailedCallsBecomeResultsTheNextTurnSees) {
    Loop loop;
    ScriptedModel model;
    model.turns.push_back(assistant_message("", "",
                                            {{"a", "nope", "{}"},
                                             {"b", "echo", "{\"n\":"},
                                             {"c", "echo", "{\"n\":\"x\"}"},
                                             {"d", "boom", ""},
                                             {"e", "lost", ""},
                                             {"f", "echo", "{\"n\":2}"}}));
    const auto boom = _tool("boom", [](Json, ToolContext) -> asio::awaitable<ToolResult> {
        throw std::runtime_error("provider said no");
        co_return ToolResult{};
    });
    const auto lost = _tool("lost", [](Json, ToolContext ctx) -> asio::awaitable<ToolResult> {
        co_return ToolResult{"moved", Command{"nobody", ctx.messages}};
    });
    AgentGroup group({{"creator", &model, {_echo_tool(), boom, lost}, ""}}, "creator");
    Recorded rec;
    loop.run(group.stream(USER, RUN_CONFIG, rec.sink()));

    const std::vector<std::string> want = {
        "Error: nope is not a valid tool, try one of [echo, boom, lost].",
        tool_error_text("the arguments of echo are not valid JSON"),
        tool_error_text("n: expected integer, got string"),
        tool_error_text("provider said no"),
        "Error: nobody is not a valid agent, try one of [creator].",
        "echo {\"n\":2}",
    };
    ASSERT_EQ(model.requests.size(), 2u);
    const Json& next = model.requests[1].messages;
    ASSERT_EQ(next.size(), 2u + want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(next[2 + i]["role"], "tool");
        EXPECT_EQ(next[2 + i]["content"], want[i]);
    }
}

TEST(AgentGroup, StepLimitEndsARunawayLoop) {
    Loop loop;
    ScriptedModel model;
    for (int i = 0; i < MAX_MODEL_CALLS_PER_RUN + 5; ++i) {
        model.turns.push_back(assistant_message("", "", {{"c" + std::to_string(i), "echo", "{\"n\":1}"}}));
    }
    AgentGroup group({{"creator", &model, {_echo_tool()}, ""}}, "creator");
    Recorded rec;
    try {
        loop.run(group.stream(USER, RUN_CONFIG, rec.sink()));
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Agent run stopped: 50 model calls without a final answer (step limit)");
    }
    EXPECT_EQ(model.requests.size(), static_cast<std::size_t>(MAX_MODEL_CALLS_PER_RUN));
}

TEST(AgentGroup, AFailingSinkEndsTheRun) {
    Loop loop;
    ScriptedModel model;
    model.turns.push_back(assistant_message("", "", {{"c1", "echo", "{\"n\":1}"}}));
    AgentGroup group({{"creator", &model, {_echo_tool()}, ""}}, "creator");
    const ItemSink failing = [](StreamItem item) -> asio::awaitable<void> {
        if (item.mode == StreamItem::Mode::values) {
            throw std::runtime_error("database is locked");
        }
        co_return;
    };
    EXPECT_THROW(loop.run(group.stream(USER, RUN_CONFIG, failing)), std::runtime_error);
    EXPECT_EQ(model.requests.size(), 1u);
}

TEST(AgentGroup, CancellingTheRunCancelsAToolInProgress) {
    Loop loop;
    bool started = false;
    bool tool_cancelled = false;
    const auto waiting = _tool("wait", [&](Json, ToolContext) -> asio::awaitable<ToolResult> {
        started = true;
        try {
            co_await loop::sleep_for(1h);
        } catch (const boost::system::system_error&) {
            tool_cancelled = true;
            throw;
        }
        co_return ToolResult{"woke", std::nullopt};
    });
    ScriptedModel model;
    model.turns.push_back(assistant_message("", "", {{"c1", "wait", ""}, {"c2", "wait", ""}}));
    AgentGroup group({{"creator", &model, {waiting}, ""}}, "creator");
    Recorded rec;
    std::exception_ptr ended;
    bool finished = false;
    const ItemSink sink = rec.sink();  // the run holds it by reference
    auto task = loop::spawn_task(loop.ioc.get_executor(), group.stream(USER, RUN_CONFIG, sink), "run", [&](std::exception_ptr e) {
        ended = e;
        finished = true;
    });
    while (!started) {
        loop.ioc.run_one();
    }
    task.cancel();
    while (!finished) {
        loop.ioc.run_one();
    }
    EXPECT_TRUE(tool_cancelled);
    EXPECT_TRUE(loop::is_cancellation(ended));
    EXPECT_TRUE(rec.tool_results().empty());
    EXPECT_EQ(model.requests.size(), 1u);
}

}  // namespace
}  // namespace vellorin::agents
