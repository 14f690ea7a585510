#pragma once
// Images from Replicate ("replicate"): one prediction that the service holds open until it is
// done (`Prefer: wait`), never polled.

#include "tools/image_providers/image_base_provider.h"

namespace vellorin::tools {

inline constexpr const char* REPLICATE_API_BASE = "https://api.replicate.com";

class ReplicateImageProvider : public ImageProviderBase {
public:
    // `api_base`: scheme and host the predictions go to.
    explicit ReplicateImageProvider(std::string api_base = REPLICATE_API_BASE);

    boost::asio::awaitable<ImageResult> generate(MediaContext& ctx, std::string prompt, std::string model, std::string aspect_ratio,
                                                 std::optional<std::vector<std::string>> input_images, nlohmann::ordered_json metadata,
                                                 nlohmann::ordered_json options = nlohmann::ordered_json::object()) override;

private:
    std::string api_base_;
};

}  // namespace vellorin::tools
