#pragma once
// The tool registry: which tools the agents can be given right now. Holds the plan tool always,
// the cloud tools of TOOL_MAPPING while their provider has a key, and the ComfyUI workflow tools
// while a ComfyUI address is configured. Rebuilt by initialize(); touched only on the loop.

#include "services/config_service.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellorin::services {

// A callable tool as the agents receive it. The body gets the validated arguments, the run
// configuration (its `configurable` map holds canvas_id, session_id, tool_list) and the tool-call
// id, and returns the tool's result text; it reports failure by throwing. Shared, so an agent's
// tool stays valid after a rebuild drops its entry.
struct ToolFunction {
    using Body = std::function<boost::asio::awaitable<std::string>(nlohmann::ordered_json args, nlohmann::ordered_json run_config,
                                                                   std::string tool_call_id)>;
    std::string name;
    std::string description;
    nlohmann::ordered_json input_schema;  // JSON Schema of the arguments
    Body body;
};
using ToolFunctionPtr = std::shared_ptr<const ToolFunction>;

// A registry entry.
struct ToolInfo {
    ToolFunctionPtr tool_function;
    std::string provider;  // "system", "grsai", "comfyui"
    std::optional<std::string> display_name;
    std::optional<std::string> type;  // "image" or "video"
};

struct ToolMappingRow {
    std::string_view id;
    std::string_view display_name;
    std::string_view type;
    std::string_view provider;
};

inline constexpr std::array<ToolMappingRow, 3> TOOL_MAPPING = {{
    {"generate_image_by_gpt_image_1_grsai", "GPT Image 1", "image", "grsai"},
    {"generate_image_by_nano_banana_grsai", "Nano Banana (Grsai)", "image", "grsai"},
    {"generate_video_by_sora2_grsai", "Sora-2 Video (Grsai)", "video", "grsai"},
}};

class ToolService {
public:
    // Makes the tool object of a TOOL_MAPPING row; the generation tools supply their bodies here.
    using CloudToolFactory = std::function<ToolFunctionPtr(const ToolMappingRow&)>;
    // Registers one tool per stored workflow (register_comfy_tools); may suspend on the database.
    using WorkflowToolLoader = std::function<boost::asio::awaitable<void>(ToolService&)>;

    // `plan_tool` is the write_plan tool (tools/write_plan.h), present in every state of the
    // registry; it is passed in because tools/ builds on services/, not the other way round.
    ToolService(ConfigService& config, ToolFunctionPtr plan_tool, CloudToolFactory cloud_tools = {},
                WorkflowToolLoader workflow_tools = {});

    void register_tool(const std::string& id, ToolInfo info);
    // Rebuilds the registry from the current configuration; never throws.
    boost::asio::awaitable<void> initialize();
    ToolFunctionPtr get_tool(std::string_view id) const;
    // Throws std::out_of_range for an unknown id.
    void remove_tool(std::string_view id);
    std::vector<std::pair<std::string, ToolInfo>> get_all_tools() const { return tools_; }
    void clear_tools();

    // A further tool present in every state of the registry, like write_plan (the test hooks'
    // tools are the only ones).
    void add_required_tool(const std::string& id, ToolInfo info);

    void set_cloud_tool_factory(CloudToolFactory f) { cloud_tools_ = std::move(f); }
    void set_workflow_tool_loader(WorkflowToolLoader f) { workflow_tools_ = std::move(f); }

private:
    void _register_required_tools();

    ConfigService& config_;
    ToolFunctionPtr plan_tool_;
    CloudToolFactory cloud_tools_;
    WorkflowToolLoader workflow_tools_;
    std::vector<std::pair<std::string, ToolInfo>> extra_required_;
    std::vector<std::pair<std::string, ToolInfo>> tools_;  // insertion order
};

}  // namespace vellorin::services
