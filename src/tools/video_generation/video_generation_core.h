#pragma once
// The provider-neutral video entry: pick a video provider from the run's models, have it render,
// and hand its URL to the result stage (stored file, canvas element, events, success text).

#include "tools/utils/media_context.h"
#include "tools/video_providers/video_base_provider.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace vellorin::tools {

// The registry with every video provider this server has ("volces").
VideoProviderRegistry make_video_providers();

struct VideoGenerationArgs {
    std::string prompt;
    std::string resolution = "480p";
    int duration = 5;
    std::string aspect_ratio = "16:9";
    std::string model;  // the full model id; the provider receives it unchanged
    std::string tool_call_id;
    std::optional<std::vector<std::string>> input_images{};
    bool camera_fixed = true;
    nlohmann::ordered_json options = nlohmann::ordered_json::object();
};

// `run_config` is the run's configuration ({"configurable": {...}}); the tool call id is written
// into its `configurable` map, so the caller keeps it alive until the await ends. Throws
// "{model name} video generation failed: {message}" after an "error" event.
boost::asio::awaitable<std::string> generate_video_with_provider(MediaContext& ctx, const VideoProviderRegistry& registry,
                                                                 VideoGenerationArgs args, nlohmann::ordered_json& run_config);

}  // namespace vellorin::tools
