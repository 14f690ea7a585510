#pragma once
// Builds the agent team of one run from the agent configurations and the tool registry.

#include "platform/agents/agent_group.h"
#include "services/agents/base_config.h"
#include "services/tool_service.h"

#include <optional>
#include <string>
#include <vector>

namespace vellorin::services {

class AgentManager {
public:
    explicit AgentManager(const ToolService& tools) : tools_(tools) {}

    // The two agents, creator first. A `system_prompt` that is not blank is added to the
    // creator's prompt after a blank line; the planner's prompt is sent as it stands.
    std::vector<agents::Agent> create_agents(agents::ChatModel& model, const nlohmann::ordered_json& tool_list,
                                             const std::optional<std::string>& system_prompt) const;

    // The agent for one configuration: its registered tools (unknown ids skipped), then its
    // handoff tools.
    agents::Agent create_agent(agents::ChatModel& model, const BaseAgentConfig& config) const;

    // The name of the agent that wrote the latest assistant message with one of `agent_names`.
    static std::optional<std::string> get_last_active_agent(const nlohmann::ordered_json& messages,
                                                            const std::vector<std::string>& agent_names);

private:
    const ToolService& tools_;
};

// A registry tool as the agents call it: the body gets the run configuration and the call id.
agents::ToolPtr as_agent_tool(ToolFunctionPtr tool);

}  // namespace vellorin::services
