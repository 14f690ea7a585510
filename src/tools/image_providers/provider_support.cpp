#include "tools/image_providers/provider_support.h"

#include "models/config_model.h"
#include "platform/json/json_bounded.h"
#include "platform/text/text.h"
#include "services/assets_paths.h"
#include "services/config_service.h"
#include "services/provider_errors.h"
#include "common.h"
#include "tools/utils/image_utils.h"
#include "utils/http_client.h"

#include <stdexcept>

namespace vellorin::tools {

namespace {

constexpr std::size_t ANSWER_SNIPPET_CHARS = 500;

std::string _configured_text(const nlohmann::ordered_json& section, const char* key) {
    if (!section.is_object()) {
        return "";
    }
    auto it = section.find(key);
    if (it == section.end() || !it->is_string()) {
        return "";
    }
    return std::string(text::trim(it->get<std::string>()));
}

}  // namespace

ProviderSettings read_provider_settings(MediaContext& ctx, std::string_view provider) {
    const auto& config = ctx.config.get_config();
    auto it = config.find(std::string(provider));
    if (it == config.end()) {
        return {};
    }
    return {_configured_text(*it, "api_key"), _configured_text(*it, "url")};
}

ProviderSettings require_provider_settings(MediaContext& ctx, std::string_view provider, bool need_url) {
    ProviderSettings s = read_provider_settings(ctx, provider);
    const std::string name = models::provider_display_name(provider);
    if (s.api_key.empty()) {
        throw std::runtime_error("还没有配置 " + name + " 的 API 密钥，请前往设置页面填写后再试");
    }
    if (need_url && s.url.empty()) {
        throw std::runtime_error("还没有配置 " + name + " 的服务地址，请前往设置页面填写后再试");
    }
    return s;
}

http_client::Client make_session_client() {
    auto settings = HttpClient::session_settings();
    settings.max_body_bytes = MAX_PROVIDER_ANSWER_BYTES;
    return http_client::Client(std::move(settings));
}

std::vector<http_client::Header> bearer_json_headers(const std::string& api_key) {
    return {{"Authorization", "Bearer " + api_key}, {"Content-Type", "application/json"}};
}

nlohmann::ordered_json parse_answer(std::string_view body, std::string_view what) {
    try {
        return json_bounded::parse(body);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string(what) + " is not valid JSON: " + json_bounded::redact_parse_error(e.what()));
    }
}

nlohmann::ordered_json parse_answer_or_discarded(std::string_view body) { return json_bounded::parse_or_discarded(body); }

std::string json_text(const nlohmann::ordered_json& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string answer_text(std::string_view body, const std::string& api_key) {
    auto parsed = parse_answer_or_discarded(body);
    if (!parsed.is_discarded()) {
        return masked(json_text(parsed), api_key);
    }
    return masked(text::utf8_prefix(text::trim(body), ANSWER_SNIPPET_CHARS), api_key);
}

std::string masked(std::string_view text, const std::string& api_key) { return services::mask_secrets(text, {api_key}); }

std::string creation_failure_reason(int status, std::string_view body) {
    auto parsed = parse_answer_or_discarded(body);
    if (parsed.is_object()) {
        auto it = parsed.find("error");
        if (it != parsed.end() && !it->is_null()) {
            return json_text(*it);
        }
    }
    return "HTTP " + std::to_string(status);
}

const nlohmann::ordered_json* json_at(const nlohmann::ordered_json& value, std::initializer_list<std::string_view> path) {
    const nlohmann::ordered_json* at = &value;
    for (auto key : path) {
        if (!at->is_object()) {
            return nullptr;
        }
        auto it = at->find(key);
        if (it == at->end()) {
            return nullptr;
        }
        at = &*it;
    }
    return at;
}

std::string string_at(const nlohmann::ordered_json& value, std::initializer_list<std::string_view> path) {
    const auto* at = json_at(value, path);
    return at && at->is_string() ? at->get<std::string>() : "";
}

nlohmann::ordered_json number_option(const nlohmann::ordered_json& options, std::string_view key, nlohmann::ordered_json fallback) {
    const auto* at = json_at(options, {key});
    return at && at->is_number() ? *at : fallback;
}

std::string remove_all(std::string text, std::string_view needle) {
    if (needle.empty()) {
        return text;
    }
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos)) {
        text.erase(pos, needle.size());
    }
    return text;
}

std::string strip_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

boost::asio::awaitable<ImageResult> store_provider_image(MediaContext& ctx, std::string source, bool is_b64, std::string image_id) {
    if (image_id.empty()) {
        image_id = generate_image_id();
    }
    const auto target = services::get_assets_dir(ctx.settings) / image_id;
    const StoredImage stored = co_await get_image_info_and_save(ctx, std::move(source), target, is_b64);
    co_return ImageResult{stored.mime_type, stored.width, stored.height, image_id + "." + stored.extension};
}

}  // namespace vellorin::tools
