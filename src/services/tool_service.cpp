#include "services/tool_service.h"

#include "platform/log/log.h"

#include <stdexcept>

namespace vellorin::services {

namespace {

boost::asio::awaitable<std::string> _fail_unavailable(std::string name) {
    throw std::runtime_error("tool " + name + " is not available in this build");
    co_return std::string();
}

// A cloud tool whose body has not been provided: it fails when called, which the run reports as
// the tool's result.
ToolFunctionPtr _unavailable_tool(const ToolMappingRow& row) {
    auto f = std::make_shared<ToolFunction>();
    f->name = std::string(row.id);
    f->input_schema = {{"type", "object"}, {"properties", nlohmann::ordered_json::object()}};
    f->body = [name = f->name](nlohmann::ordered_json, nlohmann::ordered_json, std::string) { return _fail_unavailable(name); };
    return f;
}

}  // namespace

ToolService::ToolService(ConfigService& config, ToolFunctionPtr plan_tool, CloudToolFactory cloud_tools, WorkflowToolLoader workflow_tools)
    : config_(config), plan_tool_(std::move(plan_tool)), cloud_tools_(std::move(cloud_tools)), workflow_tools_(std::move(workflow_tools)) {
    _register_required_tools();
}

void ToolService::_register_required_tools() {
    auto put = [this](const std::string& id, ToolInfo info) {
        for (auto& [existing_id, existing] : tools_) {
            if (existing_id == id) {
                existing = std::move(info);
                return;
            }
        }
        tools_.emplace_back(id, std::move(info));
    };
    put("write_plan", ToolInfo{plan_tool_, "system", std::nullopt, std::nullopt});
    for (const auto& [id, info] : extra_required_) {
        put(id, info);
    }
}

void ToolService::add_required_tool(const std::string& id, ToolInfo info) {
    extra_required_.emplace_back(id, std::move(info));
    _register_required_tools();
}

void ToolService::register_tool(const std::string& id, ToolInfo info) {
    for (const auto& [existing, _] : tools_) {
        if (existing == id) {
            log::info("?? TOOL ALREADY REGISTERED: " + id);
            return;
        }
    }
    tools_.emplace_back(id, std::move(info));
}

ToolFunctionPtr ToolService::get_tool(std::string_view id) const {
    for (const auto& [existing, info] : tools_) {
        if (existing == id) {
            return info.tool_function;
        }
    }
    return nullptr;
}

void ToolService::remove_tool(std::string_view id) {
    for (auto it = tools_.begin(); it != tools_.end(); ++it) {
        if (it->first == id) {
            tools_.erase(it);
            return;
        }
    }
    throw std::out_of_range("unknown tool: " + std::string(id));
}

void ToolService::clear_tools() {
    tools_.clear();
    _register_required_tools();
}

boost::asio::awaitable<void> ToolService::initialize() {
    clear_tools();
    try {
        const auto& config = config_.get_config();
        for (const auto& [provider, section] : config.items()) {
            if (!section.is_object()) {
                continue;
            }
            // Tested as stored: a key of blanks counts here; the tool listing trims and hides it.
            auto key = section.find("api_key");
            if (key == section.end() || !key->is_string() || key->get_ref<const std::string&>().empty()) {
                continue;
            }
            for (const auto& row : TOOL_MAPPING) {
                if (row.provider != provider) {
                    continue;
                }
                auto fn = cloud_tools_ ? cloud_tools_(row) : nullptr;
                register_tool(std::string(row.id), ToolInfo{fn ? fn : _unavailable_tool(row), std::string(row.provider),
                                                            std::string(row.display_name), std::string(row.type)});
            }
        }
        auto comfy = config.find("comfyui");
        if (comfy != config.end() && comfy->is_object()) {
            auto url = comfy->find("url");
            if (url != comfy->end() && url->is_string() && !url->get_ref<const std::string&>().empty() && workflow_tools_) {
                co_await workflow_tools_(*this);
            }
        }
    } catch (const std::exception& e) {
        log::error(std::string("? Failed to initialize tool service: ") + e.what());
    }
}

}  // namespace vellorin::services
