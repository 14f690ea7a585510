#pragma once
// The planner's plan tool. It stores nothing: the plan reaches the user through the call's own
// arguments, which the stream processing forwards.

#include "services/tool_service.h"

namespace vellorin::tools {

// The `write_plan` tool object (input schema StepsInput, body write_plan_tool).
services::ToolFunctionPtr make_write_plan_tool();

// The body's fixed answer; the steps are not looked at.
std::string write_plan_tool(const nlohmann::ordered_json& steps);

}  // namespace vellorin::tools
