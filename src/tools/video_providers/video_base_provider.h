#pragma once
// A video back end: renders a video for a prompt and answers the URL to download it from.

#include "tools/utils/media_context.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vellorin::tools {

struct VideoRequest {
    std::string prompt;
    std::optional<std::string> model;  // null: the provider's configured model
    std::string resolution = "480p";
    int duration = 5;
    std::string aspect_ratio = "16:9";
    std::optional<std::vector<std::string>> input_images;  // URLs or data URLs
    bool camera_fixed = true;
    nlohmann::ordered_json options = nlohmann::ordered_json::object();
};

class VideoProviderBase {
public:
    virtual ~VideoProviderBase() = default;
    virtual boost::asio::awaitable<std::string> generate(MediaContext& ctx, VideoRequest request) = 0;
};

// The registry `_providers`: name to factory, in registration order. A factory may throw (a
// provider without its key or address).
struct VideoProviderRegistry {
    using Factory = std::function<std::unique_ptr<VideoProviderBase>(MediaContext&)>;
    std::vector<std::pair<std::string, Factory>> providers;

    void add(std::string name, Factory f);  // a later one of the same name replaces the earlier
    std::unique_ptr<VideoProviderBase> create_provider(MediaContext& ctx, const std::string& name) const;  // "Unknown provider: {name}"
    std::vector<std::string> get_available_providers() const;
};

// The `provider` of the first model given, "grsai" when it has none or there is none.
std::string get_default_provider(const nlohmann::ordered_json& models = nullptr);

}  // namespace vellorin::tools
