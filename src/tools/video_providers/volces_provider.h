#pragma once
// Videos from Volcengine Ark ("volces"): create a content-generation task, then poll it until it
// ends. Key, address and model are read from the provider configuration when the provider is made.

#include "tools/video_providers/video_base_provider.h"

#include <chrono>

namespace vellorin::tools {

struct VolcesVideoPolling {
    std::chrono::milliseconds interval{3000};
    // Renders take minutes; a task still unfinished after this long is given up rather than
    // polled for ever.
    std::chrono::seconds max_wait{1800};
};

class VolcesVideoProvider : public VideoProviderBase {
public:
    // Throws the missing-key or missing-address message.
    explicit VolcesVideoProvider(MediaContext& ctx, VolcesVideoPolling polling = {});

    boost::asio::awaitable<std::string> generate(MediaContext& ctx, VideoRequest request) override;

    // The task creation body.
    nlohmann::ordered_json build_request(const VideoRequest& request) const;

    const std::string& model_name() const { return model_name_; }

private:
    boost::asio::awaitable<std::string> run(VideoRequest request);

    std::string api_key_;
    std::string base_url_;
    std::string model_name_;
    VolcesVideoPolling polling_;
};

}  // namespace vellorin::tools
