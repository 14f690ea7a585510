#include "services/agents/configs/planner_config.h"

#include "services/agents/configs/prompts.h"

namespace vellorin::services {

BaseAgentConfig PlannerAgentConfig() {
    return BaseAgentConfig{
        .name = "planner",
        .tools = nlohmann::ordered_json::array({{{"id", "write_plan"}, {"provider", "system"}}}),
        .system_prompt = std::string(prompts::planner_prompt),
        .handoffs = {HandoffConfig{.agent_name = "image_video_creator", .description = std::string(prompts::planner_handoff_description)}},
    };
}

}  // namespace vellorin::services
