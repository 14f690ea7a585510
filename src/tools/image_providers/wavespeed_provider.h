#pragma once
// Images from WaveSpeed ("wavespeed"): submit a task, then poll its result address.

#include "tools/image_providers/image_base_provider.h"

#include <chrono>

namespace vellorin::tools {

struct WavespeedPolling {
    std::chrono::milliseconds interval{1000};  // wait before each poll
    int max_polls = 60;
};

class WavespeedProvider : public ImageProviderBase {
public:
    // WAVESPEED_CHANNEL is read here, once: App makes its providers at start.
    explicit WavespeedProvider(WavespeedPolling polling = {});

    boost::asio::awaitable<ImageResult> generate(MediaContext& ctx, std::string prompt, std::string model, std::string aspect_ratio,
                                                 std::optional<std::vector<std::string>> input_images, nlohmann::ordered_json metadata,
                                                 nlohmann::ordered_json options = nlohmann::ordered_json::object()) override;

private:
    WavespeedPolling polling_;
    std::string channel_;
};

// WAVESPEED_CHANNEL, "local_main" when unset.
std::string wavespeed_channel();

}  // namespace vellorin::tools
