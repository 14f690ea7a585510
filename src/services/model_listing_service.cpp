#include "services/model_listing_service.h"

#include "platform/http_client/client.h"
#include "platform/json/json_bounded.h"
#include "platform/log/log.h"
#include "platform/text/text.h"
#include "services/model_service.h"
#include "services/provider_errors.h"
#include "utils/http_client.h"

#include <cstdlib>

namespace vellorin::services {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* DEFAULT_OLLAMA_URL = "http://localhost:11434";

std::string _text(const Json& obj, const char* key) {
    if (!obj.is_object()) {
        return {};
    }
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Text models as listed: `type` "text", an absent type counting as text and an empty one not.
std::vector<std::string> _listed_text_models(const Json& section) {
    std::vector<std::string> out;
    auto models = section.find("models");
    if (models == section.end() || !models->is_object()) {
        return out;
    }
    for (const auto& [name, entry] : models->items()) {
        if (!entry.is_object()) {
            continue;
        }
        auto type = entry.find("type");
        if (type == entry.end() || (type->is_string() && type->get<std::string>() == "text")) {
            out.push_back(name);
        }
    }
    return out;
}

std::vector<std::string> _tag_names(const http_client::Response& resp) {
    if (resp.status < 200 || resp.status >= 300) {
        throw std::runtime_error("status " + std::to_string(resp.status));
    }
    const Json body = json_bounded::parse(resp.body);
    std::vector<std::string> names;
    for (const auto& m : body.at("models")) {
        names.push_back(m.at("name").get<std::string>());
    }
    return names;
}

}  // namespace

ModelListingService::ModelListingService(ConfigService& config, ToolService& tools, Options options)
    : config_(config), tools_(tools), options_(std::move(options)) {
    if (!options_.ollama_host) {
        const char* host = std::getenv("OLLAMA_HOST");
        if (host && *host) {
            options_.ollama_host = host;
        }
    }
}

boost::asio::awaitable<std::vector<std::string>> ModelListingService::ollama_models(std::string url) {
    if (filled_ && options_.now() < expires_) {
        co_return cached_;
    }
    std::vector<std::string> names;
    bool ok = false;
    try {
        http_client::Client client(HttpClient::provider_settings(options_.ollama, MAX_PROVIDER_ANSWER_BYTES));
        ModelService service(client);
        const auto resp = co_await service.ollama_tags(url);
        names = _tag_names(resp);
        ok = true;
    } catch (const std::exception& e) {
        log::error(mask_secrets(std::string("Error querying Ollama: ") + e.what(), config_.configured_api_keys()));
    }
    cached_ = ok ? names : std::vector<std::string>{};
    expires_ = options_.now() + (ok ? options_.cache_after_success : options_.cache_after_failure);
    filled_ = true;
    co_return cached_;
}

boost::asio::awaitable<Json> ModelListingService::list_models() {
    // A copy: the configuration may be replaced while this listing waits on the network.
    const Json config = config_.get_config();
    const auto keys = config_.configured_api_keys();
    Json out = Json::array();

    std::string ollama_url;
    if (config.contains("ollama")) {
        ollama_url = _text(config["ollama"], "url");
    }
    if (text::trim(ollama_url).empty()) {
        ollama_url = options_.ollama_host.value_or(DEFAULT_OLLAMA_URL);
    }
    if (!text::trim(ollama_url).empty()) {
        const auto names = co_await ollama_models(ollama_url);
        for (const auto& name : names) {
            out.push_back({{"provider", "ollama"}, {"model", name}, {"url", ollama_url}, {"type", "text"}, {"validation_status", "valid"}});
        }
    }

    for (const auto& [provider, section] : config.items()) {
        if (provider == "ollama" || !section.is_object()) {
            continue;
        }
        const std::string url(text::trim(_text(section, "url")));
        const std::string key(text::trim(_text(section, "api_key")));
        if (url.empty() || key.empty()) {
            continue;
        }
        const auto models = _listed_text_models(section);
        if (models.empty()) {
            continue;
        }
        const auto discovery = co_await discover_provider_text_models(url, key, options_.probe);
        for (const auto& model : models) {
            const auto judged = validate_configured_model_name(provider, url, model, discovery);
            Json record = {
                {"provider", provider}, {"model", model}, {"url", url}, {"type", "text"}, {"validation_status", to_string(judged.status)}};
            if (judged.error_code && !judged.error_code->empty()) {
                record["validation_error_code"] = *judged.error_code;
            }
            if (judged.message && !judged.message->empty()) {
                record["validation_message"] = mask_secrets(*judged.message, keys);
            }
            out.push_back(std::move(record));
        }
    }
    co_return out;
}

Json ModelListingService::list_tools() const {
    const Json& config = config_.get_config();
    Json out = Json::array();
    for (const auto& [id, info] : tools_.get_all_tools()) {
        if (info.provider == "system") {
            continue;
        }
        if (info.provider != "comfyui") {
            auto section = config.find(info.provider);
            if (section == config.end() || text::trim(_text(*section, "api_key")).empty()) {
                continue;
            }
        }
        out.push_back(
            {{"id", id}, {"provider", info.provider}, {"type", info.type.value_or("")}, {"display_name", info.display_name.value_or("")}});
    }
    return out;
}

}  // namespace vellorin::services
