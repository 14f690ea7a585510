#pragma once
// The two lists the chat screen offers: usable text models, with their validation state, and
// usable generation tools. Keeps the one piece of state of the configuration endpoints, the cached
// Ollama model list. Loop thread only.

#include "services/config_service.h"
#include "services/provider_probe.h"
#include "services/tool_service.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace vellorin::services {

class ModelListingService {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    struct Options {
        Clock now = [] { return std::chrono::steady_clock::now(); };
        http_client::Timeouts ollama{.connect = std::chrono::milliseconds(400), .read = std::chrono::milliseconds(800), .total = {}};
        std::chrono::seconds cache_after_success{15};
        std::chrono::seconds cache_after_failure{30};
        ProbeTimeouts probe{};
        std::optional<std::string> ollama_host{};  // default: OLLAMA_HOST, read at construction
    };

    ModelListingService(ConfigService& config, ToolService& tools) : ModelListingService(config, tools, Options()) {}
    ModelListingService(ConfigService& config, ToolService& tools, Options options);

    // ModelInfo records: Ollama models first, then the other providers in configuration order.
    boost::asio::awaitable<nlohmann::ordered_json> list_models();
    // ToolInfoJson descriptors of the registry entries whose provider is usable.
    nlohmann::ordered_json list_tools() const;

    // The Ollama model names, from the cache while it is fresh (whatever `url` is now).
    boost::asio::awaitable<std::vector<std::string>> ollama_models(std::string url);

private:
    ConfigService& config_;
    ToolService& tools_;
    Options options_;
    std::vector<std::string> cached_;
    std::chrono::steady_clock::time_point expires_{};  // starts expired
    bool filled_ = false;
};

}  // namespace vellorin::services
