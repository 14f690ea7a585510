#pragma once
// Every stored ComfyUI workflow as a generation tool of the agents, and the shared core that fills
// a workflow's inputs and runs it (render jobs use it too).

#include "services/tool_service.h"
#include "tools/utils/comfyui.h"
#include "tools/utils/media_context.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <exception>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace vellorin::tools {

// The failure of a run when no ComfyUI address is configured.
inline constexpr const char* COMFYUI_ADDRESS_MISSING_MESSAGE =
    "请前往「设置 → ComfyUI」检查地址配置后打开ComfyUI的安装目录，并运行run-gpu.bat";

// No stored workflow answers to a name.
class WorkflowNotFoundError : public std::runtime_error {
public:
    explicit WorkflowNotFoundError(const std::string& name) : std::runtime_error("Workflow not found: " + name) {}
};

// True when `e` holds a services::ComfyUINotRunningError.
bool is_comfyui_not_running(const std::exception_ptr& e);

// The tool of one workflow record as the store lists it (id, name, description, api_json, inputs…).
services::ToolFunctionPtr build_tool(MediaContext& ctx, const nlohmann::ordered_json& workflow);

// Builds and registers "comfyui_{name}" for every stored workflow, newest first; a listing
// failure registers none, a failure of one workflow skips it. Never throws.
boost::asio::awaitable<std::map<std::string, services::ToolFunctionPtr>> register_comfy_tools(MediaContext& ctx,
                                                                                              services::ToolService& tools);

// What App hands ToolService::set_workflow_tool_loader: register_comfy_tools over `ctx`, which
// must outlive the registry.
services::ToolService::WorkflowToolLoader make_workflow_tool_loader(MediaContext& ctx);

// Fills `inputs` (parameter name -> value) into a fresh copy of the workflow's api_json (image
// references uploaded, seeds renewed) and runs it. `run_ctx` carries session_id and tool_call_id.
boost::asio::awaitable<std::vector<ComfyOutput>> run_registered_comfy_workflow(MediaContext& ctx, nlohmann::ordered_json workflow,
                                                                               nlohmann::ordered_json inputs,
                                                                               nlohmann::ordered_json run_ctx);

}  // namespace vellorin::tools
