#include "platform/agents/messages.h"

#include <gtest/gtest.h>

#include <set>

namespace vellorin::agents {
namespace {

TEST(AgentMessages, AssistantMessageKeyOrderAndEmptyArguments) {
    EXPECT_EQ(assistant_message("planner", "hi", {}).dump(), R"({"role":"assistant","name":"planner","content":"hi"})");
    EXPECT_EQ(assistant_message("", "", {{"call_1", "write_plan", ""}, {"call_2", "draw", R"({"n":1})"}}).dump(),
              R"({"role":"assistant","content":"","tool_calls":[)"
              R"({"type":"function","id":"call_1","function":{"name":"write_plan","arguments":"{}"}},)"
              R"({"type":"function","id":"call_2","function":{"name":"draw","arguments":"{\"n\":1}"}}]})");
    EXPECT_EQ(tool_message("draw", "call_2", "done").dump(), R"({"role":"tool","name":"draw","tool_call_id":"call_2","content":"done"})");
}

TEST(AgentMessages, ToolCallsOfReadsBackWhatWasBuiltAndRefusesMalformedLists) {
    const std::vector<ToolCall> calls = {{"call_1", "write_plan", "{}"}, {"call_2", "draw", R"({"n":1})"}};
    EXPECT_EQ(tool_calls_of(assistant_message("a", "", calls)), calls);
    struct Case {
        const char* why;
        const char* message;
        std::vector<ToolCall> want;
    };
    const Case cases[] = {
        {"no calls", R"({"role":"assistant","content":"x"})", {}},
        {"not a list", R"({"role":"assistant","tool_calls":{}})", {}},
        {"entry without function", R"({"tool_calls":[{"id":"a"}]})", {}},
        {"arguments as an object",
         R"({"tool_calls":[{"id":"a","function":{"name":"n","arguments":{"k":1}}}]})",
         {{"a", "n", R"({"k":1})"}}},
        {"arguments null", R"({"tool_calls":[{"id":"a","function":{"name":"n","arguments":null}}]})", {{"a", "n", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(tool_calls_of(Json::parse(c.message)), c.want);
    }
}

TEST(AgentMessages, MadeToolCallIdsAreDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const auto id = new_tool_call_id();
        EXPECT_TRUE(id.starts_with("call_"));
        EXPECT_TRUE(seen.insert(id).second) << id;
    }
}

}  // namespace
}  // namespace vellorin::agents
