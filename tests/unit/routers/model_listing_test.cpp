#include "routers/model_listing.h"

#include "fakes/fake_model_server.h"
#include "support/loop_runner.h"
#include "tools/write_plan.h"
#include "support/request_builder.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace vellorin::routers {
namespace {

using namespace std::chrono_literals;
using fakes::FakeModelServer;
using fakes::FakeReply;
using Json = nlohmann::ordered_json;

class ModelListing : public ::testing::Test {
protected:
    testing::LoopRunner loop;
    testing::TempDir dir;
    boost::asio::thread_pool pool{1};
    services::ConfigService config{dir / "config.toml", pool, "https://grsai.test/v1"};
    services::ToolService tools{config, tools::make_write_plan_tool()};
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    FakeModelServer ollama{FakeModelServer::Flavor::ollama, {"llama3", "qwen2"}};
    FakeModelServer openai{FakeModelServer::Flavor::openai, {"gpt-a"}};
    services::ModelListingService listing{config, tools, {.now = [this] { return now; }, .ollama_host = ""}};
    http::Router router;

    ModelListing() { register_model_listing_routes(router, listing); }

    Json get(const std::string& path) {
        http::Request req = testing::make_request("GET", path);
        auto resp = loop.run(router.dispatch(req));
        EXPECT_EQ(resp.status, 200);
        return Json::parse(resp.body);
    }
    std::size_t tag_requests() const { return ollama.requests_to("/api/tags").size(); }
};

TEST_F(ModelListing, OllamaFirstThenProvidersWithTheirValidation) {
    ASSERT_EQ(config.update_config_sync(Json::parse(R"({
        "custom": {"url": ")" + openai.base_url() + R"( ", "api_key": " k ", "models": {
            "gpt-a": {"type": "text"}, "gpt-missing": {}, "img": {"type": "image"}, "blank": {"type": ""}}},
        "nokey": {"url": "http://127.0.0.1:1/v1", "api_key": "", "models": {"m": {"type": "text"}}},
        "comfyui": {"url": "http://127.0.0.1:8188", "api_key": "", "models": {}},
        "ollama": {"url": ")" + ollama.base_url() + R"(", "models": {}}})"))["status"],
              "success");
    const Json want = Json::parse(R"([
        {"provider":"ollama","model":"llama3","url":")" +
                                  ollama.base_url() + R"(","type":"text","validation_status":"valid"},
        {"provider":"ollama","model":"qwen2","url":")" +
                                  ollama.base_url() + R"(","type":"text","validation_status":"valid"},
        {"provider":"custom","model":"gpt-a","url":")" +
                                  openai.base_url() + R"(","type":"text","validation_status":"valid"},
        {"provider":"custom","model":"gpt-missing","url":")" +
                                  openai.base_url() + R"(","type":"text","validation_status":"invalid",
         "validation_error_code":"model_not_found",
         "validation_message":"模型 gpt-missing 不在服务端模型列表中，请检查模型名称是否正确。"}])");
    EXPECT_EQ(get("/api/list_models"), want);
    // One catalogue read per provider, no test completion.
    EXPECT_EQ(openai.requests_to("/v1/models").size(), 1u);
    EXPECT_EQ(openai.requests_to("/v1/chat/completions").size(), 0u);
}

TEST_F(ModelListing, OllamaListIsCachedAfterSuccessAndAfterFailure) {
    ASSERT_EQ(config.update_config_sync({{"ollama", {{"url", ollama.base_url()}}}})["status"], "success");
    EXPECT_EQ(get("/api/list_models").size(), 2u);
    EXPECT_EQ(tag_requests(), 1u);
    now += 14s;
    EXPECT_EQ(get("/api/list_models").size(), 2u);
    EXPECT_EQ(tag_requests(), 1u);
    now += 2s;
    // Expired: asked again, and this time Ollama fails.
    ollama.on("GET", "/api/tags", FakeReply::text(500, "boom"));
    EXPECT_EQ(get("/api/list_models"), Json::array());
    EXPECT_EQ(tag_requests(), 2u);
    ollama.on("GET", "/api/tags", FakeModelServer::ollama_tags({"back"}));
    now += 29s;
    EXPECT_EQ(get("/api/list_models"), Json::array());
    EXPECT_EQ(tag_requests(), 2u);
    now += 2s;
    EXPECT_EQ(get("/api/list_models")[0]["model"], "back");
    EXPECT_EQ(tag_requests(), 3u);
}

TEST_F(ModelListing, OllamaThatNeverAnswersCostsItsDeadlines) {
    FakeReply silent;
    silent.hang = true;
    ollama.on("GET", "/api/tags", silent);
    ASSERT_EQ(config.update_config_sync({{"ollama", {{"url", ollama.base_url()}}}})["status"], "success");
    EXPECT_EQ(get("/api/list_models"), Json::array());
    EXPECT_EQ(tag_requests(), 1u);
    EXPECT_EQ(get("/api/list_models"), Json::array());
    EXPECT_EQ(tag_requests(), 1u);
}

TEST_F(ModelListing, ToolsNeedAKeyExceptComfyui) {
    ASSERT_EQ(config.update_config_sync(Json::parse(R"({
        "grsai": {"url": "https://g", "api_key": "gk"},
        "comfyui": {"url": "http://127.0.0.1:8188", "api_key": ""}})"))["status"],
              "success");
    loop.run(tools.initialize());
    tools.register_tool("comfyui_flow", {std::make_shared<services::ToolFunction>(), "comfyui", "flow", "image"});
    tools.register_tool("orphan", {std::make_shared<services::ToolFunction>(), "replicate", std::nullopt, std::nullopt});
    const Json listed = get("/api/list_tools");
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_EQ(listed[3], Json::parse(R"({"id":"comfyui_flow","provider":"comfyui","type":"image","display_name":"flow"})"));
}

}  // namespace
}  // namespace vellorin::routers
