#include "services/websocket_service.h"

#include "services/websocket_state.h"
#include "support/loop_runner.h"

#include <gtest/gtest.h>

namespace vellorin::services {
namespace {

using Json = nlohmann::ordered_json;

struct Emission {
    std::vector<std::string> sids;  // empty for emit_all
    std::string event;
    Json data;
};

class RecordingEmitter : public SocketEmitter {
public:
    void emit_to(const std::vector<std::string>& sids, std::string_view event, const Json& data) override {
        sent.push_back({sids, std::string(event), data});
    }
    void emit_all(std::string_view event, const Json& data) override { sent.push_back({{}, std::string(event), data}); }
    std::vector<Emission> sent;
};

class WebsocketServiceTest : public ::testing::Test {
protected:
    RecordingEmitter emitter;
    WebsocketState state{emitter};
    double now = 1'700'000'000.0;
    WebsocketService service{state, [this] { return now; }};
    testing::LoopRunner loop;

    void run(boost::asio::awaitable<void> work) { loop.run_until_idle(std::move(work)); }
    void send(const std::string& session_id, Json event) { run(service.send_to_websocket(session_id, std::move(event))); }
};

TEST_F(WebsocketServiceTest, PayloadKeysInOrderAndEventKeysReplace) {
    state.add_connection("a", Json::object());
    state.add_connection("b", Json{{"token", "x"}});
    run(service.broadcast_session_update("s1", "c1", Json{{"type", "delta"}, {"text", "hi"}}));
    run(service.send_to_websocket("s1",
                                  Json{{"type", "tool_call_progress"}, {"tool_call_id", "t"}, {"session_id", "s-own"}, {"update", ""}}));
    ASSERT_EQ(emitter.sent.size(), 2u);
    EXPECT_EQ(emitter.sent[0].sids, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(emitter.sent[0].event, "session_update");
    EXPECT_EQ(emitter.sent[0].data.dump(), R"({"canvas_id":"c1","session_id":"s1","type":"delta","text":"hi"})");
    // session_id appears once, in its first position, with the event's value.
    EXPECT_EQ(emitter.sent[1].data.dump(),
              R"({"canvas_id":null,"session_id":"s-own","type":"tool_call_progress","tool_call_id":"t","update":""})");
}

TEST_F(WebsocketServiceTest, OnlyTerminalTypesAreRememberedEvenWithNobodyConnected) {
    for (const char* type : {"delta", "done", "tool_call", "error", "ostrel_render_result", "all_messages"}) {
        send("s", Json{{"type", type}});
    }
    EXPECT_TRUE(emitter.sent.empty());  // nobody to send to
    std::vector<std::string> types;
    for (auto& p : service.get_recent_session_events()) {
        types.push_back(p["type"]);
    }
    EXPECT_EQ(types, (std::vector<std::string>{"done", "error", "ostrel_render_result"}));
}

TEST_F(WebsocketServiceTest, KeepsTheLastFiftyOldestFirst) {
    for (int i = 0; i < 60; ++i) {
        send("s" + std::to_string(i), Json{{"type", "done"}});
    }
    auto events = service.get_recent_session_events();
    ASSERT_EQ(events.size(), 50u);
    EXPECT_EQ(events.front()["session_id"], "s10");
    EXPECT_EQ(events.back()["session_id"], "s59");
}

TEST_F(WebsocketServiceTest, AgeLimitKeepsExactlySixHundredSecondsAndPrunes) {
    send("old", Json{{"type", "done"}});
    now += 1.0;
    send("young", Json{{"type", "error"}, {"error", "x"}});
    now += 599.0;  // "old" is now exactly 600 s old
    auto events = service.get_recent_session_events();
    ASSERT_EQ(events.size(), 2u);
    now += 0.5;
    events = service.get_recent_session_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["session_id"], "young");
    // The read pruned "old" for good: going back in time does not bring it back.
    now -= 100.0;
    EXPECT_EQ(service.get_recent_session_events().size(), 1u);
}

TEST_F(WebsocketServiceTest, BadEventIsLoggedNotThrownAndInitDoneGoesToAll) {
    state.add_connection("a", Json::object());
    EXPECT_NO_THROW(send("s", Json::array({1, 2})));
    EXPECT_TRUE(emitter.sent.empty());
    run(service.broadcast_init_done());
    ASSERT_EQ(emitter.sent.size(), 1u);
    EXPECT_TRUE(emitter.sent[0].sids.empty());
    EXPECT_EQ(emitter.sent[0].event, "init_done");
    EXPECT_EQ(emitter.sent[0].data, (Json{{"type", "init_done"}}));
}

}  // namespace
}  // namespace vellorin::services
