#pragma once
// A ComfyUI workflow run whose output files become stored media: each output URL is downloaded
// into the assets directory (images as PNG, videos as MP4) and reported with its size.

#include "tools/utils/media_context.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace vellorin::tools {

struct ComfyOutput {
    std::string mime_type;  // "image/png" or "video/mp4"
    int width = 0;
    int height = 0;
    std::string file_name;  // "{id}.{ext}", relative to the assets directory
};

// "image" or "video": the HEAD Content-Type first, then the extensions found in the URL.
boost::asio::awaitable<std::string> detect_file_type_comprehensive(std::string url);

class ComfyUIWorkflowRunner {
public:
    ComfyUIWorkflowRunner(nlohmann::ordered_json workflow, std::string base_url);
    // One entry per output URL, in output order. A failed download fails the whole run; files
    // stored before it stay.
    boost::asio::awaitable<std::vector<ComfyOutput>> generate(MediaContext& ctx, nlohmann::ordered_json run_ctx);

private:
    nlohmann::ordered_json workflow_;
    std::string base_url_;
};

}  // namespace vellorin::tools
