#pragma once
// The nano-banana tool: the image pipeline with provider "grsai" and model
// "grsai/nano-banana-fast", which the provider sends through its submit-and-poll draw call.

#include "services/tool_service.h"
#include "tools/image_providers/image_base_provider.h"

namespace vellorin::tools {

// Input schema GenerateImageByNanoBananaGrsaiInputSchema. `ctx` and `providers` outlive the tool.
// The `image_size` argument reaches the provider as its named option imageSize.
services::ToolFunctionPtr make_generate_image_by_nano_banana_grsai_tool(MediaContext& ctx, const ImageProviders& providers);

}  // namespace vellorin::tools
