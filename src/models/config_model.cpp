#include "models/config_model.h"

#include <algorithm>
#include <cstdlib>

namespace vellorin::models {

bool is_default_provider(std::string_view key) {
    return std::find(DEFAULT_PROVIDER_KEYS.begin(), DEFAULT_PROVIDER_KEYS.end(), key) != DEFAULT_PROVIDER_KEYS.end();
}

AppConfig make_default_config(const std::string& grsai_base_url) {
    using Json = nlohmann::ordered_json;
    AppConfig config = Json::object();
    config["comfyui"] = Json{{"url", DEFAULT_COMFYUI_URL}, {"local_start_url", ""}, {"api_key", ""}, {"models", Json::object()}};
    config["qwen"] = Json{{"url", DEFAULT_QWEN_URL},
                          {"api_key", ""},
                          {"max_tokens", 8192},
                          {"models", Json{{"qwen3.5-flash", Json{{"type", "text"}}}, {"qwen3.5-plus", Json{{"type", "text"}}}}}};
    config["ollama"] = Json{{"url", DEFAULT_OLLAMA_URL}, {"api_key", ""}, {"max_tokens", 8192}, {"models", Json::object()}};
    config["grsai"] = Json{{"url", grsai_base_url}, {"api_key", ""}, {"models", Json::object()}};
    return config;
}

std::string default_grsai_base_url() {
    const char* env = std::getenv("GRSAI_DRAW_BASE_URL");
    std::string url = env && *env ? env : DEFAULT_GRSAI_BASE_URL;
    while (!url.empty() && url.back() == '/') {
        url.pop_back();
    }
    return url;
}

std::string provider_display_name(std::string_view key) {
    static constexpr std::pair<std::string_view, std::string_view> NAMES[] = {
        {"openai", "OpenAI"},       {"ollama", "Ollama"}, {"qwen", "Qwen"},           {"grsai", "Grsai"},
        {"replicate", "Replicate"}, {"volces", "Volces"}, {"wavespeed", "WaveSpeed"},
    };
    for (const auto& [k, name] : NAMES) {
        if (k == key) {
            return std::string(name);
        }
    }
    if (key.empty()) {
        return "当前模型";
    }
    return std::string(key);
}

}  // namespace vellorin::models
