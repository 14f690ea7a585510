#include "services/provider_errors.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vellorin::services {
namespace {

using Json = nlohmann::ordered_json;

struct ClassifyCase {
    const char* why;
    std::optional<int> status;
    std::optional<std::string_view> code;
    std::optional<std::string_view> message;
    const char* want;
};

// One row per rule, then the orderings between rules that decide real cases.
const ClassifyCase CLASSIFY_CASES[] = {
    {"stream phrase", std::nullopt, std::nullopt, "This model does not support HTTP call", "stream_mode_required"},
    {"401 alone", 401, std::nullopt, std::nullopt, "invalid_api_key"},
    {"key phrase, no status", std::nullopt, std::nullopt, "Incorrect API key provided", "invalid_api_key"},
    {"key phrase in provider code", std::nullopt, "INVALID_API_KEY", std::nullopt, "invalid_api_key"},
    {"402 alone", 402, std::nullopt, std::nullopt, "quota_exceeded"},
    {"billing phrase", 400, std::nullopt, "Your account is not in good standing", "quota_exceeded"},
    {"403 alone", 403, std::nullopt, "", "insufficient_permissions"},
    {"access phrase", 400, "AccessDenied.Unpurchased", std::nullopt, "insufficient_permissions"},
    {"model phrase", 400, std::nullopt, "The model `gpt-9` does not exist", "model_not_found"},
    {"content phrase", 400, std::nullopt, "Input violates policy", "content_blocked"},
    {"429 alone", 429, std::nullopt, std::nullopt, "rate_limit_exceeded"},
    {"throttling phrase", 503, std::nullopt, "Throttling: slow down", "rate_limit_exceeded"},
    {"timeout phrase", std::nullopt, std::nullopt, "Read timeout", "provider_timeout"},
    {"refused phrase", std::nullopt, std::nullopt, "ECONNREFUSED 127.0.0.1:1", "provider_unreachable"},
    {"404 alone", 404, std::nullopt, "Not Found", "provider_endpoint_missing"},
    {"400 alone", 400, std::nullopt, std::nullopt, "invalid_request"},
    {"request phrase", 500, "invalid_request_error", std::nullopt, "invalid_request"},
    {"503 empty", 503, std::nullopt, "", "provider_runtime_error"},
    {"nothing at all", std::nullopt, std::nullopt, std::nullopt, "provider_runtime_error"},
    // Orderings.
    {"phrase beats 404", 404, std::nullopt, "model does not exist", "model_not_found"},
    {"quota before rate limit", 429, std::nullopt, "You exceeded your current quota", "quota_exceeded"},
    {"stream before 401", 401, std::nullopt, "Streaming is required", "stream_mode_required"},
    {"timeout before 400", 400, std::nullopt, "upstream timed out", "provider_timeout"},
    {"401 before access phrase", 401, std::nullopt, "forbidden", "invalid_api_key"},
    {"403 before model phrase", 403, std::nullopt, "model not found", "insufficient_permissions"},
    {"unreachable before 404", 404, std::nullopt, "host unreachable", "provider_unreachable"},
    {"any letters dns", std::nullopt, std::nullopt, "goodnsight", "provider_unreachable"},
    {"code and message are joined", std::nullopt, "rate", "limit", "rate_limit_exceeded"},
    {"surrounding blanks ignored", std::nullopt, "  ", "  BAD REQUEST  ", "invalid_request"},
};

TEST(ClassifyProviderError, RulesAndTheirOrder) {
    for (const auto& c : CLASSIFY_CASES) {
        SCOPED_TRACE(c.why);
        const auto got = classify_provider_error(c.status, c.code, c.message);
        EXPECT_EQ(got.error_code, c.want);
        EXPECT_EQ(got.message, provider_error_message(c.want));
    }
}

TEST(ClassifyProviderError, MessagesAreTheFixedTexts) {
    EXPECT_EQ(classify_provider_error(401, std::nullopt, "my own words").message, "API 密钥无效，请检查后重试");
    EXPECT_EQ(classify_provider_error(503, std::nullopt, std::nullopt).message, "模型服务返回异常，请稍后重试");
    EXPECT_EQ(classify_provider_error(429, std::nullopt, std::nullopt).message, "请求过于频繁，请稍后再试");
}

TEST(ClassifyProviderException, TakesTheStatusFromTheText) {
    const std::runtime_error forbidden("error code: 403 forbidden");
    EXPECT_EQ(classify_provider_exception(forbidden).error_code, "insufficient_permissions");
    EXPECT_EQ(classify_provider_exception(std::make_exception_ptr(std::runtime_error("Error code: 401"))).error_code, "invalid_api_key");
    EXPECT_EQ(classify_provider_exception(std::exception_ptr()).error_code, "provider_runtime_error");
    EXPECT_EQ(classify_provider_exception("Status code 404").error_code, "provider_endpoint_missing");
    EXPECT_EQ(classify_provider_exception("   ").error_code, "provider_runtime_error");
}

TEST(ExtractStatusCodeFromText, FindsThreeDigits) {
    struct Case {
        const char* text;
        std::optional<int> want;
    };
    const Case cases[] = {
        {"error code: 403 forbidden", 403},
        {"Status Code = 4041", 404},  // the first three digits
        {"STATUSCODE500", 500},
        {"error   code  :  429", 429},
        {"status: 500", std::nullopt},  // "code" is required
        {"error code: 40", std::nullopt},
        {"code 500", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(extract_status_code_from_text(c.text), c.want);
    }
}

TEST(ExtractProviderErrorDetails, ReadsEveryBodyShape) {
    struct Case {
        const char* why;
        Json body;
        std::optional<std::string> code;
        std::string message;
    };
    const Case cases[] = {
        {"nested error object", Json::parse(R"({"error":{"code":"invalid_api_key","message":"Bad key"}})"), "invalid_api_key", "Bad key"},
        {"number code is not a text", Json::parse(R"({"code":401,"detail":{"message":"  denied "}})"), std::nullopt, "denied"},
        {"top level first", Json::parse(R"({"type":"t","message":"m","error":{"code":"inner","message":"x"}})"), "t", "m"},
        {"error text is a message", Json::parse(R"({"error":"model not found"})"), std::nullopt, "model not found"},
        {"blank texts are skipped", Json::parse(R"({"error_code":"  ","code":"c","message":" ","detail":"d"})"), "c", "d"},
        {"missing only is filled", Json::parse(R"({"code":"outer","detail":{"code":"inner","message":"inner msg"}})"), "outer",
         "inner msg"},
        {"stops at first complete object", Json::parse(R"({"detail":{"code":"a","message":"b"},"error":{"code":"c","message":"d"}})"), "a",
         "b"},
        {"payload searched too", Json::parse(R"({"payload":{"error":{"type":"deep","detail":"deepest"}}})"), "deep", "deepest"},
        {"no message", Json::parse(R"({"code":"only"})"), "only", ""},
        {"text body", Json("  plain failure \n"), std::nullopt, "plain failure"},
        {"null body", Json(nullptr), std::nullopt, ""},
        {"number body", Json(42), std::nullopt, "42"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto [code, message] = extract_provider_error_details(c.body);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(message, c.message);
    }
}

}  // namespace
}  // namespace vellorin::services

namespace vellorin::services {
namespace {

TEST(MaskSecrets, HidesKeyLikeTokensAndTheKnownKeys) {
    struct Case {
        const char* why;
        const char* text;
        std::vector<std::string> keys;
        const char* want;
    };
    const Case cases[] = {
        {"bearer header echoed", "Invalid header Authorization: Bearer sk-abcdef123456", {}, "Invalid header Authorization: Bearer ***"},
        {"bearer of any case and token", "bearer eyJhbGciOi.x-y_z", {}, "bearer ***"},
        {"sk token alone", "Incorrect API key provided: sk-proj-AbCdEf0123456789.", {}, "Incorrect API key provided: sk-***."},
        {"short sk word kept", "install sk-learn first", {}, "install sk-learn first"},
        {"query parameters",
         "GET /v1/models?key=AIzaSyA0123&alt=json failed; token=abc",
         {},
         "GET /v1/models?key=***&alt=json failed; token=***"},
        {"known key anywhere",
         "quota of account 9f8e7d6c5b4a-secret exceeded (9f8e7d6c5b4a-secret)",
         {"  9f8e7d6c5b4a-secret "},
         "quota of account *** exceeded (***)"},
        {"short known key not searched", "a b c", {"b"}, "a b c"},
        {"known key inside a bearer", "Bearer my-long-key-42 rejected", {"my-long-key-42"}, "Bearer *** rejected"},
        {"nothing key-like", "连接失败：Couldn't connect to server", {}, "连接失败：Couldn't connect to server"},
        {"word ending in bearer", "cupbearer x", {}, "cupbearer x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(mask_secrets(c.text, c.keys), c.want);
    }
}

}  // namespace
}  // namespace vellorin::services
