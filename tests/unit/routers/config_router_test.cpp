#include "routers/config_router.h"

#include "fakes/fake_model_server.h"
#include "support/loop_runner.h"
#include "routers/model_listing.h"
#include "tools/write_plan.h"
#include "support/request_builder.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace vellorin::routers {
namespace {

using namespace std::chrono_literals;
using fakes::FakeModelServer;
using fakes::FakeReply;
using Json = nlohmann::ordered_json;

const services::ProbeTimeouts FAST{.discovery = {.connect = 300ms, .read = {}, .total = 400ms},
                                   .probe = {.connect = 300ms, .read = {}, .total = 400ms}};

std::string _read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class ConfigRoutes : public ::testing::Test {
protected:
    testing::LoopRunner loop;
    testing::TempDir dir;
    boost::asio::thread_pool pool{1};
    services::ConfigService config{dir / "config.toml", pool, "https://grsai.test/v1"};
    services::ToolService tools{config, tools::make_write_plan_tool()};
    services::ModelListingService listing{config, tools, {.ollama_host = ""}};
    FakeModelServer fake{FakeModelServer::Flavor::openai, {"gpt-a", "gpt-b", "gpt-c"}};
    http::Router router;

    ConfigRoutes() {
        register_config_routes(router, config, tools, FAST);
        register_model_listing_routes(router, listing);
    }

    Json call(const std::string& method, const std::string& path, const Json& body = nullptr) {
        http::Request req = testing::make_request(method, path, body.is_null() ? "" : body.dump());
        auto resp = loop.run(router.dispatch(req));
        EXPECT_EQ(resp.status, 200) << resp.body;
        return Json::parse(resp.body);
    }

    // A provider section pointing at the fake.
    Json section(const std::string& key, std::initializer_list<const char*> models) {
        Json m = Json::object();
        for (const char* name : models) {
            m[name] = {{"type", "text"}};
        }
        return {{"url", fake.base_url() + "/"}, {"api_key", key}, {"models", m}};
    }

    std::size_t completions() const { return fake.requests_to("/v1/chat/completions").size(); }
};

TEST_F(ConfigRoutes, ReadsTheConfiguration) {
    EXPECT_EQ(call("GET", "/api/config/exists"), Json::parse(R"({"exists":false})"));
    ASSERT_EQ(config.update_config_sync({{"custom", section("k", {"gpt-a"})}})["status"], "success");
    EXPECT_EQ(call("GET", "/api/config/exists"), Json::parse(R"({"exists":true})"));
    EXPECT_EQ(call("GET", "/api/config"), config.get_config());
}

TEST_F(ConfigRoutes, RefusedSaveChangesNothing) {
    ASSERT_EQ(config.update_config_sync({{"custom", section("k", {"gpt-a"})}})["status"], "success");
    const std::string file_before = _read(dir / "config.toml");
    const Json memory_before = config.get_config();

    // gpt-z is not served: the test completion answers 404 with model_not_found.
    const Json refusal = call("POST", "/api/config", {{"custom", section("k", {"gpt-a", "gpt-z"})}});
    EXPECT_EQ(refusal, Json::parse(R"({"status":"error",
        "message":"模型 custom:gpt-z 校验未通过，配置未保存：模型名称不存在，请检查模型名称是否正确",
        "provider":"custom","model_name":"gpt-z","validation_status":"invalid",
        "error_code":"model_not_found","tested_model":"gpt-z"})"));
    EXPECT_EQ(_read(dir / "config.toml"), file_before);
    EXPECT_EQ(config.get_config(), memory_before);

    // A service that does not answer in time refuses too, as undecided.
    fake.on("POST", "/v1/chat/completions", [] {
        FakeReply r;
        r.hang = true;
        return r;
    }());
    const Json timeout = call("POST", "/api/config", {{"custom", section("k", {"gpt-a", "gpt-b"})}});
    EXPECT_EQ(timeout["validation_status"], "unverified");
    EXPECT_EQ(timeout["error_code"], "provider_timeout");
    EXPECT_EQ(_read(dir / "config.toml"), file_before);
    EXPECT_EQ(config.get_config(), memory_before);
}

TEST_F(ConfigRoutes, SaveTestsOnlyWhatIsNewOrRepointed) {
    ASSERT_EQ(config.update_config_sync({{"custom", section("k", {"gpt-a", "gpt-b"})}})["status"], "success");
    struct Case {
        const char* why;
        Json posted;
        std::size_t tests;
    };
    const Case cases[] = {
        {"nothing changed", {{"custom", section("k", {"gpt-a", "gpt-b"})}}, 0},
        {"one model added", {{"custom", section("k", {"gpt-a", "gpt-b", "gpt-c"})}}, 1},
        {"key changed: every text model", {{"custom", section("k2", {"gpt-a", "gpt-b", "gpt-c"})}}, 3},
        {"image models are not tested",
         {{"custom", {{"url", fake.base_url()}, {"api_key", "k3"}, {"models", {{"dall-e", {{"type", "image"}}}}}}}},
         0},
        {"empty key: stored untested", {{"other", section("", {"gpt-x"})}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto before = completions();
        EXPECT_EQ(call("POST", "/api/config", c.posted), Json::parse(R"({"status":"success","message":"配置保存成功"})"));
        EXPECT_EQ(completions() - before, c.tests);
        EXPECT_EQ(config.get_config(), c.posted);
    }
}

TEST_F(ConfigRoutes, SavingRebuildsTheToolList) {
    EXPECT_EQ(call("GET", "/api/list_tools"), Json::array());
    call("POST", "/api/config", {{"grsai", {{"url", "https://grsai.test/v1"}, {"api_key", "gk"}, {"models", Json::object()}}}});
    const Json listed = call("GET", "/api/list_tools");
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(
        listed[0],
        Json::parse(R"({"id":"generate_image_by_gpt_image_1_grsai","provider":"grsai","type":"image","display_name":"GPT Image 1"})"));
    // A key of blanks is trimmed by the store, so the tools go again.
    call("POST", "/api/config", {{"grsai", {{"url", "https://grsai.test/v1"}, {"api_key", "   "}}}});
    EXPECT_EQ(call("GET", "/api/list_tools"), Json::array());
}

TEST_F(ConfigRoutes, TestRoutesReportInTheBody) {
    // Null and absent fields count as empty; trailing slashes go.
    EXPECT_EQ(
        call("POST", "/api/config/test", {{"provider", "custom"}, {"url", fake.base_url() + "///"}, {"api_key", "k"}, {"models", nullptr}}),
        Json::parse(R"({"ok":true,"message":"连接成功，测试模型：gpt-a","status":"valid","tested_model":"gpt-a"})"));
    EXPECT_EQ(call("POST", "/api/config/test", {{"provider", nullptr}}),
              Json::parse(R"({"ok":false,"message":"API 地址不能为空","status":"unverified","error_code":"provider_url_missing"})"));

    EXPECT_EQ(call("POST", "/api/config/test-model",
                   {{"provider", "custom"}, {"url", fake.base_url()}, {"api_key", "k"}, {"model_name", "gpt-b"}}),
              Json::parse(R"({"status":"valid","message":"模型 gpt-b 校验通过，可以使用。","tested_model":"gpt-b"})"));
    fake.on("POST", "/v1/chat/completions", FakeReply::json(429, {{"error", {{"message", "Rate limit reached"}}}}));
    EXPECT_EQ(
        call("POST", "/api/config/test-model",
             {{"provider", "custom"}, {"url", fake.base_url()}, {"api_key", "k"}, {"model_name", "gpt-b"}, {"model_type", "text"}}),
        Json::parse(
            R"({"status":"unverified","message":"请求过于频繁，请稍后再试","error_code":"rate_limit_exceeded","tested_model":"gpt-b"})"));
}

TEST_F(ConfigRoutes, UnstorableSaveIsRefusedWith400BeforeAnyTest) {
    ASSERT_EQ(config.update_config_sync({{"custom", section("k", {"gpt-a"})}})["status"], "success");
    const std::string file_before = _read(dir / "config.toml");
    Json posted = {{"custom", section("k2", {"gpt-a", "gpt-b"})}, {"version", 2}};
    http::Request req = testing::make_request("POST", "/api/config", posted.dump());
    const auto resp = loop.run(router.dispatch(req));
    EXPECT_EQ(resp.status, 400);
    EXPECT_EQ(Json::parse(resp.body)["detail"], "Configuration cannot be stored: \"version\" is not a provider section (an object)");
    EXPECT_EQ(completions(), 0u);
    EXPECT_EQ(_read(dir / "config.toml"), file_before);
    EXPECT_EQ(config.get_config()["custom"]["api_key"], "k");
}

// A service that echoes what it was sent: neither the key of the request nor any configured key
// comes back to the client.
TEST_F(ConfigRoutes, ProviderTextsNeverShowAKey) {
    const std::string configured = "cfg-secret-0123456789";
    const std::string posted = "posted-secret-9876543210";
    ASSERT_EQ(config.update_config_sync({{"custom", section(configured, {"gpt-a"})}})["status"], "success");
    fake.on(
        "GET", "/v1/models",
        FakeReply::json(500, {{"error", {{"message", "keys " + configured + ", " + posted + "; Authorization: Bearer sk-abcdefghijk"}}}}));
    const Json tested = call("POST", "/api/config/test",
                             {{"provider", "custom"}, {"url", fake.base_url()}, {"api_key", posted}, {"models", Json::object()}});
    EXPECT_EQ(tested["message"], "读取模型列表失败 (500)：keys ***, ***; Authorization: Bearer ***");

    const Json listed = call("GET", "/api/list_models");
    ASSERT_EQ(listed.size(), 1u);
    const std::string listing_message = listed[0]["validation_message"];
    EXPECT_EQ(listing_message.find(configured), std::string::npos) << listing_message;
    EXPECT_NE(listing_message.find("Bearer ***"), std::string::npos) << listing_message;
}

}  // namespace
}  // namespace vellorin::routers
