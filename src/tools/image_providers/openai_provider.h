#pragma once
// Images from an OpenAI-compatible service ("openai"): the images generation operation, or the
// edit operation with the first reference.

#include "tools/image_providers/image_base_provider.h"

namespace vellorin::tools {

class OpenAIImageProvider : public ImageProviderBase {
public:
    boost::asio::awaitable<ImageResult> generate(MediaContext& ctx, std::string prompt, std::string model, std::string aspect_ratio,
                                                 std::optional<std::vector<std::string>> input_images, nlohmann::ordered_json metadata,
                                                 nlohmann::ordered_json options = nlohmann::ordered_json::object()) override;
};

// The `size` asked for a text-to-image call; "1024x1024" for any ratio not in the table.
std::string openai_size_for_aspect_ratio(std::string_view aspect_ratio);

}  // namespace vellorin::tools
