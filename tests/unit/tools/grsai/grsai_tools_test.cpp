#include "tools/grsai_tools.h"

#include "grsai_fixture.h"
#include "platform/agents/tool.h"
#include "tools/generate_video_by_sora2_grsai.h"

#include <gtest/gtest.h>

namespace vellorin::tools {
namespace {

using namespace testing_grsai;

// Records what the pipeline hands the provider.
class RecordingProvider : public ImageProviderBase {
public:
    struct Call {
        std::string model;
        std::string aspect_ratio;
        std::optional<std::vector<std::string>> input_images;
        Json options;
    };
    std::vector<Call> calls;

    boost::asio::awaitable<ImageResult> generate(MediaContext&, std::string, std::string model, std::string aspect_ratio,
                                                 std::optional<std::vector<std::string>> input_images, Json, Json options) override {
        calls.push_back({model, aspect_ratio, input_images, options});
        co_return ImageResult{"image/png", 1, 1, "abcdefghij.png"};
    }
};

class GrsaiTools : public GrsaiFixture {
protected:
    ImageProviders providers;
    RecordingProvider* recorder = nullptr;
    services::ToolService::CloudToolFactory factory = make_grsai_tool_factory(ctx, providers);
    const Json run_config = {{"configurable", {{"canvas_id", "c-1"}, {"session_id", "s-1"}, {"tool_list", Json::array()}}}};

    void SetUp() override {
        GrsaiFixture::SetUp();
        auto p = std::make_unique<RecordingProvider>();
        recorder = p.get();
        providers.emplace("grsai", std::move(p));
    }

    services::ToolFunctionPtr tool(std::string_view id) {
        for (const auto& row : services::TOOL_MAPPING) {
            if (row.id == id) {
                return factory(row);
            }
        }
        return nullptr;
    }
    // The arguments as the agent framework hands them over: validated, defaults filled.
    Json validated(const services::ToolFunctionPtr& t, const Json& args) {
        std::string error;
        auto v = agents::validate_arguments(t->input_schema, args, error);
        EXPECT_TRUE(v) << error;
        return v.value_or(Json::object());
    }
    std::string call(std::string_view id, const Json& args) {
        auto t = tool(id);
        return failure_of(t->body(validated(t, args), run_config, "call_1"));
    }
};

TEST_F(GrsaiTools, EveryMappingRowHasItsTool) {
    for (const auto& row : services::TOOL_MAPPING) {
        SCOPED_TRACE(std::string(row.id));
        auto t = factory(row);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->name, row.id);
    }
    EXPECT_EQ(factory({"generate_something_else", "X", "image", "grsai"}), nullptr);
}

TEST_F(GrsaiTools, SchemasTheModelSees) {
    struct Case {
        const char* id;
        const char* description;
        const char* title;
        std::vector<std::string> required;
        // field, type ("" for the list of names or null), default (absent: discarded), description
        std::vector<std::tuple<const char*, const char*, Json, const char*>> fields;
    };
    const Json none(Json::value_t::discarded);
    const Case cases[] = {
        {"generate_image_by_gpt_image_1_grsai",
         "Generate an image by gpt image model using text prompt or optionally pass images for reference or for editing. Use this model if "
         "you need to use multiple input images as reference. Supports multiple providers with automatic fallback.",
         "GenerateImageByGptImage1InputSchema",
         {"prompt", "aspect_ratio"},
         {{"prompt", "string", none,
           "Required. The prompt for image generation. If you want to edit an image, please describe what you want to edit in the prompt."},
          {"aspect_ratio", "string", none,
           "Required. Aspect ratio of the image, only these values are allowed: 1:1, 16:9, 4:3, 3:4, 9:16. Choose the best fitting aspect "
           "ratio according to the prompt. Best ratio for posters is 3:4"},
          {"input_images", "", nullptr,
           "Optional; One or multiple images to use as reference. Pass a list of image_id here, e.g. ['im_jurheut7.png', "
           "'im_hfuiut78.png']. "
           "Best for image editing cases like: Editing specific parts of the image, Removing specific objects, Maintaining visual elements "
           "across scenes (character/object consistency), Generating new content in the style of the reference (style transfer), etc."}}},
        {"generate_image_by_nano_banana_grsai",
         "Generate an image via Grsai nano-banana draw API (submit + poll).",
         "GenerateImageByNanoBananaGrsaiInputSchema",
         {"prompt"},
         {{"prompt", "string", none, "Required. The prompt for image generation. Describe what you want to see in the image."},
          {"aspect_ratio", "string", "auto", "Optional. Aspect ratio of the image: auto, 1:1, 16:9, 4:3, 3:4, 9:16."},
          {"image_size", "string", "1K", "Optional. Image size for Grsai nano-banana, e.g. 1K."},
          {"input_images", "", nullptr, "Optional. Reference images (file_id list). Will be passed to Grsai as urls after processing."}}},
        {"generate_video_by_sora2_grsai",
         "Generate videos via Grsai Sora-2 API (/v1/video/sora-video). Supports optional reference image and streaming progress.",
         "GenerateVideoBySeedanceV1InputSchema",
         {"prompt"},
         {{"prompt", "string", none, "Required. The prompt for video generation. Describe what you want to see in the video."},
          {"aspect_ratio", "string", "9:16", "Optional. Output video aspect ratio. Allowed: 9:16, 16:9. Default: 9:16."},
          {"duration", "integer", 10, "Optional. Video duration in seconds. Allowed: 10, 15. Default: 10."},
          {"size", "string", "small", "Optional. Video quality: small, large. Default: small."},
          {"input_images", "", nullptr,
           "Optional. Reference image(s) to guide generation. Provide file_id list; only the first is used."}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto t = tool(c.id);
        EXPECT_EQ(t->description, c.description);
        const Json& s = t->input_schema;
        EXPECT_EQ(s["type"], "object");
        EXPECT_EQ(s["title"], c.title);
        EXPECT_EQ(s["required"], Json(c.required));
        std::vector<std::string> names;
        for (const auto& [name, _] : s["properties"].items()) {
            names.push_back(name);
        }
        ASSERT_EQ(names.size(), c.fields.size());
        EXPECT_FALSE(s["properties"].contains("tool_call_id"));  // filled by the framework, never shown
        for (std::size_t i = 0; i < c.fields.size(); ++i) {
            const auto& [name, type, def, description] = c.fields[i];
            SCOPED_TRACE(name);
            EXPECT_EQ(names[i], name);
            const Json& f = s["properties"][name];
            EXPECT_EQ(f["description"], description);
            if (std::string(type).empty()) {
                EXPECT_EQ(f["anyOf"], (Json::array({{{"type", "array"}, {"items", {{"type", "string"}}}}, {{"type", "null"}}})));
            } else {
                EXPECT_EQ(f["type"], type);
            }
            if (def.is_discarded()) {
                EXPECT_FALSE(f.contains("default"));
            } else {
                EXPECT_EQ(f["default"], def);
            }
        }
    }
    // The framework rejects a call without a required field.
    std::string error;
    EXPECT_FALSE(agents::validate_arguments(tool("generate_image_by_gpt_image_1_grsai")->input_schema, Json{{"prompt", "x"}}, error));
}

TEST_F(GrsaiTools, ImageToolsPickTheirModels) {
    EXPECT_EQ(call("generate_image_by_gpt_image_1_grsai", {{"prompt", "p"}, {"aspect_ratio", "3:4"}, {"input_images", {"im_a.png"}}}), "");
    EXPECT_EQ(call("generate_image_by_nano_banana_grsai", {{"prompt", "p"}}), "");
    EXPECT_EQ(call("generate_image_by_nano_banana_grsai", {{"prompt", "p"}, {"aspect_ratio", "16:9"}, {"image_size", "2K"}}), "");
    ASSERT_EQ(recorder->calls.size(), 3u);
    EXPECT_EQ(recorder->calls[0].model, "grsai/gpt-image-1.5");
    EXPECT_EQ(recorder->calls[0].aspect_ratio, "3:4");
    EXPECT_EQ(recorder->calls[0].input_images, (std::vector<std::string>{"im_a.png"}));
    EXPECT_EQ(recorder->calls[0].options, Json::object());
    EXPECT_EQ(recorder->calls[1].model, "grsai/nano-banana-fast");
    EXPECT_EQ(recorder->calls[1].aspect_ratio, "auto");
    EXPECT_EQ(recorder->calls[1].input_images, std::nullopt);
    EXPECT_EQ(recorder->calls[1].options, (Json{{"imageSize", "1K"}}));
    EXPECT_EQ(recorder->calls[2].options, (Json{{"imageSize", "2K"}}));

    auto t = tool("generate_image_by_gpt_image_1_grsai");
    EXPECT_EQ(loop.run(t->body(validated(t, {{"prompt", "p"}, {"aspect_ratio", "1:1"}}), run_config, "call_2")), "stored abcdefghij.png");
    providers.clear();
    EXPECT_EQ(call("generate_image_by_nano_banana_grsai", {{"prompt", "p"}}), "Unknown provider: grsai");
}

TEST(Sora2Request, FieldsKeepOnlyAcceptedValues) {
    struct Case {
        Json args;
        Json want;  // aspectRatio, duration, size
    };
    const Case cases[] = {
        {{{"aspect_ratio", "16:9"}, {"duration", 15}, {"size", "large"}}, {{"aspectRatio", "16:9"}, {"duration", 15}, {"size", "large"}}},
        {{{"aspect_ratio", "9:16"}, {"duration", 10}, {"size", "small"}}, {{"aspectRatio", "9:16"}, {"duration", 10}, {"size", "small"}}},
        {{{"aspect_ratio", "1:1"}, {"duration", 12}, {"size", "huge"}}, {{"aspectRatio", "9:16"}, {"duration", 10}, {"size", "small"}}},
        {{{"duration", "15"}}, {{"aspectRatio", "9:16"}, {"duration", 15}, {"size", "small"}}},
        {{{"duration", 15.5}}, {{"aspectRatio", "9:16"}, {"duration", 15}, {"size", "small"}}},
        {Json::object(), {{"aspectRatio", "9:16"}, {"duration", 10}, {"size", "small"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        Json args = c.args;
        args["prompt"] = "waves";
        Json body = sora2_request_body(args, std::nullopt);
        Json want = {{"model", "sora-2"}, {"prompt", "waves"}};
        want.update(c.want);
        EXPECT_EQ(body, want);
    }
    EXPECT_EQ(sora2_request_body({{"prompt", "w"}}, std::string("data:image/png;base64,AA"))["url"], "data:image/png;base64,AA");
}

TEST_F(GrsaiTools, VideoToolRequestAndResult) {
    set_grsai(grsai.base_url() + "/v1/", "gk-video");
    script([](const FakeRequest&) {
        return FakeReply::sse({{{"data", {{"status", "running"}, {"progress", 50}}}},
                               {{"data", {{"status", "succeeded"}, {"results", {{{"url", "http://video/v.mp4"}}}}}}}});
    });
    EXPECT_EQ(call("generate_video_by_sora2_grsai", {{"prompt", "waves"}, {"input_images", {"im_first.png", "missing.png"}}}), "");
    auto reqs = requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, "/v1/video/sora-video");
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer gk-video");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].json(), (Json{{"model", "sora-2"},
                                    {"prompt", "waves"},
                                    {"aspectRatio", "9:16"},
                                    {"duration", 10},
                                    {"size", "small"},
                                    {"url", "data:image/png;base64,im_first.png"}}));
    // Only the first reference is converted.
    EXPECT_EQ(stand_in::record().references, std::vector<std::string>{"im_first.png"});
    EXPECT_EQ(stand_in::record().started, std::vector<std::string>{"Starting Grsai Sora video generation..."});
    ASSERT_EQ(stand_in::record().videos.size(), 1u);
    EXPECT_EQ(stand_in::record().videos[0],
              (Json{{"url", "http://video/v.mp4"}, {"session_id", "s-1"}, {"canvas_id", "c-1"}, {"label", "grsai_sora2"}}));

    auto t = tool("generate_video_by_sora2_grsai");
    script([](const FakeRequest&) {
        return FakeReply::json(200, {{"status", "succeeded"}, {"results", {{{"url", "http://video/w.mp4"}}}}});
    });
    EXPECT_EQ(loop.run(t->body(validated(t, {{"prompt", "w"}}), run_config, "call_3")), "video stored");
    EXPECT_EQ(stand_in::record().videos.back()["url"], "http://video/w.mp4");
}

TEST_F(GrsaiTools, VideoToolFailures) {
    const std::string url = grsai.base_url() + "/v1/video/sora-video";
    struct Case {
        const char* why;
        FakeReply reply;
        std::string want;
    };
    const Json running = {{"status", "running"}, {"progress", 40}};
    std::vector<Case> cases;
    cases.push_back({"still running", FakeReply::sse({{{"data", running}}}), "Grsai sora-video still running: 40%"});
    cases.push_back({"running without progress", FakeReply::json(200, {{"status", "queued"}}), "Grsai sora-video still running: 0%"});
    cases.push_back({"failed", FakeReply::sse({{{"data", {{"status", "failed"}, {"failure_reason", "policy"}, {"error", "no"}}}}}),
                     "Grsai sora-video failed: reason=policy error=no"});
    cases.push_back({"no data", FakeReply::sse({}), "Grsai sora-video returned no data"});
    cases.push_back({"empty state", FakeReply::json(200, {{"data", Json::object()}}), "Grsai sora-video returned no data"});
    cases.push_back({"no url", FakeReply::json(200, {{"data", {{"status", "succeeded"}, {"results", Json::array()}}}}),
                     "No video URL returned from generation: {\"status\":\"succeeded\",\"results\":[]}"});
    cases.push_back({"not json", FakeReply::text(200, "oops", "text/html"),
                     "Grsai sora-video response is not valid JSON: content-type=text/html, status=200, body_snippet=\"oops\""});
    cases.push_back({"error status", FakeReply::json(403, {{"msg", "no"}}), "Client error '403 Forbidden' for url '" + url + "'"});
    for (auto& c : cases) {
        SCOPED_TRACE(c.why);
        stand_in::record() = {};
        script([reply = c.reply](const FakeRequest&) { return reply; });
        EXPECT_EQ(call("generate_video_by_sora2_grsai", {{"prompt", "waves"}}), c.want);
        EXPECT_TRUE(stand_in::record().videos.empty());
    }

    // Missing settings and references fail before any request, after the start event.
    const std::size_t sent = requests().size();
    stand_in::record() = {};
    EXPECT_EQ(call("generate_video_by_sora2_grsai", {{"prompt", "w"}, {"input_images", {"missing.png", "im_ok.png"}}}),
              "Failed to process input image: missing.png");
    set_grsai("", "gk");
    EXPECT_EQ(call("generate_video_by_sora2_grsai", {{"prompt", "w"}}), "还没有配置 Grsai 的服务地址，请前往设置页面填写后再试");
    set_grsai(grsai.base_url(), "");
    EXPECT_EQ(call("generate_video_by_sora2_grsai", {{"prompt", "w"}}), "还没有配置 Grsai 的 API 密钥，请前往设置页面填写后再试");
    EXPECT_EQ(stand_in::record().started.size(), 3u);
    EXPECT_EQ(requests().size(), sent);

    // The environment stands in for a configuration without them; no built-in address applies.
    set_grsai("", "");
    ::setenv("GRSAI_DRAW_BASE_URL", grsai.base_url().c_str(), 1);
    ::setenv("OPENAI_API_KEY", "ok-env", 1);
    script([](const FakeRequest&) { return FakeReply::json(200, {{"status", "succeeded"}, {"results", {{{"url", "http://v/x.mp4"}}}}}); });
    EXPECT_EQ(call("generate_video_by_sora2_grsai", {{"prompt", "w"}}), "");
    EXPECT_EQ(requests().back().path, "/v1/video/sora-video");
    EXPECT_EQ(requests().back().header("Authorization"), "Bearer ok-env");
}

}  // namespace
}  // namespace vellorin::tools
