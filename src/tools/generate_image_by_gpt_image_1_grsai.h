#pragma once
// The GPT-image tool: the image pipeline with provider "grsai" and model "grsai/gpt-image-1.5",
// which the provider sends through its synchronous completions call.

#include "services/tool_service.h"
#include "tools/image_providers/image_base_provider.h"

namespace vellorin::tools {

// Input schema GenerateImageByGptImage1InputSchema. `ctx` and `providers` outlive the tool.
services::ToolFunctionPtr make_generate_image_by_gpt_image_1_grsai_tool(MediaContext& ctx, const ImageProviders& providers);

}  // namespace vellorin::tools
