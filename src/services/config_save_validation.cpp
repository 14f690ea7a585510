#include "services/config_save_validation.h"

#include "platform/text/text.h"
#include "services/model_service.h"

#include <algorithm>

namespace vellorin::services {

namespace {

using Json = nlohmann::ordered_json;

std::string _text_field(const Json& section, const char* key) {
    if (!section.is_object()) {
        return {};
    }
    auto it = section.find(key);
    return it != section.end() && it->is_string() ? std::string(text::trim(it->get<std::string>())) : std::string();
}

Json _refusal(const std::string& provider, const std::string& model, const ProviderModelValidationResult& v) {
    Json r = {{"status", "error"},
              {"message", "模型 " + provider + ":" + model + " 校验未通过，配置未保存：" + v.message},
              {"provider", provider},
              {"model_name", model},
              {"validation_status", to_string(v.status)}};
    if (v.error_code) {
        r["error_code"] = *v.error_code;
    }
    if (v.tested_model) {
        r["tested_model"] = *v.tested_model;
    }
    return r;
}

}  // namespace

std::vector<std::string> collect_text_models_for_save(const Json& section) {
    std::vector<std::string> out;
    if (!section.is_object()) {
        return out;
    }
    auto models = section.find("models");
    if (models == section.end() || !models->is_object()) {
        return out;
    }
    for (const auto& [name, entry] : models->items()) {
        if (name.empty()) {
            continue;
        }
        std::string type;
        if (entry.is_object()) {
            auto t = entry.find("type");
            if (t != entry.end() && t->is_string()) {
                type = text::trim(t->get<std::string>());
            } else if (t != entry.end() && !t->is_null()) {
                continue;  // a type that is not a text names no text model
            }
        }
        if (type.empty() || type == "text") {
            out.push_back(name);
        }
    }
    return out;
}

boost::asio::awaitable<std::optional<Json>> validate_config_before_save(Json posted, Json current, ProbeTimeouts timeouts) {
    if (!posted.is_object()) {
        co_return std::nullopt;
    }
    for (const auto& [provider, section] : posted.items()) {
        if (!section.is_object()) {
            continue;
        }
        const auto models = collect_text_models_for_save(section);
        if (models.empty()) {
            continue;
        }
        const Json empty = Json::object();
        const Json& before = current.is_object() && current.contains(provider) ? current[provider] : empty;
        const std::string url = strip_trailing_slashes(_text_field(section, "url"));
        const std::string key = _text_field(section, "api_key");
        const bool repointed = url != strip_trailing_slashes(_text_field(before, "url")) || key != _text_field(before, "api_key");
        std::vector<std::string> chosen;
        if (repointed) {
            chosen = models;
        } else {
            const auto known = collect_text_models_for_save(before);
            for (const auto& m : models) {
                if (std::find(known.begin(), known.end(), m) == known.end()) {
                    chosen.push_back(m);
                }
            }
        }
        if (chosen.empty()) {
            continue;
        }
        // Without an address, or a key where one is needed, the section is saved untested.
        if (url.empty() || (provider != "ollama" && key.empty())) {
            continue;
        }
        for (const auto& model : chosen) {
            const auto v = co_await validate_provider_model(provider, url, key, model, "text", timeouts);
            if (v.status != ValidationStatus::valid) {
                co_return _refusal(provider, model, v);
            }
        }
    }
    co_return std::nullopt;
}

}  // namespace vellorin::services
