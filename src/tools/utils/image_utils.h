#pragma once
// Turning a provider's answer (a URL or base64 text) into a stored PNG with its size and the
// generation metadata as text chunks, and a reference file name into a data URL.

#include "tools/utils/media_context.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace vellorin::tools {

struct StoredImage {
    std::string mime_type;  // always "image/png"
    int width = 0;
    int height = 0;
    std::string extension;  // always "png"
};

// Fetches (session-kind client, 300 s) or base64-decodes `source`, decodes it, converts its
// colour mode, and writes "{target}.png" (to a temporary name in the same folder, then renamed)
// with the text chunks: "original_format" and one per metadata key. Image work on the pool.
boost::asio::awaitable<StoredImage> get_image_info_and_save(MediaContext& ctx, std::string source, std::filesystem::path target,
                                                            bool is_b64 = false,
                                                            std::optional<nlohmann::ordered_json> metadata = std::nullopt);

// The data URL of a stored reference image re-encoded in the format its extension names, or
// nullopt (logged) when the name is not a plain stored name, is missing or cannot be encoded.
boost::asio::awaitable<std::optional<std::string>> process_input_image(MediaContext& ctx, std::string name);

}  // namespace vellorin::tools
