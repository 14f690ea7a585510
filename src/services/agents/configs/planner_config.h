#pragma once
#include "services/agents/base_config.h"

namespace vellorin::services {

// The planner: writes a plan with write_plan, then hands the work to the creator.
BaseAgentConfig PlannerAgentConfig();

}  // namespace vellorin::services
