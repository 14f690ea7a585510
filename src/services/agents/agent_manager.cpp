#include "services/agents/agent_manager.h"

#include "platform/log/log.h"
#include "platform/text/text.h"
#include "services/agents/configs/image_vide_creator_config.h"
#include "services/agents/configs/planner_config.h"
#include "services/agents/configs/prompts.h"

#include <algorithm>

namespace vellorin::services {

namespace {

using Json = nlohmann::ordered_json;

boost::asio::awaitable<agents::ToolResult> _call_registry_tool(ToolFunctionPtr tool, Json args, agents::ToolContext ctx) {
    std::string text = co_await tool->body(std::move(args), std::move(ctx.run_config), std::move(ctx.tool_call_id));
    co_return agents::ToolResult{.text = std::move(text), .command = std::nullopt};
}

std::string _tool_names(const Json& tool_list, std::string_view type) {
    std::string out;
    for (const auto& t : tool_list) {
        if (!t.is_object() || t.value("type", Json()) != type) {
            continue;
        }
        const auto id = t.find("id");
        if (id != t.end() && id->is_string()) {
            out += (out.empty() ? "" : ", ") + id->get<std::string>();
        }
    }
    return out;
}

}  // namespace

agents::ToolPtr as_agent_tool(ToolFunctionPtr tool) {
    auto t = std::make_shared<agents::Tool>();
    t->name = tool->name;
    t->description = tool->description;
    t->input_schema = tool->input_schema;
    t->body = [tool](Json args, agents::ToolContext ctx) { return _call_registry_tool(tool, std::move(args), std::move(ctx)); };
    return t;
}

agents::Agent AgentManager::create_agent(agents::ChatModel& model, const BaseAgentConfig& config) const {
    agents::Agent agent{.name = config.name, .model = &model, .tools = {}, .system_prompt = config.system_prompt};
    for (const auto& entry : config.tools) {
        if (!entry.is_object()) {
            continue;
        }
        const auto id = entry.find("id");
        if (id == entry.end() || !id->is_string()) {
            continue;
        }
        // Tools of providers without a key, deleted workflows: a stale list just yields fewer tools.
        if (auto fn = tools_.get_tool(id->get_ref<const std::string&>())) {
            agent.tools.push_back(as_agent_tool(std::move(fn)));
        }
    }
    for (const auto& h : config.handoffs) {
        agent.tools.push_back(create_handoff_tool(h.agent_name, std::nullopt, h.description + std::string(prompts::handoff_rules)));
    }
    return agent;
}

std::vector<agents::Agent> AgentManager::create_agents(agents::ChatModel& model, const Json& tool_list,
                                                       const std::optional<std::string>& system_prompt) const {
    const Json list = tool_list.is_array() ? tool_list : Json::array();
    log::info("🖼️ Image tools: [" + _tool_names(list, "image") + "]");
    log::info("🎬 Video tools: [" + _tool_names(list, "video") + "]");

    BaseAgentConfig creator = ImageVideoCreatorAgentConfig(list);
    if (system_prompt && !text::trim(*system_prompt).empty()) {
        creator.system_prompt += "\n" + *system_prompt;
    }
    std::vector<agents::Agent> out;
    out.push_back(create_agent(model, creator));
    out.push_back(create_agent(model, PlannerAgentConfig()));
    return out;
}

std::optional<std::string> AgentManager::get_last_active_agent(const Json& messages, const std::vector<std::string>& agent_names) {
    if (!messages.is_array()) {
        return std::nullopt;
    }
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (!it->is_object() || it->value("role", Json()) != "assistant") {
            continue;
        }
        const auto name = it->find("name");
        if (name != it->end() && name->is_string() &&
            std::find(agent_names.begin(), agent_names.end(), name->get_ref<const std::string&>()) != agent_names.end()) {
            return name->get<std::string>();
        }
    }
    return std::nullopt;
}

}  // namespace vellorin::services
