#include "services/agents/base_config.h"

#include "services/agents/configs/prompts.h"

#include <memory>

namespace vellorin::services {

namespace {

using Json = nlohmann::ordered_json;

boost::asio::awaitable<agents::ToolResult> _hand_over(std::string agent_name, std::string tool_name, agents::ToolContext ctx) {
    Json messages = ctx.messages.is_array() ? ctx.messages : Json::array();
    messages.push_back(agents::tool_message(tool_name, ctx.tool_call_id, "<hide_in_user_ui> Successfully transferred to " + agent_name));
    co_return agents::ToolResult{.text = {}, .command = agents::Command{.goto_agent = agent_name, .messages = std::move(messages)}};
}

}  // namespace

std::string handoff_tool_name(const std::string& agent_name) {
    std::string out = "transfer_to_";
    for (char c : agent_name) {
        if (c == ' ' || c == '-') {
            out += '_';
        } else if (c >= 'A' && c <= 'Z') {
            out += static_cast<char>(c - 'A' + 'a');
        } else {
            out += c;
        }
    }
    return out;
}

agents::ToolPtr create_handoff_tool(const std::string& agent_name, const std::optional<std::string>& name,
                                    const std::optional<std::string>& description) {
    auto tool = std::make_shared<agents::Tool>();
    tool->name = name ? *name : handoff_tool_name(agent_name);
    tool->description = description ? *description : "Ask agent '" + agent_name + "' for help" + std::string(prompts::handoff_rules);
    tool->input_schema = Json{{"type", "object"}, {"properties", Json::object()}};
    tool->body = [agent_name, tool_name = tool->name](Json, agents::ToolContext ctx) {
        return _hand_over(agent_name, tool_name, std::move(ctx));
    };
    tool->handoff_destination = agent_name;
    return tool;
}

}  // namespace vellorin::services
