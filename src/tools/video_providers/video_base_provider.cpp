#include "tools/video_providers/video_base_provider.h"

#include <algorithm>
#include <stdexcept>

namespace vellorin::tools {

void VideoProviderRegistry::add(std::string name, Factory f) {
    auto it = std::find_if(providers.begin(), providers.end(), [&](const auto& p) { return p.first == name; });
    if (it != providers.end()) {
        // A later registration keeps the place of the first, as a re-defined class keeps its key.
        it->second = std::move(f);
        return;
    }
    providers.emplace_back(std::move(name), std::move(f));
}

std::unique_ptr<VideoProviderBase> VideoProviderRegistry::create_provider(MediaContext& ctx, const std::string& name) const {
    for (const auto& [n, factory] : providers) {
        if (n == name) {
            return factory(ctx);
        }
    }
    throw std::runtime_error("Unknown provider: " + name);
}

std::vector<std::string> VideoProviderRegistry::get_available_providers() const {
    std::vector<std::string> names;
    names.reserve(providers.size());
    for (const auto& p : providers) {
        names.push_back(p.first);
    }
    return names;
}

std::string get_default_provider(const nlohmann::ordered_json& models) {
    if (!models.is_array() || models.empty()) {
        return "grsai";
    }
    const auto& first = models.front();
    if (first.is_object()) {
        auto it = first.find("provider");
        if (it != first.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
            return it->get<std::string>();
        }
    }
    return "grsai";
}

}  // namespace vellorin::tools
