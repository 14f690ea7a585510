#include "services/provider_probe.h"

#include "fakes/fake_http_server.h"
#include "fakes/fake_model_server.h"
#include "support/loop_runner.h"
#include "fakes/test_pki.h"

#include <gtest/gtest.h>

namespace vellorin::services {
namespace {

using namespace std::chrono_literals;
using fakes::FakeModelServer;
using fakes::FakeReply;
using Json = nlohmann::ordered_json;
using VS = ValidationStatus;

// Short deadlines so the time-out rows finish quickly; the real ones are 8 s and 12 s.
const ProbeTimeouts FAST{.discovery = {.connect = 300ms, .read = {}, .total = 400ms},
                         .probe = {.connect = 300ms, .read = {}, .total = 400ms}};

FakeReply _hang() {
    FakeReply r;
    r.hang = true;
    return r;
}

const std::string LONG_TEXT(300, 'x');

std::string _unreachable_url() { return "http://127.0.0.1:" + std::to_string(fakes::closed_port()) + "/v1"; }

TEST(DiscoverProviderTextModels, EveryAnswerOfTheCatalogue) {
    struct Case {
        const char* why;
        std::optional<FakeReply> reply;  // none: the catalogue of the fake
        VS status;
        std::vector<std::string> ids;
        std::optional<std::string> code;
        std::optional<std::string> message;
    };
    const Case cases[] = {
        {"catalogue", std::nullopt, VS::valid, {"gpt-a", "gpt-b"}, std::nullopt, std::nullopt},
        {"object without data", FakeReply::json(200, {{"models", {"x"}}}), VS::valid, {}, std::nullopt, std::nullopt},
        {"empty body", FakeReply::text(200, ""), VS::valid, {}, std::nullopt, std::nullopt},
        {"array of objects and ids",
         FakeReply::json(200, Json::parse(R"([{"id":"a"},"b",{"id":""},{"name":"c"},3])")),
         VS::valid,
         {"a", "b"},
         std::nullopt,
         std::nullopt},
        {"not JSON",
         FakeReply::text(200, "<html>"),
         VS::unverified,
         {},
         "provider_models_discovery_failed",
         "模型列表响应格式异常，无法解析。"},
        {"401", FakeReply::json(401, {{"error", "no"}}), VS::unverified, {}, "invalid_api_key", "API 密钥无效，请检查后重试。"},
        {"403", FakeReply::text(403, ""), VS::unverified, {}, "insufficient_permissions", "API 密钥权限不足，无法读取模型列表。"},
        {"404", FakeReply::text(404, "nope"), VS::unverified, {}, "provider_models_endpoint_missing", "服务不兼容（缺少 /models 接口）。"},
        {"500 with JSON",
         FakeReply::json(500, {{"error", {{"message", "boom"}}}}),
         VS::unverified,
         {},
         "provider_models_discovery_failed",
         "读取模型列表失败 (500)：boom"},
        {"500 with long text",
         FakeReply::text(500, LONG_TEXT),
         VS::unverified,
         {},
         "provider_models_discovery_failed",
         "读取模型列表失败 (500)：" + std::string(180, 'x')},
        {"500 with empty body", FakeReply::text(500, ""), VS::unverified, {}, "provider_models_discovery_failed", "读取模型列表失败 (500)"},
        {"redirect not followed",
         [] {
             auto r = FakeReply::text(302, "");
             r.headers.emplace_back("Location", "/v1/other");
             return r;
         }(),
         VS::unverified,
         {},
         "provider_models_discovery_failed",
         "读取模型列表失败 (302)"},
        {"time-out", _hang(), VS::unverified, {}, "provider_timeout", "读取模型列表超时，请稍后重试。"},
    };
    testing::LoopRunner loop;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        FakeModelServer fake(FakeModelServer::Flavor::openai, {"gpt-a", "gpt-b"});
        if (c.reply) {
            fake.on("GET", "/v1/models", *c.reply);
        }
        const auto r = loop.run(discover_provider_text_models(fake.base_url() + "//", " sk-test ", FAST));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.model_ids, c.ids);
        EXPECT_EQ(r.error_code, c.code);
        EXPECT_EQ(r.message, c.message);
        ASSERT_GE(fake.requests_to("/v1/models").size(), 1u);
        EXPECT_EQ(fake.requests_to("/v1/models")[0].header("authorization"), "Bearer sk-test");
    }
    const auto refused = loop.run(discover_provider_text_models(_unreachable_url(), "k", FAST));
    EXPECT_EQ(refused.error_code, "provider_unreachable");
    EXPECT_EQ(refused.message, "无法连接到模型服务，请检查 API 地址或网络。");
    const auto no_url = loop.run(discover_provider_text_models("///", "k", FAST));
    EXPECT_EQ(no_url.error_code, "provider_url_missing");
    EXPECT_EQ(no_url.message, "API 地址不能为空");
}

TEST(ValidateConfiguredModelName, JudgesAgainstTheCatalogue) {
    ModelDiscoveryResult found{VS::valid, {"m1"}, std::nullopt, std::nullopt};
    ModelDiscoveryResult empty{VS::valid, {}, std::nullopt, std::nullopt};
    ModelDiscoveryResult failed{VS::unverified, {}, "provider_timeout", "读取模型列表超时，请稍后重试。"};
    const std::string dashscope = "https://dashscope.aliyuncs.com/compatible-mode/v1/";
    struct Case {
        const char* why;
        std::string provider, url, name;
        const ModelDiscoveryResult* discovery;
        VS status;
        std::optional<std::string> code, message;
    };
    const Case cases[] = {
        {"listed", "openai", "https://api.example.com/v1", "m1", &found, VS::valid, std::nullopt, std::nullopt},
        {"missing, authoritative", "openai", "https://api.example.com/v1", "m2", &found, VS::invalid, "model_not_found",
         "模型 m2 不在服务端模型列表中，请检查模型名称是否正确。"},
        {"empty catalogue, authoritative", "openai", "https://api.example.com/v1", "m1", &empty, VS::invalid, "model_not_found",
         "模型 m1 不在服务端模型列表中，请检查模型名称是否正确。"},
        {"missing, compatible mode", "custom", dashscope, "m2", &found, VS::unverified, std::nullopt,
         "模型 m2 没出现在服务端模型列表中，将在实际调用时继续确认。"},
        {"missing, qwen on dashscope", " Qwen ", "https://DashScope.aliyuncs.com/api/v1", "m2", &found, VS::unverified, std::nullopt,
         "模型 m2 没出现在服务端模型列表中，将在实际调用时继续确认。"},
        {"other provider on dashscope api", "custom", "https://dashscope.aliyuncs.com/api/v1", "m2", &found, VS::invalid, "model_not_found",
         "模型 m2 不在服务端模型列表中，请检查模型名称是否正确。"},
        {"discovery failed", "openai", "https://api.example.com/v1", "m1", &failed, VS::unverified, "provider_timeout",
         "读取模型列表超时，请稍后重试。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto j = validate_configured_model_name(c.provider, c.url, c.name, *c.discovery);
        EXPECT_EQ(j.status, c.status);
        EXPECT_EQ(j.error_code, c.code);
        EXPECT_EQ(j.message, c.message);
    }
}

TEST(PickTextModelName, FirstTextEntryInMapOrder) {
    struct Case {
        const char* models;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {R"({"img":{"type":"image"},"b":{"type":"text"},"a":{"type":"text"}})", "b"},
        {R"({"img":{"type":"image"},"plain":"x"})", "plain"},
        {R"({"img":{"type":"image"},"untyped":{}})", "untyped"},
        {R"({"img":{"type":"image"},"blank":{"type":" "}})", "blank"},
        {R"({"img":{"type":"image"},"vid":{"type":"video"}})", std::nullopt},
        {R"({})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.models);
        EXPECT_EQ(pick_text_model_name(Json::parse(c.models)), c.want);
    }
}

struct ProbeCase {
    const char* why;
    std::string method, path;  // route replaced; empty: the fake answers normally
    std::optional<FakeReply> reply;
    Json models;
    bool ok;
    VS status;
    std::optional<std::string> code;
    std::string message;
    std::optional<std::string> tested;
};

void _check(const ProviderProbeResult& r, const ProbeCase& c) {
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.error_code, c.code);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.tested_model, c.tested);
}

TEST(ProbeProviderConfig, OpenAiCompatibleService) {
    const Json configured = {{"gpt-a", {{"type", "text"}}}};
    const Json images_only = {{"img", {{"type", "image"}}}};
    const ProbeCase cases[] = {
        {"configured model answers", "", "", std::nullopt, configured, true, VS::valid, std::nullopt, "连接成功，测试模型：gpt-a", "gpt-a"},
        {"no text model: a discovered one is tested", "", "", std::nullopt, images_only, true, VS::valid, std::nullopt,
         "连接成功，测试模型：gpt-a", "gpt-a"},
        {"empty catalogue", "GET", "/v1/models", FakeModelServer::openai_models({}), images_only, false, VS::invalid, "model_not_found",
         "未发现可用文本模型，请先在设置中添加模型", std::nullopt},
        {"no model and catalogue refused with 401", "GET", "/v1/models", FakeReply::text(401, ""), images_only, false, VS::invalid,
         "invalid_api_key", "API 密钥无效，请检查后重试。", std::nullopt},
        {"catalogue failure does not stop a configured model", "GET", "/v1/models", FakeReply::text(500, "down"), configured, true,
         VS::valid, std::nullopt, "连接成功，测试模型：gpt-a", "gpt-a"},
        {"completion 401", "POST", "/v1/chat/completions", FakeReply::json(401, {{"error", {{"message", "Incorrect API key"}}}}),
         configured, false, VS::invalid, "invalid_api_key", "API 密钥无效，请检查后重试", "gpt-a"},
        {"completion 403", "POST", "/v1/chat/completions", FakeReply::text(403, "nope"), configured, false, VS::invalid,
         "insufficient_permissions", "当前账号没有这个模型或接口的使用权限", "gpt-a"},
        {"completion 404 with model code", "POST", "/v1/chat/completions",
         FakeReply::json(404, {{"error", {{"code", "model_not_found"}, {"message", "no"}}}}), configured, false, VS::invalid,
         "model_not_found", "模型名称不存在，请检查模型名称是否正确", "gpt-a"},
        {"completion 404 bare", "POST", "/v1/chat/completions", FakeReply::text(404, ""), configured, false, VS::invalid,
         "provider_endpoint_missing", "API 地址不兼容，缺少必要接口", "gpt-a"},
        {"completion 429", "POST", "/v1/chat/completions", FakeReply::json(429, {{"error", {{"message", "slow down"}}}}), configured, false,
         VS::unverified, "rate_limit_exceeded", "请求过于频繁，请稍后再试", "gpt-a"},
        {"completion 500 JSON", "POST", "/v1/chat/completions", FakeReply::json(500, {{"error", {{"message", "oops"}}}}), configured, false,
         VS::unverified, "provider_runtime_error", "模型服务返回异常，请稍后重试", "gpt-a"},
        // Only the first 180 characters are classified, so a phrase after them does not count.
        {"completion 500 long text", "POST", "/v1/chat/completions", FakeReply::text(500, LONG_TEXT + " quota"), configured, false,
         VS::unverified, "provider_runtime_error", "模型服务返回异常，请稍后重试", "gpt-a"},
        {"completion time-out", "POST", "/v1/chat/completions", _hang(), configured, false, VS::unverified, "provider_timeout",
         "连接超时，请检查网络或 API 地址", std::nullopt},
    };
    testing::LoopRunner loop;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        FakeModelServer fake(FakeModelServer::Flavor::openai, {"gpt-a", "gpt-b"});
        if (c.reply) {
            fake.on(c.method, c.path, *c.reply);
        }
        _check(loop.run(probe_provider_config("custom", fake.base_url() + "/", "sk", c.models, FAST)), c);
    }
    // The test call carries the one-token body.
    FakeModelServer fake(FakeModelServer::Flavor::openai, {"gpt-a"});
    loop.run(probe_provider_config("custom", fake.base_url(), "sk", configured, FAST));
    ASSERT_EQ(fake.requests_to("/v1/chat/completions").size(), 1u);
    EXPECT_EQ(fake.requests_to("/v1/chat/completions")[0].json(),
              Json::parse(R"({"model":"gpt-a","messages":[{"role":"user","content":"ping"}],"max_tokens":1,"temperature":0})"));

    // Refused: without a model the discovery's answer is reported; with one, the call's.
    const std::string down = _unreachable_url();
    _check(
        loop.run(probe_provider_config("custom", down, "sk", images_only, FAST)),
        {"", "", "", {}, {}, false, VS::unverified, "provider_unreachable", "无法连接到模型服务，请检查 API 地址或网络。", std::nullopt});
    _check(loop.run(probe_provider_config("custom", down, "sk", configured, FAST)),
           {"", "", "", {}, {}, false, VS::unverified, "provider_unreachable", "无法连接到服务器，请检查 API 地址", std::nullopt});
    _check(loop.run(probe_provider_config("custom", "//", "sk", configured, FAST)),
           {"", "", "", {}, {}, false, VS::unverified, "provider_url_missing", "API 地址不能为空", std::nullopt});
}

TEST(ProbeProviderConfig, OllamaService) {
    const Json configured = {{"llama3", {{"type", "text"}}}};
    const Json none = Json::object();
    const ProbeCase cases[] = {
        {"configured model answers", "", "", std::nullopt, configured, true, VS::valid, std::nullopt, "连接成功，测试模型：llama3",
         "llama3"},
        {"first pulled model is tested", "", "", std::nullopt, none, true, VS::valid, std::nullopt, "连接成功，测试模型：qwen2", "qwen2"},
        {"nothing pulled", "GET", "/api/tags", FakeModelServer::ollama_tags({}), none, false, VS::invalid, "model_not_found",
         "未发现可用 Ollama 文本模型，请先拉取模型", std::nullopt},
        {"tags 401", "GET", "/api/tags", FakeReply::text(401, ""), configured, false, VS::invalid, "invalid_api_key",
         "鉴权失败，请检查配置", std::nullopt},
        {"tags 403", "GET", "/api/tags", FakeReply::text(403, ""), configured, false, VS::invalid, "insufficient_permissions",
         "权限不足，请检查配置", std::nullopt},
        {"tags 500", "GET", "/api/tags", FakeReply::json(500, {{"error", "disk"}}), configured, false, VS::unverified,
         "provider_unreachable", "Ollama 连接失败 (500)：disk", std::nullopt},
        {"tags not JSON", "GET", "/api/tags", FakeReply::text(200, "garbage"), configured, false, VS::unverified, "provider_request_failed",
         "", std::nullopt},
        {"generate 404", "POST", "/api/generate", FakeReply::json(404, {{"error", "model not found"}}), configured, false, VS::invalid,
         "model_not_found", "Ollama 推理调用失败 (404)：model not found", "llama3"},
        {"generate 403", "POST", "/api/generate", FakeReply::text(403, ""), configured, false, VS::unverified, "insufficient_permissions",
         "Ollama 推理调用失败 (403)", "llama3"},
        {"generate 500 with error text", "POST", "/api/generate", FakeReply::json(500, {{"error", "out of memory"}}), configured, false,
         VS::unverified, "provider_request_failed", "Ollama 推理调用失败 (500)：out of memory", "llama3"},
    };
    testing::LoopRunner loop;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        FakeModelServer fake(FakeModelServer::Flavor::ollama, {"qwen2", "llama3"});
        if (c.reply) {
            fake.on(c.method, c.path, *c.reply);
        }
        const auto r = loop.run(probe_provider_config("ollama", fake.base_url(), "", c.models, FAST));
        if (c.message.empty()) {
            EXPECT_TRUE(r.message.starts_with("连接失败：")) << r.message;
            ProbeCase expected = c;
            expected.message = r.message;
            _check(r, expected);
        } else {
            _check(r, c);
        }
    }
    FakeModelServer fake(FakeModelServer::Flavor::ollama, {"llama3"});
    loop.run(probe_provider_config("ollama", fake.base_url(), "", configured, FAST));
    ASSERT_EQ(fake.requests_to("/api/generate").size(), 1u);
    EXPECT_EQ(fake.requests_to("/api/generate")[0].json(),
              Json::parse(R"({"model":"llama3","prompt":"ping","stream":false,"options":{"num_predict":1}})"));
}

TEST(ValidateProviderModel, TestsOneNamedModel) {
    testing::LoopRunner loop;
    FakeModelServer openai(FakeModelServer::Flavor::openai, {"gpt-a", "gpt-b"});
    FakeModelServer ollama(FakeModelServer::Flavor::ollama, {"llama3"});

    auto ok = loop.run(validate_provider_model("custom", openai.base_url(), "sk", "  gpt-b ", "", FAST));
    EXPECT_EQ(ok.status, VS::valid);
    EXPECT_EQ(ok.message, "模型 gpt-b 校验通过，可以使用。");
    EXPECT_EQ(ok.tested_model, "gpt-b");
    EXPECT_EQ(ok.error_code, std::nullopt);

    // An image model is not a text model, so a discovered one is tested; the message still names
    // the requested model.
    auto image = loop.run(validate_provider_model("custom", openai.base_url(), "sk", "dall-e", "image", FAST));
    EXPECT_EQ(image.status, VS::valid);
    EXPECT_EQ(image.message, "模型 dall-e 校验通过，可以使用。");
    EXPECT_EQ(image.tested_model, "gpt-a");

    auto missing = loop.run(validate_provider_model("custom", openai.base_url(), "sk", "gpt-z", "text", FAST));
    EXPECT_EQ(missing.status, VS::invalid);
    EXPECT_EQ(missing.error_code, "model_not_found");
    EXPECT_EQ(missing.tested_model, "gpt-z");

    auto empty = loop.run(validate_provider_model("custom", openai.base_url(), "sk", "  ", "text", FAST));
    EXPECT_EQ(empty.status, VS::invalid);
    EXPECT_EQ(empty.error_code, "model_not_found");
    EXPECT_EQ(empty.message, "模型名称不能为空");

    // The status follows the code: an Ollama refusal the probe leaves undecided is invalid here.
    ollama.on("POST", "/api/generate", FakeReply::text(403, ""));
    auto refused = loop.run(validate_provider_model("ollama", ollama.base_url(), "", "llama3", "text", FAST));
    EXPECT_EQ(refused.status, VS::invalid);
    EXPECT_EQ(refused.error_code, "insufficient_permissions");

    auto timeout = loop.run(validate_provider_model("custom", _unreachable_url(), "sk", "gpt-a", "text", FAST));
    EXPECT_EQ(timeout.status, VS::unverified);
    EXPECT_EQ(timeout.error_code, "provider_unreachable");
    EXPECT_EQ(timeout.tested_model, "gpt-a");
}

// A certificate the platform does not trust, and a TLS client talking to a plain HTTP server:
// to the user both are a service that cannot be reached.
TEST(ProviderTls, HandshakeAndCertificateFailuresAreConnectionFailures) {
    fakes::TestPki pki;
    ASSERT_TRUE(pki.ok());
    const auto answer = [](const fakes::FakeRequest&) { return FakeModelServer::openai_models({"gpt-a"}); };
    fakes::FakeHttpServer untrusted(answer, "127.0.0.1", fakes::FakeTls{pki.cert(), pki.key()});
    fakes::FakeHttpServer plain(answer);
    const Json configured = {{"gpt-a", {{"type", "text"}}}};
    struct Case {
        const char* why;
        std::string url;
    };
    const Case cases[] = {
        {"untrusted certificate", untrusted.base_url() + "/v1"},
        {"TLS to a plain HTTP server", "https://127.0.0.1:" + std::to_string(plain.port()) + "/v1"},
    };
    // These fail at once; the deadlines only leave room for a slow handshake on a loaded machine,
    // which with FAST's would be reported as a time-out instead.
    const ProbeTimeouts roomy{.discovery = {.connect = 10s, .read = {}, .total = 20s}, .probe = {.connect = 10s, .read = {}, .total = 20s}};
    testing::LoopRunner loop;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto d = loop.run(discover_provider_text_models(c.url, "sk-tls-test-key", roomy));
        EXPECT_EQ(d.status, VS::unverified);
        EXPECT_EQ(d.error_code, "provider_unreachable");
        EXPECT_EQ(d.message, "无法连接到模型服务，请检查 API 地址或网络。");
        const auto p = loop.run(probe_provider_config("custom", c.url, "sk-tls-test-key", configured, roomy));
        _check(p, {"", "", "", {}, {}, false, VS::unverified, "provider_unreachable", "无法连接到服务器，请检查 API 地址", std::nullopt});
    }
}

TEST(ProviderAnswers, TooDeepOrEchoingAnswersAreProviderFailures) {
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    const std::string key = "sk-echoed-0123456789";
    testing::LoopRunner loop;
    {
        FakeModelServer fake(FakeModelServer::Flavor::openai, {"gpt-a"});
        fake.on("GET", "/v1/models", FakeReply::text(200, "{\"data\":" + deep + "}", "application/json"));
        const auto r = loop.run(discover_provider_text_models(fake.base_url(), key, FAST));
        EXPECT_EQ(r.error_code, "provider_models_discovery_failed");
        EXPECT_EQ(r.message, "模型列表响应格式异常，无法解析。");
    }
    {
        FakeModelServer fake(FakeModelServer::Flavor::openai, {"gpt-a"});
        fake.on("GET", "/v1/models", FakeReply::json(500, {{"error", {{"message", "key " + key + " revoked"}}}}));
        const auto r = loop.run(discover_provider_text_models(fake.base_url(), key, FAST));
        EXPECT_EQ(r.message, "读取模型列表失败 (500)：key *** revoked");
    }
    {
        FakeModelServer fake(FakeModelServer::Flavor::ollama, {"llama3"});
        fake.on("GET", "/api/tags", FakeReply::text(200, "{\"models\":" + deep + "}", "application/json"));
        const auto r = loop.run(probe_provider_config("ollama", fake.base_url(), "", Json::object(), FAST));
        EXPECT_EQ(r.error_code, "provider_request_failed");
        EXPECT_NE(r.message.find("deeper than 128 levels"), std::string::npos) << r.message;
    }
    {
        FakeModelServer fake(FakeModelServer::Flavor::ollama, {"llama3"});
        fake.on("POST", "/api/generate", FakeReply::json(500, {{"error", "header was Authorization: Bearer abc.def"}}));
        const auto r = loop.run(probe_provider_config("ollama", fake.base_url(), "", Json::object(), FAST));
        EXPECT_EQ(r.message, "Ollama 推理调用失败 (500)：header was Authorization: Bearer ***");
    }
}

}  // namespace
}  // namespace vellorin::services
