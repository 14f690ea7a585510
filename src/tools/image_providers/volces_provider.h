#pragma once
// Images from Volcengine Ark ("volces"): text-to-image through its OpenAI-compatible images
// operation, image-to-image through its own generations request with the first reference.

#include "tools/image_providers/image_base_provider.h"

#include <string_view>
#include <utility>

namespace vellorin::tools {

class VolcesProvider : public ImageProviderBase {
public:
    boost::asio::awaitable<ImageResult> generate(MediaContext& ctx, std::string prompt, std::string model, std::string aspect_ratio,
                                                 std::optional<std::vector<std::string>> input_images, nlohmann::ordered_json metadata,
                                                 nlohmann::ordered_json options = nlohmann::ordered_json::object()) override;
};

// About one megapixel in the ratio "w:h", both sides multiples of 64. Throws for a ratio that is
// not two positive integers ("auto").
std::pair<int, int> volces_size_for_aspect_ratio(std::string_view aspect_ratio);

}  // namespace vellorin::tools
