#pragma once
// What describes one agent of the team (not the agent itself), and the handoff tool that moves a
// conversation from one agent to another.

#include "platform/agents/tool.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace vellorin::services {

struct HandoffConfig {
    std::string agent_name;   // the agent to hand over to
    std::string description;  // what the handing agent is told about it
};

struct BaseAgentConfig {
    std::string name;
    nlohmann::ordered_json tools = nlohmann::ordered_json::array();  // ToolInfoJson entries; only `id` is used
    std::string system_prompt;
    std::vector<HandoffConfig> handoffs;
};

// "transfer_to_" + the destination lower-cased with blanks and "-" as "_", unless a name is given.
std::string handoff_tool_name(const std::string& agent_name);

// The tool takes no arguments; called, it returns a command that moves control to `agent_name`
// with the state's messages plus one hidden tool message saying so.
agents::ToolPtr create_handoff_tool(const std::string& agent_name, const std::optional<std::string>& name = std::nullopt,
                                    const std::optional<std::string>& description = std::nullopt);

}  // namespace vellorin::services
