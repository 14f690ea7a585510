#include "tools/video_generation/video_generation_core.h"
#include "tools/video_providers/volces_provider.h"
#include "unit/tools/providers/provider_fixture.h"

namespace vellorin::tools {
namespace {

using namespace std::chrono_literals;
using fakes::FakeMediaServices;
using fakes::FakeReply;
using testing::Json;
using testing::ProviderTest;

const std::string KEY = "ark-test-key-0123456789";
const std::string TASKS = "/ark/api/v3/contents/generations/tasks";

class VideoProviders : public ProviderTest {
protected:
    void SetUp() override { configure({{"volces", {{"url", fake.ark_url() + "/"}, {"api_key", KEY}}}}); }

    VolcesVideoProvider provider() { return VolcesVideoProvider(ctx, {.interval = 1ms}); }
    // A registry whose provider polls without the real wait.
    VideoProviderRegistry fast_registry() {
        VideoProviderRegistry r;
        r.add("volces", [](MediaContext& c) { return std::make_unique<VolcesVideoProvider>(c, VolcesVideoPolling{.interval = 1ms}); });
        return r;
    }
};

TEST_F(VideoProviders, TaskBodyByNumberOfReferences) {
    using Refs = std::optional<std::vector<std::string>>;
    struct Case {
        const char* name;
        Refs refs;
        Json content;
    };
    const Json text_with_rt = {{"type", "text"}, {"text", "a wave --resolution 720p --dur 10 --camerafixed false --wm false --rt 16:9"}};
    const Json text = {{"type", "text"}, {"text", "a wave --resolution 720p --dur 10 --camerafixed false --wm false"}};
    const Json a = {{"url", "https://x/a.png"}};
    const Json b = {{"url", "https://x/b.png"}};
    const Case cases[] = {
        {"none", std::nullopt, Json::array({text_with_rt})},
        {"empty list", std::vector<std::string>{}, Json::array({text_with_rt})},
        {"one", std::vector<std::string>{"https://x/a.png"}, Json::array({text, {{"type", "image_url"}, {"image_url", a}}})},
        {"two", std::vector<std::string>{"https://x/a.png", "https://x/b.png"},
         Json::array({text,
                      {{"type", "image_url"}, {"image_url", a}, {"role", "first_frame"}},
                      {{"type", "image_url"}, {"image_url", b}, {"role", "last_frame"}}})},
        {"three", std::vector<std::string>{"1", "2", "3"}, Json::array({text})},
    };
    auto p = provider();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const VideoRequest req{
            .prompt = "a wave", .model = "m", .resolution = "720p", .duration = 10, .input_images = c.refs, .camera_fixed = false};
        EXPECT_EQ(p.build_request(req), (Json{{"model", "m"}, {"content", c.content}}));
    }
    // Without a model: the configured name up to "by", trailing "_" removed.
    EXPECT_EQ(p.build_request({.prompt = "x"})["model"], "doubao-seedance-1-0-pro");
    configure({{"volces", {{"url", fake.ark_url()}, {"api_key", KEY}, {"model_name", "seedance_lite__by_volc"}}}});
    EXPECT_EQ(provider().build_request({.prompt = "x"})["model"], "seedance_lite");
}

TEST_F(VideoProviders, CreatesThenPollsUntilSucceeded) {
    auto p = provider();
    EXPECT_EQ(run(p.generate(ctx, {.prompt = "a wave", .model = "doubao-seedance-1-0-pro"})), fake.file_url("out.mp4"));
    const auto created = fake.requests_to(TASKS);
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].header("Authorization"), "Bearer " + KEY);
    EXPECT_EQ(created[0].header("Content-Type"), "application/json");
    EXPECT_EQ(created[0].json()["content"][0]["text"], "a wave --resolution 480p --dur 5 --camerafixed true --wm false --rt 16:9");
    const auto polls = fake.requests_to(TASKS + "/cgt-1");
    ASSERT_EQ(polls.size(), 2u);  // running, then succeeded
    EXPECT_EQ(polls[0].method, "GET");
    EXPECT_EQ(polls[0].header("Authorization"), "Bearer " + KEY);
}

TEST_F(VideoProviders, Failures) {
    struct Case {
        const char* name;
        FakeReply create;
        std::vector<FakeReply> polls;
        std::string want;
    };
    const Case cases[] = {
        {"refused without error", FakeReply::json(401, {{"message", "unauthorized"}}), {}, "Volces task creation failed: HTTP 401"},
        {"refused with error",
         FakeReply::json(400, {{"error", {{"code", "InvalidParameter"}, {"message", "bad"}}}}),
         {},
         R"(Volces task creation failed: {"code":"InvalidParameter","message":"bad"})"},
        {"refused, not JSON", FakeReply::text(503, "busy"), {}, "Volces task creation failed: HTTP 503"},
        {"no id", FakeReply::json(200, {{"status", "queued"}}), {}, "Volces video generation task creation failed"},
        {"id that is not a plain token", FakeMediaServices::ark_task_created("../x"), {}, "Volces video generation task creation failed"},
        {"cancelled",
         FakeMediaServices::ark_task_created("cgt-1"),
         {FakeMediaServices::ark_task("cgt-1", "cancelled")},
         "Volces video generation failed: Task failed with status: cancelled"},
        {"failed with detail",
         FakeMediaServices::ark_task_created("cgt-1"),
         {FakeReply::json(200, {{"status", "queued"}}), FakeReply::json(200, {{"status", "failed"}, {"detail", "sensitive content"}})},
         "Volces video generation failed: sensitive content"},
        {"succeeded without url",
         FakeMediaServices::ark_task_created("cgt-1"),
         {FakeMediaServices::ark_task("cgt-1", "succeeded")},
         "No video URL found in successful response"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.on("POST", TASKS, {c.create});
        fake.on("GET", TASKS + "/cgt-1", c.polls);
        auto p = provider();
        EXPECT_EQ(failure_of(p.generate(ctx, {.prompt = "x", .model = "m"})), c.want);
    }
    // A status answer that is not JSON fails the call rather than polling on.
    fake.on("POST", TASKS, {FakeMediaServices::ark_task_created("cgt-1")});
    fake.on("GET", TASKS + "/cgt-1", {FakeReply::text(200, "<html>")});
    const auto before = fake.requests_to(TASKS + "/cgt-1").size();
    auto p = provider();
    EXPECT_NE(failure_of(p.generate(ctx, {.prompt = "x", .model = "m"})), "");
    EXPECT_EQ(fake.requests_to(TASKS + "/cgt-1").size(), before + 1);
}

TEST_F(VideoProviders, PollingGivesUpAfterItsLimit) {
    fake.on("GET", TASKS + "/cgt-1", {FakeMediaServices::ark_task("cgt-1", "running")});
    VolcesVideoProvider p(ctx, {.interval = 1ms, .max_wait = 0s});
    EXPECT_EQ(failure_of(p.generate(ctx, {.prompt = "x", .model = "m"})),
              "Volces video generation timeout after 0s, last status: submitted");
}

TEST_F(VideoProviders, MissingKeyThenMissingAddress) {
    const std::pair<Json, const char*> cases[] = {
        {{{"url", ""}, {"api_key", ""}}, "还没有配置 Volces 的 API 密钥，请前往设置页面填写后再试"},
        {{{"url", "http://ark"}, {"api_key", ""}}, "还没有配置 Volces 的 API 密钥，请前往设置页面填写后再试"},
        {{{"url", " "}, {"api_key", KEY}}, "还没有配置 Volces 的服务地址，请前往设置页面填写后再试"},
    };
    for (const auto& [section, want] : cases) {
        configure({{"volces", section}});
        try {
            provider();
            ADD_FAILURE() << "made without " << want;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), want);
        }
    }
}

TEST_F(VideoProviders, RegistryNamesInOrderAndUnknownNames) {
    const auto registry = make_video_providers();
    EXPECT_EQ(registry.get_available_providers(), std::vector<std::string>{"volces"});

    VideoProviderRegistry r;
    int made = 0;
    r.add("a", [&](MediaContext&) -> std::unique_ptr<VideoProviderBase> {
        made = 1;
        return nullptr;
    });
    r.add("b", [&](MediaContext&) -> std::unique_ptr<VideoProviderBase> {
        made = 2;
        return nullptr;
    });
    r.add("a", [&](MediaContext&) -> std::unique_ptr<VideoProviderBase> {
        made = 3;
        return nullptr;
    });
    EXPECT_EQ(r.get_available_providers(), (std::vector<std::string>{"a", "b"}));
    r.create_provider(ctx, "a");
    EXPECT_EQ(made, 3);  // the later registration replaced the earlier
    try {
        registry.create_provider(ctx, "grsai");
        FAIL() << "created an unknown provider";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unknown provider: grsai");
    }
}

TEST(VideoDefaultProvider, FirstModelsProviderElseGrsai) {
    const std::pair<Json, const char*> cases[] = {
        {nullptr, "grsai"},
        {Json::array(), "grsai"},
        {Json::parse(R"([{"provider":"volces","model":"m"},{"provider":"x"}])"), "volces"},
        {Json::parse(R"([{"model":"m"}])"), "grsai"},
        {Json::parse(R"([{"provider":""}])"), "grsai"},
    };
    for (const auto& [models, want] : cases) {
        EXPECT_EQ(get_default_provider(models), want) << models.dump();
    }
}

TEST_F(VideoProviders, EntryWithAnUnknownProviderAnnouncesAndWraps) {
    Json run_config = {{"configurable", {{"canvas_id", "c1"}, {"session_id", "s1"}, {"tool_list", Json::array()}}}};
    const auto registry = fast_registry();
    VideoGenerationArgs args{.prompt = "x", .model = "volces/doubao-seedance-1-0-pro", .tool_call_id = "call-1"};
    EXPECT_EQ(failure_of(generate_video_with_provider(ctx, registry, args, run_config)),
              "doubao-seedance-1-0-pro video generation failed: Unknown provider: grsai");
    EXPECT_EQ(run_config["configurable"]["tool_call_id"], "call-1");
    const auto errors = events_of("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["error"], "Unknown provider: grsai");
    EXPECT_EQ(errors[0]["session_id"], "s1");
    EXPECT_TRUE(events_of("video_generation_started").empty());
    EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(VideoProviders, EntryRendersWithTheRunsProviderAndStoresTheResult) {
    Json run_config = {
        {"configurable",
         {{"canvas_id", "c1"},
          {"session_id", "s1"},
          {"model_info", {{"doubao-seedance-1-0-pro", Json::array({{{"provider", "volces"}, {"model", "doubao-seedance-1-0-pro"}}})}}},
          {"tool_list", Json::array({{{"provider", "grsai"}}})}}}};
    const auto registry = fast_registry();
    VideoGenerationArgs args{.prompt = "sea", .model = "volces/doubao-seedance-1-0-pro", .tool_call_id = "call-2"};
    const std::string text = run(generate_video_with_provider(ctx, registry, args, run_config));
    EXPECT_TRUE(text.starts_with("video generated successfully ![video_id: vi_")) << text;
    // The provider receives the full model id.
    EXPECT_EQ(fake.requests_to(TASKS)[0].json()["model"], "volces/doubao-seedance-1-0-pro");
    EXPECT_EQ(fake.requests_to("/files/out.mp4").size(), 1u);
    const auto started = events_of("video_generation_started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0]["message"], "Starting video generation using doubao-seedance-1-0-pro via volces...");
    EXPECT_EQ(events_of("video_generated").size(), 1u);
    EXPECT_TRUE(events_of("error").empty());
}

}  // namespace
}  // namespace vellorin::tools
