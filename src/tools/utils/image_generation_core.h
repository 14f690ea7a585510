#pragma once
// The image tools' entry: prepare the references, ask the named provider for one image, place it
// on the canvas, and answer the text the agent sees.

#include "tools/image_providers/image_base_provider.h"

#include <optional>
#include <string>
#include <vector>

namespace vellorin::tools {

// "image generated successfully ![image_id: {file}](http://localhost:{DEFAULT_PORT}/api/file/{file})".
// Throws "Unknown provider: {provider}" and whatever the provider or the save throws.
boost::asio::awaitable<std::string> generate_image_with_provider(MediaContext& ctx, const ImageProviders& providers, std::string canvas_id,
                                                                 std::string session_id, std::string provider, std::string model,
                                                                 std::string prompt, std::string aspect_ratio = "1:1",
                                                                 std::optional<std::vector<std::string>> input_images = std::nullopt);

}  // namespace vellorin::tools
