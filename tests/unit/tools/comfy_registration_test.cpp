#include "services/tool_service.h"
#include "tools/comfy_dynamic.h"
#include "tools/write_plan.h"
#include "unit/tools/utils/media_test_support.h"

#include <gtest/gtest.h>

namespace vellorin::tools {
namespace {

using Json = nlohmann::ordered_json;

class ComfyRegistration : public ::testing::Test {
protected:
    testing::MediaFixture m;
    services::ToolService tools{m.config, make_write_plan_tool()};

    void store(const std::string& name, const std::string& description, const std::string& inputs = "[]") {
        m.db.create_comfy_workflow_sync(
            {name, R"({"1": {"class_type": "SaveImage", "inputs": {}}})", description, inputs, "null", std::nullopt, std::nullopt});
    }
};

TEST_F(ComfyRegistration, NewestOfANameWinsAndEveryWorkflowIsAnImageTool) {
    store("portrait", "the old one");
    store("upscale", "");
    store("portrait", "the new one", R"([{"name": "prompt", "required": true}])");
    tools.set_workflow_tool_loader(make_workflow_tool_loader(m.ctx));
    m.run(tools.initialize());  // the default configuration has a ComfyUI address

    std::vector<std::string> ids;
    for (const auto& [id, info] : tools.get_all_tools()) {
        ids.push_back(id);
        if (id.starts_with("comfyui_")) {
            EXPECT_EQ(info.provider, "comfyui");
            EXPECT_EQ(info.type, "image");
            EXPECT_EQ("comfyui_" + info.display_name.value_or(""), id);
        }
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"write_plan", "comfyui_portrait", "comfyui_upscale"}));
    auto portrait = tools.get_tool("comfyui_portrait");
    EXPECT_EQ(portrait->name, "portrait");
    EXPECT_EQ(portrait->description, "the new one");
    EXPECT_EQ(portrait->input_schema["required"], Json::array({"prompt"}));
    // An empty description names the workflow by its id.
    EXPECT_EQ(tools.get_tool("comfyui_upscale")->description, "Run ComfyUI workflow 2");
}

TEST_F(ComfyRegistration, WithoutAComfyUIAddressTheToolFailsWithTheSetupHint) {
    store("portrait", "d");
    auto made = m.run(register_comfy_tools(m.ctx, tools));
    ASSERT_EQ(made.size(), 1u);
    ASSERT_EQ(m.config.update_config_sync(Json{{"comfyui", {{"url", ""}}}})["status"], "success");
    const Json run_config = {{"configurable", {{"canvas_id", "c-1"}, {"session_id", "s-1"}}}};
    const std::string text = m.run(made.at("comfyui_portrait")->body(Json::object(), run_config, "call-1"));
    EXPECT_EQ(text, std::string("image generation failed: ") + COMFYUI_ADDRESS_MISSING_MESSAGE);
    const auto errors = m.events_of("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["error"], COMFYUI_ADDRESS_MISSING_MESSAGE);
    EXPECT_FALSE(errors[0].contains("error_code"));
    EXPECT_EQ(errors[0]["session_id"], "s-1");
}

// The tool keeps the record it was built from; the workflow itself is read fresh at each call.
TEST_F(ComfyRegistration, AWorkflowDeletedAfterItsToolWasBuiltFailsTheCall) {
    store("portrait", "d");
    auto made = m.run(register_comfy_tools(m.ctx, tools));
    m.db.delete_comfy_workflow_sync(1);
    const Json run_config = {{"configurable", {{"canvas_id", "c-1"}, {"session_id", "s-1"}}}};
    const std::string text = m.run(made.at("comfyui_portrait")->body(Json::object(), run_config, "call-1"));
    EXPECT_EQ(text, "image generation failed: Workflow not found: 1");
    EXPECT_EQ(m.events_of("error").size(), 1u);
}

}  // namespace
}  // namespace vellorin::tools
