#include "services/agents/agent_manager.h"
#include "services/agents/agent_service.h"
#include "services/agents/configs/image_vide_creator_config.h"
#include "services/agents/configs/planner_config.h"
#include "services/config_service.h"
#include "support/loop_runner.h"
#include "support/temp_dir.h"
#include "tools/write_plan.h"

#include <gtest/gtest.h>

namespace vellorin::services {
namespace {

using Json = nlohmann::ordered_json;

Json call(const std::string& id) { return {{"type", "function"}, {"id", id}, {"function", {{"name", "t"}, {"arguments", "{}"}}}}; }
Json assistant(Json calls, Json content = "") {
    return {{"role", "assistant"}, {"name", "image_video_creator"}, {"content", std::move(content)}, {"tool_calls", std::move(calls)}};
}
Json result(const std::string& id) { return {{"role", "tool"}, {"tool_call_id", id}, {"content", "ok"}}; }

TEST(HistoryRepair, KeepsOnlyAnsweredCalls) {
    const Json user = {{"role", "user"}, {"content", "hi"}};
    struct Case {
        const char* name;
        Json in;
        Json out;
    };
    const std::vector<Case> cases = {
        {"empty", Json::array(), Json::array()},
        {"one of two answered", Json::array({user, assistant(Json::array({call("a"), call("b")})), result("a")}),
         Json::array({user, assistant(Json::array({call("a")})), result("a")})},
        {"none answered, no content: dropped", Json::array({user, assistant(Json::array({call("a")}))}), Json::array({user})},
        {"none answered, content kept without calls", Json::array({user, assistant(Json::array({call("a")}), "thinking")}),
         Json::array({user, {{"role", "assistant"}, {"name", "image_video_creator"}, {"content", "thinking"}}})},
        {"a call without id goes silently", Json::array({assistant(Json::array({{{"type", "function"}}, call("a")})), result("a")}),
         Json::array({assistant(Json::array({call("a")})), result("a")})},
        {"a result without its call stays", Json::array({user, result("x")}), Json::array({user, result("x")})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_fix_chat_history(c.in), c.out) << c.name;
    }
}

TEST(AgentTeam, HandoffToolNames) {
    EXPECT_EQ(handoff_tool_name("image_video_creator"), "transfer_to_image_video_creator");
    EXPECT_EQ(handoff_tool_name("Image Maker-2"), "transfer_to_image_maker_2");
    EXPECT_EQ(create_handoff_tool("planner", std::string("go"))->name, "go");
}

TEST(AgentTeam, HandoffCommandMovesControlWithAHiddenToolMessage) {
    auto tool = create_handoff_tool("image_video_creator");
    ASSERT_EQ(tool->handoff_destination, "image_video_creator");
    const Json before = Json::array({{{"role", "user"}, {"content", "draw"}}});
    auto r = testing::run_sync(tool->body(Json::object(), agents::ToolContext{Json::object(), "call_7", before}));
    ASSERT_TRUE(r.command);
    EXPECT_EQ(r.command->goto_agent, "image_video_creator");
    ASSERT_EQ(r.command->messages.size(), 2u);
    EXPECT_EQ(r.command->messages[1], (Json{{"role", "tool"},
                                            {"name", "transfer_to_image_video_creator"},
                                            {"tool_call_id", "call_7"},
                                            {"content", "<hide_in_user_ui> Successfully transferred to image_video_creator"}}));
}

TEST(AgentTeam, LastActiveAgentIsTheLatestNamedAssistant) {
    const std::vector<std::string> names = {"image_video_creator", "planner"};
    const Json planner = {{"role", "assistant"}, {"name", "planner"}, {"content", "plan"}};
    const Json unnamed = {{"role", "assistant"}, {"content", "x"}};
    const Json other = {{"role", "assistant"}, {"name", "someone"}, {"content", "x"}};
    const Json user = {{"role", "user"}, {"content", "hi"}};
    EXPECT_EQ(AgentManager::get_last_active_agent(Json::array({user}), names), std::nullopt);
    EXPECT_EQ(AgentManager::get_last_active_agent(Json::array({user, planner, user, unnamed, other}), names), "planner");
    EXPECT_EQ(AgentManager::get_last_active_agent(Json::array({planner, assistant(Json::array())}), names), "image_video_creator");
}

// The team is only built here, never run.
struct UnusedModel : agents::ChatModel {
    boost::asio::awaitable<Json> stream_turn(const Json&, const std::vector<agents::ToolSpec>&, const agents::PieceSink&) override {
        co_return Json();
    }
    boost::asio::awaitable<Json> invoke(const Json&) override { co_return Json(); }
    void set_temperature(double) override {}
};

class AgentTeamTools : public ::testing::Test {
protected:
    testing::TempDir dir;
    boost::asio::thread_pool pool{1};
    ConfigService config{dir / "config.toml", pool, "https://grsai.test/v1"};
    ToolService tools{config, tools::make_write_plan_tool()};
    UnusedModel model;

    static std::vector<std::string> names(const agents::Agent& a) {
        std::vector<std::string> out;
        for (const auto& t : a.tools) {
            out.push_back(t->name);
        }
        return out;
    }
};

TEST_F(AgentTeamTools, CreatorGetsRegisteredRequestToolsAndPlannerItsTwo) {
    AgentManager manager(tools);
    const Json list = Json::array({{{"id", "write_plan"}, {"provider", "system"}}, {{"id", "not_registered"}, {"provider", "grsai"}}});
    auto team = manager.create_agents(model, list, std::nullopt);
    ASSERT_EQ(team.size(), 2u);
    EXPECT_EQ(team[0].name, "image_video_creator");
    EXPECT_EQ(names(team[0]), std::vector<std::string>{"write_plan"});
    EXPECT_EQ(team[0].system_prompt, image_video_creator_prompt());
    EXPECT_EQ(team[1].name, "planner");
    EXPECT_EQ(names(team[1]), (std::vector<std::string>{"write_plan", "transfer_to_image_video_creator"}));
    EXPECT_EQ(team[1].system_prompt, PlannerAgentConfig().system_prompt);

    auto empty = manager.create_agents(model, Json::array(), std::nullopt);
    EXPECT_TRUE(empty[0].tools.empty());
}

TEST_F(AgentTeamTools, UserSystemPromptFollowsTheCreatorPromptAfterABlankLine) {
    AgentManager manager(tools);
    EXPECT_EQ(manager.create_agents(model, Json::array(), std::string("Use pastel colours."))[0].system_prompt,
              image_video_creator_prompt() + "\nUse pastel colours.");
    EXPECT_TRUE(image_video_creator_prompt().ends_with("them.\n"));
    EXPECT_EQ(manager.create_agents(model, Json::array(), std::string("  \n"))[0].system_prompt, image_video_creator_prompt());
    EXPECT_EQ(manager.create_agents(model, Json::array(), std::string("x"))[1].system_prompt, PlannerAgentConfig().system_prompt);
}

TEST(ChatRuntimeErrors, ClassifiedFromTheFailureText) {
    auto code = [](const std::string& text) {
        return classify_chat_runtime_error(std::make_exception_ptr(std::runtime_error(text))).first;
    };
    EXPECT_EQ(code("Error code: 401 - {\"error\": {\"message\": \"bad key\"}}"), "invalid_api_key");
    EXPECT_EQ(code("Connection error: connection refused"), "provider_unreachable");
    EXPECT_EQ(code("something odd"), "provider_runtime_error");
}

}  // namespace
}  // namespace vellorin::services
