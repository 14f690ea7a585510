#include "services/provider_probe.h"

#include "platform/http_client/client.h"
#include "platform/json/json_bounded.h"
#include "platform/log/log.h"
#include "platform/text/text.h"
#include "services/model_service.h"
#include "services/provider_errors.h"
#include "utils/http_client.h"

#include <algorithm>

namespace vellorin::services {

namespace {

using Json = nlohmann::ordered_json;
using http_client::ErrorKind;
using http_client::TransferError;

// The DashScope API host; the same host as the default qwen URL.
constexpr std::string_view DASHSCOPE_HOST = "dashscope.aliyuncs.com";
// A non-JSON error body contributes at most this many characters to a message.
constexpr std::size_t ERROR_TEXT_LIMIT = 180;

struct ErrorDetails {
    std::optional<std::string> code;
    std::string message;
};

ErrorDetails _error_details(const std::string& body) {
    // A body nested too deep is read as text, like any other that does not parse.
    Json parsed = json_bounded::parse_or_discarded(body);
    if (parsed.is_discarded()) {
        return {std::nullopt, std::string(text::utf8_prefix(text::trim(body), ERROR_TEXT_LIMIT))};
    }
    auto [code, message] = extract_provider_error_details(parsed);
    return {std::move(code), std::move(message)};
}

std::string _plus_details(std::string message, const ErrorDetails& d) {
    if (!d.message.empty()) {
        message += "：" + d.message;
    }
    return message;
}

// A body that may be empty, which counts as an empty object. Throws on text that is not JSON or
// nests too deep.
Json _parse_body(const std::string& body) { return text::trim(body).empty() ? Json::object() : json_bounded::parse(body); }

// A certificate or handshake failure is, to the user, a service that cannot be reached; its own
// text goes to the log, where it explains which.
bool _is_connection_failure(const TransferError& e, const std::string& url, const std::string& api_key) {
    if (e.kind() == ErrorKind::tls) {
        log::error("TLS failure talking to " + mask_secrets(url, {api_key}) + ": " + mask_secrets(e.what(), {api_key}));
        return true;
    }
    return e.kind() == ErrorKind::connect;
}

std::vector<std::string> _model_ids(const Json& body) {
    std::vector<std::string> ids;
    auto add = [&ids](std::string id) {
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) {
            ids.push_back(std::move(id));
        }
    };
    auto id_of = [](const Json& item) -> std::optional<std::string> {
        auto it = item.find("id");
        if (it == item.end() || it->is_null()) {
            return std::nullopt;
        }
        if (it->is_string()) {
            return it->get<std::string>().empty() ? std::nullopt : std::optional(it->get<std::string>());
        }
        if (it->is_number() && *it != 0) {
            return it->dump();
        }
        return std::nullopt;
    };
    const Json* items = nullptr;
    if (body.is_object()) {
        auto data = body.find("data");
        if (data != body.end() && data->is_array()) {
            items = &*data;
        }
    } else if (body.is_array()) {
        items = &body;
    }
    if (!items) {
        return ids;
    }
    for (const auto& item : *items) {
        if (item.is_object()) {
            if (auto id = id_of(item)) {
                add(*id);
            }
        } else if (item.is_string() && body.is_array()) {
            add(item.get<std::string>());
        }
    }
    return ids;
}

ModelDiscoveryResult _discovery_failure(std::string code, std::string message) {
    ModelDiscoveryResult r;
    r.error_code = std::move(code);
    r.message = std::move(message);
    return r;
}

ProviderProbeResult _probe_result(bool ok, ValidationStatus status, std::optional<std::string> code, std::string message,
                                  std::optional<std::string> tested = std::nullopt) {
    ProviderProbeResult r;
    r.ok = ok;
    r.status = status;
    r.error_code = std::move(code);
    r.message = std::move(message);
    r.tested_model = std::move(tested);
    return r;
}

}  // namespace

std::string to_string(ValidationStatus status) {
    switch (status) {
        case ValidationStatus::valid: return "valid";
        case ValidationStatus::invalid: return "invalid";
        case ValidationStatus::unverified: return "unverified";
    }
    return "unverified";
}

Json ProviderProbeResult::to_json() const {
    Json j = {{"ok", ok}, {"message", message}, {"status", to_string(status)}};
    if (error_code) {
        j["error_code"] = *error_code;
    }
    if (tested_model) {
        j["tested_model"] = *tested_model;
    }
    return j;
}

Json ProviderModelValidationResult::to_json() const {
    Json j = {{"status", to_string(status)}, {"message", message}};
    if (error_code) {
        j["error_code"] = *error_code;
    }
    if (tested_model) {
        j["tested_model"] = *tested_model;
    }
    return j;
}

bool ModelDiscoveryResult::contains(std::string_view id) const {
    return std::find(model_ids.begin(), model_ids.end(), id) != model_ids.end();
}

ValidationStatus validation_status_from_error_code(std::optional<std::string_view> error_code) {
    static constexpr std::string_view INVALID_CODES[] = {"quota_exceeded",       "invalid_api_key",          "model_not_found",
                                                         "provider_url_missing", "insufficient_permissions", "provider_endpoint_missing"};
    if (!error_code) {
        return ValidationStatus::unverified;
    }
    const std::string code = text::ascii_lower(text::trim(*error_code));
    for (auto c : INVALID_CODES) {
        if (code == c) {
            return ValidationStatus::invalid;
        }
    }
    return ValidationStatus::unverified;
}

bool is_authoritative_catalogue(std::string_view provider, std::string_view url) {
    const std::string u = text::ascii_lower(strip_trailing_slashes(text::trim(url)));
    if (u.find(std::string(DASHSCOPE_HOST) + "/compatible-mode") != std::string::npos) {
        return false;
    }
    if (text::ascii_lower(text::trim(provider)) == "qwen" && u.find(DASHSCOPE_HOST) != std::string::npos) {
        return false;
    }
    return true;
}

std::optional<std::string> pick_text_model_name(const Json& models) {
    if (!models.is_object()) {
        return std::nullopt;
    }
    for (const auto& [name, entry] : models.items()) {
        if (!entry.is_object()) {
            return name;
        }
        auto type = entry.find("type");
        if (type == entry.end() || type->is_null()) {
            return name;
        }
        if (type->is_string()) {
            const std::string t(text::trim(type->get<std::string>()));
            if (t.empty() || t == "text") {
                return name;
            }
        }
    }
    return std::nullopt;
}

boost::asio::awaitable<ModelDiscoveryResult> discover_provider_text_models(std::string url, std::string api_key, ProbeTimeouts timeouts) {
    const std::string base = strip_trailing_slashes(url);
    if (base.empty()) {
        co_return _discovery_failure("provider_url_missing", "API 地址不能为空");
    }
    http_client::Client client(HttpClient::provider_settings(timeouts.discovery, MAX_PROVIDER_ANSWER_BYTES));
    ModelService service(client);
    http_client::Response resp;
    try {
        resp = co_await service.list_models(base, api_key);
    } catch (const TransferError& e) {
        if (_is_connection_failure(e, base, api_key)) {
            co_return _discovery_failure("provider_unreachable", "无法连接到模型服务，请检查 API 地址或网络。");
        }
        if (e.kind() == ErrorKind::timeout) {
            co_return _discovery_failure("provider_timeout", "读取模型列表超时，请稍后重试。");
        }
        co_return _discovery_failure("provider_models_discovery_failed",
                                     mask_secrets(std::string("读取模型列表失败：") + e.what(), {api_key}));
    }
    switch (resp.status) {
        case 200: {
            Json body = text::trim(resp.body).empty() ? Json::object() : json_bounded::parse_or_discarded(resp.body);
            if (body.is_discarded()) {
                co_return _discovery_failure("provider_models_discovery_failed", "模型列表响应格式异常，无法解析。");
            }
            ModelDiscoveryResult r;
            r.status = ValidationStatus::valid;
            r.model_ids = _model_ids(body);
            co_return r;
        }
        case 401: co_return _discovery_failure("invalid_api_key", "API 密钥无效，请检查后重试。");
        case 403: co_return _discovery_failure("insufficient_permissions", "API 密钥权限不足，无法读取模型列表。");
        case 404: co_return _discovery_failure("provider_models_endpoint_missing", "服务不兼容（缺少 /models 接口）。");
        default:
            co_return _discovery_failure(
                "provider_models_discovery_failed",
                mask_secrets(_plus_details("读取模型列表失败 (" + std::to_string(resp.status) + ")", _error_details(resp.body)),
                             {api_key}));
    }
}

ModelNameJudgement validate_configured_model_name(std::string_view provider, std::string_view url, std::string_view model_name,
                                                  const ModelDiscoveryResult& discovery) {
    if (discovery.status != ValidationStatus::valid) {
        return {ValidationStatus::unverified, discovery.error_code, discovery.message};
    }
    if (discovery.contains(model_name)) {
        return {ValidationStatus::valid, std::nullopt, std::nullopt};
    }
    const std::string name(model_name);
    if (!is_authoritative_catalogue(provider, url)) {
        return {ValidationStatus::unverified, std::nullopt, "模型 " + name + " 没出现在服务端模型列表中，将在实际调用时继续确认。"};
    }
    return {ValidationStatus::invalid, "model_not_found", "模型 " + name + " 不在服务端模型列表中，请检查模型名称是否正确。"};
}

namespace {

boost::asio::awaitable<ProviderProbeResult> _probe_ollama(ModelService& service, std::string base, std::optional<std::string> configured) {
    auto tags = co_await service.ollama_tags(base);
    if (tags.status != 200) {
        if (tags.status == 401) {
            co_return _probe_result(false, ValidationStatus::invalid, "invalid_api_key", "鉴权失败，请检查配置");
        }
        if (tags.status == 403) {
            co_return _probe_result(false, ValidationStatus::invalid, "insufficient_permissions", "权限不足，请检查配置");
        }
        co_return _probe_result(false, ValidationStatus::unverified, "provider_unreachable",
                                _plus_details("Ollama 连接失败 (" + std::to_string(tags.status) + ")", _error_details(tags.body)));
    }
    const Json body = _parse_body(tags.body);
    if (!body.is_object()) {
        throw std::runtime_error("unexpected /api/tags answer: " + std::string(text::utf8_prefix(body.dump(), ERROR_TEXT_LIMIT)));
    }
    std::vector<std::string> names;
    if (auto models = body.find("models"); models != body.end() && models->is_array()) {
        for (const auto& m : *models) {
            if (!m.is_object()) {
                continue;
            }
            auto name = m.find("name");
            if (name != m.end() && name->is_string() && !name->get<std::string>().empty()) {
                names.push_back(name->get<std::string>());
            }
        }
    }
    const std::optional<std::string> model = configured ? configured : names.empty() ? std::nullopt : std::optional(names.front());
    if (!model) {
        co_return _probe_result(false, ValidationStatus::invalid, "model_not_found", "未发现可用 Ollama 文本模型，请先拉取模型");
    }
    auto gen = co_await service.ollama_generate(base, *model);
    if (gen.status == 200) {
        co_return _probe_result(true, ValidationStatus::valid, std::nullopt, "连接成功，测试模型：" + *model, model);
    }
    std::string code = "provider_request_failed";
    ValidationStatus status = ValidationStatus::unverified;
    if (gen.status == 404) {
        code = "model_not_found";
        status = ValidationStatus::invalid;
    } else if (gen.status == 401 || gen.status == 403) {
        code = "insufficient_permissions";
    }
    co_return _probe_result(false, status, code,
                            _plus_details("Ollama 推理调用失败 (" + std::to_string(gen.status) + ")", _error_details(gen.body)), model);
}

boost::asio::awaitable<ProviderProbeResult> _probe_openai(ModelService& service, std::string base, std::string api_key,
                                                          std::optional<std::string> configured, ProbeTimeouts timeouts) {
    const ModelDiscoveryResult discovery = co_await discover_provider_text_models(base, api_key, timeouts);
    std::optional<std::string> model = configured;
    if (!model && discovery.status == ValidationStatus::valid && !discovery.model_ids.empty()) {
        model = discovery.model_ids.front();
    }
    if (!model) {
        if (discovery.status == ValidationStatus::valid) {
            co_return _probe_result(false, ValidationStatus::invalid, "model_not_found", "未发现可用文本模型，请先在设置中添加模型");
        }
        const std::string code = discovery.error_code.value_or("provider_models_discovery_failed");
        co_return _probe_result(false, validation_status_from_error_code(std::string_view(code)), code,
                                discovery.message.value_or("读取模型列表失败"));
    }
    auto resp = co_await service.test_chat_completion(base, api_key, *model);
    if (resp.status == 200) {
        co_return _probe_result(true, ValidationStatus::valid, std::nullopt, "连接成功，测试模型：" + *model, model);
    }
    const ErrorDetails details = _error_details(resp.body);
    const auto c = classify_provider_error(resp.status, details.code, details.message);
    co_return _probe_result(false, validation_status_from_error_code(std::string_view(c.error_code)), c.error_code, c.message, model);
}

}  // namespace

boost::asio::awaitable<ProviderProbeResult> probe_provider_config(std::string provider, std::string url, std::string api_key, Json models,
                                                                  ProbeTimeouts timeouts) {
    const std::string base = strip_trailing_slashes(url);
    if (base.empty()) {
        co_return _probe_result(false, ValidationStatus::unverified, "provider_url_missing", "API 地址不能为空");
    }
    const std::optional<std::string> configured = pick_text_model_name(models);
    http_client::Client client(HttpClient::provider_settings(timeouts.probe, MAX_PROVIDER_ANSWER_BYTES));
    ModelService service(client);
    ProviderProbeResult result;
    try {
        if (provider == "ollama") {
            result = co_await _probe_ollama(service, base, configured);
        } else {
            result = co_await _probe_openai(service, base, api_key, configured, timeouts);
        }
    } catch (const TransferError& e) {
        if (_is_connection_failure(e, base, api_key)) {
            result = _probe_result(false, ValidationStatus::unverified, "provider_unreachable", "无法连接到服务器，请检查 API 地址");
        } else if (e.kind() == ErrorKind::timeout) {
            result = _probe_result(false, ValidationStatus::unverified, "provider_timeout", "连接超时，请检查网络或 API 地址");
        } else {
            result = _probe_result(false, ValidationStatus::unverified, "provider_request_failed", std::string("连接失败：") + e.what());
        }
    } catch (const std::exception& e) {
        // Unreadable answers (an Ollama body that is not JSON) end here too.
        result = _probe_result(false, ValidationStatus::unverified, "provider_request_failed", std::string("连接失败：") + e.what());
    }
    // Error bodies and transfer texts may echo the key that was sent.
    result.message = mask_secrets(result.message, {api_key});
    co_return result;
}

boost::asio::awaitable<ProviderModelValidationResult> validate_provider_model(std::string provider, std::string url, std::string api_key,
                                                                              std::string model_name, std::string model_type,
                                                                              ProbeTimeouts timeouts) {
    const std::string name(text::trim(model_name));
    std::string type(text::trim(model_type));
    if (type.empty()) {
        type = "text";
    }
    ProviderModelValidationResult out;
    if (name.empty()) {
        out.status = ValidationStatus::invalid;
        out.error_code = "model_not_found";
        out.message = "模型名称不能为空";
        co_return out;
    }
    Json models = Json::object();
    models[name] = Json{{"type", type}};
    const ProviderProbeResult probe = co_await probe_provider_config(provider, url, api_key, models, timeouts);
    out.tested_model = probe.tested_model ? probe.tested_model : std::optional(name);
    if (probe.ok) {
        out.status = ValidationStatus::valid;
        out.message = "模型 " + name + " 校验通过，可以使用。";
        co_return out;
    }
    out.status = validation_status_from_error_code(probe.error_code);
    out.message = probe.message;
    out.error_code = probe.error_code;
    co_return out;
}

}  // namespace vellorin::services
