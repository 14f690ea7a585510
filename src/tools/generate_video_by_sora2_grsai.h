#pragma once
// The Sora-2 video tool: one request to the Grsai video endpoint (an event stream or a JSON
// answer), then the video pipeline for the URL it names. The job is not polled: a job still
// running when the answer ends is reported as such.

#include "services/tool_service.h"
#include "tools/utils/media_context.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace vellorin::tools {

// Input schema GenerateVideoBySeedanceV1InputSchema. `ctx` outlives the tool.
services::ToolFunctionPtr make_generate_video_by_sora2_grsai_tool(MediaContext& ctx);

// The body of the video request for the tool's arguments: the values the service accepts, the
// defaults for any other, and `url` only when a reference data URL is given.
nlohmann::ordered_json sora2_request_body(const nlohmann::ordered_json& args, const std::optional<std::string>& reference);

}  // namespace vellorin::tools
