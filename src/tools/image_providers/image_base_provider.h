#pragma once
// An image back end: one image for a prompt, stored in the media directory under a fresh image id.

#include "tools/utils/media_context.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vellorin::tools {

struct ImageResult {
    std::string mime_type;  // "image/png"
    int width = 0;
    int height = 0;
    std::string file_name;  // "{ten-character id}.png"
};

class ImageProviderBase {
public:
    virtual ~ImageProviderBase() = default;
    // `input_images` are data URLs (nullopt: no references given); `metadata` is written into
    // the stored PNG; `options` holds provider-specific named options (Grsai: imageSize, variants).
    virtual boost::asio::awaitable<ImageResult> generate(MediaContext& ctx, std::string prompt, std::string model, std::string aspect_ratio,
                                                         std::optional<std::vector<std::string>> input_images,
                                                         nlohmann::ordered_json metadata,
                                                         nlohmann::ordered_json options = nlohmann::ordered_json::object()) = 0;
};

// IMAGE_PROVIDERS: provider name to provider, made once by App ("openai", "grsai", "replicate",
// "volces", "wavespeed").
using ImageProviders = std::map<std::string, std::unique_ptr<ImageProviderBase>, std::less<>>;

}  // namespace vellorin::tools
