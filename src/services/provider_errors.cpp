#include "services/provider_errors.h"

#include "platform/text/text.h"

#include <array>
#include <cctype>
#include <regex>

namespace vellorin::services {

namespace {

// Plain names: `text` is the usual name of the string being searched here.
using text::ascii_lower;
using text::istarts_with;
using text::trim;

struct CodeMessage {
    std::string_view code;
    std::string_view message;
};

constexpr std::array<CodeMessage, 12> MESSAGES = {{
    {"invalid_api_key", "API 密钥无效，请检查后重试"},
    {"quota_exceeded", "账户余额不足或计费异常，请充值后重试"},
    {"insufficient_permissions", "当前账号没有这个模型或接口的使用权限"},
    {"model_not_found", "模型名称不存在，请检查模型名称是否正确"},
    {"stream_mode_required", "当前模型不支持这种调用方式，需要使用流式调用"},
    {"provider_endpoint_missing", "API 地址不兼容，缺少必要接口"},
    {"rate_limit_exceeded", "请求过于频繁，请稍后再试"},
    {"provider_timeout", "请求超时，请检查网络或稍后再试"},
    {"provider_unreachable", "无法连接到模型服务，请检查 API 地址和网络"},
    {"invalid_request", "请求参数不合法，当前配置或调用方式不兼容"},
    {"content_blocked", "请求内容被服务商拦截，请调整输入内容后再试"},
    {"provider_runtime_error", "模型服务返回异常，请稍后重试"},
}};

template <std::size_t N>
using Phrases = std::array<std::string_view, N>;

constexpr Phrases<5> STREAM_REQUIRED = {"does not support http call", "not support http call", "stream only", "non-stream is not supported",
                                        "streaming is required"};
constexpr Phrases<7> INVALID_KEY = {"invalid api key",   "incorrect api key",     "unauthorized",   "token is invalid",
                                    "apikey is invalid", "authentication_failed", "invalid_api_key"};
constexpr Phrases<8> QUOTA = {"insufficient_quota", "quota",        "arrearage", "overdue", "balance", "billing",
                              "payment required",   "good standing"};
constexpr Phrases<7> ACCESS_DENIED = {"accessdenied.unpurchased", "access denied", "permission denied",       "forbidden",
                                      "model access denied",      "not allowed",   "insufficient_permissions"};
constexpr Phrases<6> MODEL_NOT_FOUND = {"model_not_found", "model not found", "invalid model",
                                        "does not exist",  "no such model",   "unknown model"};
constexpr Phrases<6> CONTENT_BLOCKED = {"content policy",    "violates policy",   "violates safety",
                                        "sensitive content", "blocked by policy", "content blocked"};
constexpr Phrases<4> RATE_LIMIT = {"rate limit", "too many requests", "throttling", "rate_limit_exceeded"};
constexpr Phrases<4> TIMEOUT = {"timed out", "timeout", "read timeout", "request timeout"};
constexpr Phrases<9> UNREACHABLE = {"connection refused",
                                    "connecterror",
                                    "failed to establish a new connection",
                                    "name or service not known",
                                    "temporary failure in name resolution",
                                    "nodename nor servname",
                                    "dns",
                                    "unreachable",
                                    "econnrefused"};
constexpr Phrases<7> INVALID_REQUEST = {"bad request",           "invalid parameter", "missing required",     "parameter error",
                                        "unsupported parameter", "invalid_request",   "invalid_request_error"};

bool _is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

template <std::size_t N>
bool _matches(const std::string& text, const Phrases<N>& phrases) {
    for (auto p : phrases) {
        if (text.find(p) != std::string::npos) {
            return true;
        }
    }
    return false;
}

ErrorClassification _of(std::string_view code) { return {std::string(code), provider_error_message(code)}; }

// The first of `keys` whose value is a text with non-blank content, trimmed.
std::optional<std::string> _first_text(const nlohmann::ordered_json& obj, std::initializer_list<const char*> keys) {
    for (const char* k : keys) {
        auto it = obj.find(k);
        if (it != obj.end() && it->is_string()) {
            auto t = trim(it->get_ref<const std::string&>());
            if (!t.empty()) {
                return std::string(t);
            }
        }
    }
    return std::nullopt;
}

void _search(const nlohmann::ordered_json& obj, std::optional<std::string>& code, std::optional<std::string>& message) {
    if (!code) {
        code = _first_text(obj, {"error_code", "code", "type"});
    }
    if (!message) {
        message = _first_text(obj, {"message", "error", "detail"});
    }
    for (const char* k : {"detail", "error", "payload"}) {
        if (code && message) {
            return;
        }
        auto it = obj.find(k);
        if (it != obj.end() && it->is_object()) {
            _search(*it, code, message);
        }
    }
}

}  // namespace

std::string provider_error_message(std::string_view error_code) {
    for (const auto& m : MESSAGES) {
        if (m.code == error_code) {
            return std::string(m.message);
        }
    }
    return {};
}

ErrorClassification classify_provider_error(std::optional<int> status, std::optional<std::string_view> provider_code,
                                            std::optional<std::string_view> message) {
    const std::string code_text = ascii_lower(trim(provider_code.value_or("")));
    const std::string message_text = ascii_lower(trim(message.value_or("")));
    std::string text = code_text;
    if (!message_text.empty()) {
        text += text.empty() ? message_text : " " + message_text;
    }
    const int s = status.value_or(0);
    // The order is the contract: a phrase that names the cause beats a generic status.
    if (_matches(text, STREAM_REQUIRED)) {
        return _of("stream_mode_required");
    }
    if (s == 401 || _matches(text, INVALID_KEY)) {
        return _of("invalid_api_key");
    }
    if (s == 402 || _matches(text, QUOTA)) {
        return _of("quota_exceeded");
    }
    if (s == 403 || _matches(text, ACCESS_DENIED)) {
        return _of("insufficient_permissions");
    }
    if (_matches(text, MODEL_NOT_FOUND)) {
        return _of("model_not_found");
    }
    if (_matches(text, CONTENT_BLOCKED)) {
        return _of("content_blocked");
    }
    if (s == 429 || _matches(text, RATE_LIMIT)) {
        return _of("rate_limit_exceeded");
    }
    if (_matches(text, TIMEOUT)) {
        return _of("provider_timeout");
    }
    if (_matches(text, UNREACHABLE)) {
        return _of("provider_unreachable");
    }
    if (s == 404) {
        return _of("provider_endpoint_missing");
    }
    if (s == 400 || _matches(text, INVALID_REQUEST)) {
        return _of("invalid_request");
    }
    return _of("provider_runtime_error");
}

ErrorClassification classify_provider_exception(std::string_view error_text) {
    const auto text = trim(error_text);
    return classify_provider_error(extract_status_code_from_text(text), std::nullopt, text);
}

ErrorClassification classify_provider_exception(const std::exception& error) {
    return classify_provider_exception(std::string_view(error.what()));
}

ErrorClassification classify_provider_exception(const std::exception_ptr& error) {
    if (!error) {
        return classify_provider_exception(std::string_view());
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return classify_provider_exception(e);
    } catch (...) {
        return classify_provider_exception(std::string_view());
    }
}

std::optional<int> extract_status_code_from_text(std::string_view text) {
    static const std::regex STATUS(R"((?:status|error)\s*code\s*[:=]?\s*(\d{3}))", std::regex::icase);
    std::match_results<std::string_view::const_iterator> m;
    if (std::regex_search(text.begin(), text.end(), m, STATUS)) {
        return std::stoi(m[1].str());
    }
    return std::nullopt;
}

std::pair<std::optional<std::string>, std::string> extract_provider_error_details(const nlohmann::ordered_json& payload) {
    if (payload.is_object()) {
        std::optional<std::string> code;
        std::optional<std::string> message;
        _search(payload, code, message);
        return {code, message.value_or("")};
    }
    if (payload.is_string()) {
        return {std::nullopt, std::string(trim(payload.get_ref<const std::string&>()))};
    }
    if (payload.is_null()) {
        return {std::nullopt, ""};
    }
    if (payload.is_boolean()) {
        return {std::nullopt, payload.get<bool>() ? "True" : "False"};
    }
    return {std::nullopt, std::string(trim(payload.dump()))};
}

namespace {

constexpr std::string_view MASK = "***";
// Shortest run after "sk-" taken for a key: shorter ones are words ("sk-learn").
constexpr std::size_t MIN_SK_TOKEN = 8;

bool _is_token_char(unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '+' || c == '/' || c == '=';
}

bool _is_word_char(unsigned char c) { return std::isalnum(c) || c == '_' || c == '-'; }

std::size_t _token_end(std::string_view text, std::size_t from) {
    while (from < text.size() && _is_token_char(static_cast<unsigned char>(text[from]))) {
        ++from;
    }
    return from;
}

// Length of what a key pattern at `i` keeps before the masked value, and where the value ends;
// nullopt when no pattern starts at `i`.
std::optional<std::pair<std::size_t, std::size_t>> _secret_at(std::string_view text, std::size_t i) {
    const bool word_start = i == 0 || !_is_word_char(static_cast<unsigned char>(text[i - 1]));
    if (!word_start) {
        return std::nullopt;
    }
    if (istarts_with(text.substr(i), "bearer")) {
        std::size_t j = i + 6;
        const std::size_t spaces = j;
        while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) {
            ++j;
        }
        const std::size_t end = _token_end(text, j);
        if (j > spaces && end > j) {
            return std::pair(j - i, end);
        }
    }
    if (istarts_with(text.substr(i), "sk-")) {
        std::size_t end = i + 3;
        while (end < text.size() && _is_word_char(static_cast<unsigned char>(text[end]))) {
            ++end;
        }
        if (end - (i + 3) >= MIN_SK_TOKEN) {
            return std::pair(std::size_t{3}, end);
        }
    }
    for (std::string_view name : {"api_key=", "apikey=", "access_token=", "token=", "key="}) {
        if (istarts_with(text.substr(i), name) && (i == 0 || text[i - 1] == '?' || text[i - 1] == '&' || text[i - 1] == ' ')) {
            std::size_t end = i + name.size();
            while (end < text.size() && text[end] != '&' && text[end] != '"' && text[end] != '\'' &&
                   !_is_space(static_cast<unsigned char>(text[end]))) {
                ++end;
            }
            if (end > i + name.size()) {
                return std::pair(name.size(), end);
            }
        }
    }
    return std::nullopt;
}

std::string _replace_all(std::string text, std::string_view needle) {
    std::string out;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(needle, from)) != std::string::npos; from = at + needle.size()) {
        out.append(text, from, at - from);
        out += MASK;
    }
    if (from == 0) {
        return text;
    }
    out.append(text, from);
    return out;
}

}  // namespace

std::string mask_secrets(std::string_view text, const std::vector<std::string>& keys) {
    // The known keys first: a pattern mask could cut one in two and leave the rest readable.
    std::string known(text);
    for (const auto& key : keys) {
        const auto k = trim(key);
        if (k.size() >= MIN_MASKED_KEY_LENGTH) {
            known = _replace_all(std::move(known), k);
        }
    }
    std::string out;
    out.reserve(known.size());
    for (std::size_t i = 0; i < known.size();) {
        if (const auto secret = _secret_at(known, i)) {
            out.append(known, i, secret->first);
            out += MASK;
            i = secret->second;
        } else {
            out += known[i++];
        }
    }
    return out;
}

}  // namespace vellorin::services
