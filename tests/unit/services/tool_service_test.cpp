#include "services/tool_service.h"

#include "tools/write_plan.h"
#include "support/loop_runner.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace vellorin::services {
namespace {

using Json = nlohmann::ordered_json;

using testing::run_sync;

std::vector<std::string> _ids(const ToolService& s) {
    std::vector<std::string> ids;
    for (const auto& [id, _] : s.get_all_tools()) {
        ids.push_back(id);
    }
    return ids;
}

class ToolRegistry : public ::testing::Test {
protected:
    testing::TempDir dir;
    boost::asio::thread_pool pool{1};
    ConfigService config{dir / "config.toml", pool, "https://grsai.test/v1"};
    ToolService tools{config, tools::make_write_plan_tool()};

    void set_config(const Json& c) { ASSERT_EQ(config.update_config_sync(c)["status"], "success"); }
};

TEST_F(ToolRegistry, PlanToolIsAlwaysThere) {
    EXPECT_EQ(_ids(tools), std::vector<std::string>{"write_plan"});
    tools.clear_tools();
    auto plan = tools.get_tool("write_plan");
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->name, "write_plan");
    EXPECT_TRUE(plan->description.starts_with("\nWrite a plan"));
    EXPECT_EQ(run_sync(plan->body(Json::object(), Json::object(), "call_1")),
              "<hide_in_user_ui> Plan made. Now you can start executing the plan, or handoff the task to the suitable "
              "agent who specializes in the steps of the plan.</hide_from_user>");
    EXPECT_EQ(tools.get_tool("nope"), nullptr);
    EXPECT_THROW(tools.remove_tool("nope"), std::out_of_range);
}

TEST_F(ToolRegistry, CloudToolsFollowTheProviderKey) {
    const std::vector<std::string> with_grsai = {"write_plan", "generate_image_by_gpt_image_1_grsai", "generate_image_by_nano_banana_grsai",
                                                 "generate_video_by_sora2_grsai"};
    struct Case {
        const char* why;
        Json config;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"no keys", Json{{"grsai", {{"url", "https://g"}, {"api_key", ""}}}}, {"write_plan"}},
        {"grsai key", Json{{"grsai", {{"url", "https://g"}, {"api_key", "gk"}}}}, with_grsai},
        {"key removed again", Json{{"grsai", {{"url", "https://g"}}}}, {"write_plan"}},
        {"other provider's key", Json{{"openai", {{"api_key", "ok"}}}, {"grsai", {{"api_key", ""}}}}, {"write_plan"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        set_config(c.config);
        run_sync(tools.initialize());
        EXPECT_EQ(_ids(tools), c.want);
    }
}

TEST_F(ToolRegistry, FirstRegistrationWinsAndWorkflowsLoadOnlyWithAComfyAddress) {
    ToolFunctionPtr first = std::make_shared<ToolFunction>();
    tools.register_tool("comfyui_a", {first, "comfyui", "a", "image"});
    tools.register_tool("comfyui_a", {std::make_shared<ToolFunction>(), "comfyui", "other", "image"});
    EXPECT_EQ(tools.get_tool("comfyui_a"), first);

    int loads = 0;
    tools.set_workflow_tool_loader([&loads](ToolService& s) -> boost::asio::awaitable<void> {
        ++loads;
        s.register_tool("comfyui_flow", {std::make_shared<ToolFunction>(), "comfyui", "flow", "image"});
        throw std::runtime_error("database gone");  // the rebuild ends, what it registered stays
        co_return;
    });
    set_config(Json{{"comfyui", {{"url", ""}}}});
    run_sync(tools.initialize());
    EXPECT_EQ(loads, 0);
    EXPECT_EQ(_ids(tools), std::vector<std::string>{"write_plan"});
    set_config(Json{{"comfyui", {{"url", "http://127.0.0.1:8188"}}}});
    run_sync(tools.initialize());
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(_ids(tools), (std::vector<std::string>{"write_plan", "comfyui_flow"}));
}

}  // namespace
}  // namespace vellorin::services
