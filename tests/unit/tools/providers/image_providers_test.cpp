#include "tools/image_providers/openai_provider.h"
#include "tools/image_providers/replicate_provider.h"
#include "tools/image_providers/volces_provider.h"
#include "tools/image_providers/wavespeed_provider.h"
#include "unit/tools/providers/provider_fixture.h"

#include "platform/text/base64.h"
#include "services/assets_paths.h"

#include <cstdlib>
#include <filesystem>

namespace vellorin::tools {
namespace {

using namespace std::chrono_literals;
using fakes::FakeMediaServices;
using fakes::FakeReply;
using testing::Json;
using testing::ProviderTest;

using Refs = std::optional<std::vector<std::string>>;

const std::string KEY = "sk-test-key-0123456789";

Refs refs(std::vector<std::string> v) { return v; }

std::string data_url() { return "data:image/png;base64," + FakeMediaServices::png_base64(); }

class ImageProviders : public ProviderTest {
protected:
    void SetUp() override {
        configure({{"openai", {{"url", fake.openai_url()}, {"api_key", KEY}}},
                   {"replicate", {{"url", ""}, {"api_key", KEY}}},
                   {"volces", {{"url", fake.ark_url() + "/"}, {"api_key", KEY}}},
                   {"wavespeed", {{"url", fake.wavespeed_url() + "/"}, {"api_key", KEY}}}});
    }

    // The stored image: a fresh ten-character id, a PNG of the fake's 3x2 picture in the media folder.
    void expect_stored(const ImageResult& r) {
        EXPECT_EQ(r.mime_type, "image/png");
        EXPECT_EQ(r.width, 3);
        EXPECT_EQ(r.height, 2);
        ASSERT_EQ(r.file_name.size(), 14u) << r.file_name;
        EXPECT_EQ(r.file_name.substr(10), ".png");
        EXPECT_TRUE(std::filesystem::exists(services::get_assets_dir(settings) / r.file_name));
    }

    OpenAIImageProvider openai;
    ReplicateImageProvider replicate{fake.base_url()};
    VolcesProvider volces;
    WavespeedProvider wavespeed{{.interval = 1ms, .max_polls = 60}};
};

TEST_F(ImageProviders, OpenAISizeFollowsTheAspectRatioAndThePrefixGoes) {
    const std::pair<const char*, const char*> cases[] = {
        {"1:1", "1024x1024"}, {"16:9", "1792x1024"}, {"9:16", "1024x1792"},
        {"4:3", "1024x768"},  {"3:4", "768x1024"},   {"21:9", "1024x1024"},  // not in the table
    };
    for (const auto& [ratio, size] : cases) {
        SCOPED_TRACE(ratio);
        expect_stored(run(openai.generate(ctx, "a cat", "openai/gpt-image-1", ratio, std::nullopt, {{"prompt", "a cat"}})));
        const auto req = fake.requests_to("/openai/v1/images/generations").back();
        EXPECT_EQ(req.json(), (Json{{"model", "gpt-image-1"}, {"prompt", "a cat"}, {"n", 1}, {"size", size}}));
        EXPECT_EQ(req.header("Authorization"), "Bearer " + KEY);
    }
}

TEST_F(ImageProviders, OpenAIEditSendsTheFirstReferenceAsAFileAndStoresBase64) {
    expect_stored(run(openai.generate(ctx, "make it blue", "gpt-image-1", "16:9", refs({data_url(), "data:image/png;base64,AAAA"}), nullptr,
                                      {{"num_images", 2}})));
    const auto reqs = fake.requests_to("/openai/v1/images/edits");
    ASSERT_EQ(reqs.size(), 1u);
    const auto& body = reqs[0].body;
    EXPECT_TRUE(reqs[0].header("Content-Type")->starts_with("multipart/form-data; boundary="));
    for (const char* part : {"name=\"model\"\r\n\r\ngpt-image-1\r\n", "name=\"prompt\"\r\n\r\nmake it blue\r\n", "name=\"n\"\r\n\r\n2\r\n",
                             "name=\"image\"; filename=\"image.png\"\r\nContent-Type: image/png\r\n\r\n"}) {
        EXPECT_NE(body.find(part), std::string::npos) << part;
    }
    EXPECT_NE(body.find(FakeMediaServices::png_bytes()), std::string::npos);
    EXPECT_TRUE(fake.requests_to("/openai/v1/images/generations").empty());
}

TEST_F(ImageProviders, OpenAIFailures) {
    struct Case {
        const char* name;
        FakeReply reply;
        std::string want;
    };
    const Case cases[] = {
        {"no items", FakeMediaServices::openai_images({}), "No image data returned from OpenAI API"},
        {"item without image", FakeMediaServices::openai_images({{{"revised_prompt", "x"}}}), "Invalid response format from OpenAI API"},
        // The service's own message, with the key it echoed masked.
        {"refused", FakeReply::json(401, {{"error", {{"message", "Incorrect API key provided: " + KEY}}}}),
         "Error code: 401 - Incorrect API key provided: ***"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.on("POST", "/openai/v1/images/generations", {c.reply});
        EXPECT_EQ(failure_of(openai.generate(ctx, "p", "gpt-image-1", "1:1", std::nullopt, nullptr)), c.want);
    }
    // The edit needs the reference's bytes; a reference that is not a base64 data URL fails before
    // anything is sent.
    const auto before = fake.request_count();
    for (const char* ref : {"https://x/a.png", "data:image/png,plain", "data:image/png;base64,%%%", "data:image/png;base64,"}) {
        EXPECT_NE(failure_of(openai.generate(ctx, "p", "gpt-image-1", "1:1", refs({ref}), nullptr)), "") << ref;
    }
    EXPECT_EQ(fake.request_count(), before);
    configure({{"openai", {{"url", fake.openai_url()}, {"api_key", " "}}}});
    EXPECT_EQ(failure_of(openai.generate(ctx, "p", "gpt-image-1", "1:1", std::nullopt, nullptr)),
              "还没有配置 OpenAI 的 API 密钥，请前往设置页面填写后再试");
}

TEST_F(ImageProviders, ReplicateSendsOnlyTheFirstOfSeveralReferences) {
    expect_stored(run(replicate.generate(ctx, "a dog", "owner/name", "4:3", refs({"data:a", "data:b", "data:c"}), nullptr)));
    const auto reqs = fake.requests_to("/v1/models/owner/name/predictions");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].json(), (Json{{"input", {{"prompt", "a dog"}, {"aspect_ratio", "4:3"}, {"input_image", "data:a"}}}}));
    EXPECT_EQ(reqs[0].header("Prefer"), "wait");
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer " + KEY);
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
}

TEST_F(ImageProviders, ReplicateFailures) {
    struct Case {
        const char* name;
        FakeReply reply;
        std::string want;
    };
    const Case cases[] = {
        {"empty output with detail", FakeReply::json(422, {{"detail", "Invalid version or not permitted"}, {"output", ""}}),
         "Replicate image generation failed: Invalid version or not permitted"},
        {"no output", FakeMediaServices::replicate_prediction(nullptr, "failed"), "Replicate image generation failed: no output url found"},
        {"empty list", FakeMediaServices::replicate_prediction(Json::array()), "Replicate image generation failed: no output url found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.on("POST", "/v1/models/owner/name/predictions", {c.reply});
        EXPECT_EQ(failure_of(replicate.generate(ctx, "p", "owner/name", "1:1", std::nullopt, nullptr)), c.want);
    }
    // A list of URLs is not the single URL text the download needs.
    fake.on("POST", "/v1/models/owner/name/predictions",
            {FakeMediaServices::replicate_prediction(Json::array({fake.file_url("out.png")}))});
    EXPECT_NE(failure_of(replicate.generate(ctx, "p", "owner/name", "1:1", std::nullopt, nullptr)), "");
    EXPECT_TRUE(fake.requests_to("/files/out.png").empty());
    configure({{"replicate", {{"api_key", ""}}}});
    EXPECT_EQ(failure_of(replicate.generate(ctx, "p", "owner/name", "1:1", std::nullopt, nullptr)),
              "还没有配置 Replicate 的 API 密钥，请前往设置页面填写后再试");
}

TEST(VolcesSize, AboutOneMegapixelInMultiplesOf64) {
    const std::tuple<const char*, int, int> cases[] = {
        {"1:1", 1024, 1024}, {"16:9", 1344, 768}, {"9:16", 768, 1344}, {"4:3", 1152, 832}, {"3:4", 832, 1152},
    };
    for (const auto& [ratio, w, h] : cases) {
        EXPECT_EQ(volces_size_for_aspect_ratio(ratio), std::make_pair(w, h)) << ratio;
    }
    for (const char* bad : {"auto", "", "16:", "a:b", "0:1", "16:9:1", "-1:2"}) {
        EXPECT_THROW(volces_size_for_aspect_ratio(bad), std::runtime_error) << bad;
    }
}

TEST_F(ImageProviders, VolcesTextToImage) {
    expect_stored(run(volces.generate(ctx, "a hill", "volces/seedream-3", "16:9", std::nullopt, nullptr)));
    auto req = fake.requests_to("/ark/api/v3/images/generations").back();
    EXPECT_EQ(req.json(), (Json{{"model", "seedream-3"}, {"prompt", "a hill"}, {"size", "1344x768"}, {"watermark", false}}));
    EXPECT_EQ(req.header("Authorization"), "Bearer " + KEY);
    // The named option `size` wins over the ratio.
    run(volces.generate(ctx, "a hill", "seedream-3", "16:9", refs({}), nullptr, {{"size", "2048x2048"}}));
    EXPECT_EQ(fake.requests_to("/ark/api/v3/images/generations").back().json()["size"], "2048x2048");

    fake.on("POST", "/ark/api/v3/images/generations", {FakeMediaServices::ark_images({})});
    EXPECT_EQ(failure_of(volces.generate(ctx, "a hill", "seedream-3", "1:1", std::nullopt, nullptr)),
              "Volces image generation failed: No valid image data in response");
}

TEST_F(ImageProviders, VolcesImageToImage) {
    expect_stored(run(volces.generate(ctx, "edit", "volces/seededit", "1:1", refs({"data:one", "data:two"}), nullptr)));
    Json body = fake.requests_to("/ark/api/v3/images/generations").back().json();
    const int seed = body["seed"].get<int>();
    EXPECT_GE(seed, 1);
    EXPECT_LE(seed, 9999);
    body.erase("seed");
    EXPECT_EQ(body, Json::parse(R"({"model":"seededit","prompt":"edit","image":"data:one","response_format":"url","size":"adaptive",
                                     "guidance_scale":5.5,"watermark":false})"));

    struct Case {
        const char* name;
        FakeReply reply;
        std::string want;
    };
    const Case cases[] = {
        {"error text", FakeReply::json(400, {{"error", "bad image"}}), "Volces task creation failed: bad image"},
        {"error object", FakeReply::json(400, {{"error", {{"code", "InvalidParameter"}}}}),
         R"(Volces task creation failed: {"code":"InvalidParameter"})"},
        {"not JSON", FakeReply::text(502, "<html>bad gateway</html>"), "Volces task creation failed: HTTP 502"},
        {"no url", FakeMediaServices::ark_images({}), "Volces image generation failed: No valid image data in response"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.on("POST", "/ark/api/v3/images/generations", {c.reply});
        EXPECT_EQ(failure_of(volces.generate(ctx, "edit", "seededit", "1:1", refs({"data:one"}), nullptr)), c.want);
    }
}

TEST_F(ImageProviders, VolcesRefusesBeforeAnyRequest) {
    const auto before = fake.request_count();
    EXPECT_NE(failure_of(volces.generate(ctx, "p", "m", "auto", refs({"data:one"}), nullptr)), "");
    configure({{"volces", {{"url", fake.ark_url()}, {"api_key", ""}}}});
    EXPECT_EQ(failure_of(volces.generate(ctx, "p", "m", "1:1", std::nullopt, nullptr)),
              "还没有配置 Volces 的 API 密钥，请前往设置页面填写后再试");
    configure({{"volces", {{"url", ""}, {"api_key", KEY}}}});
    EXPECT_EQ(failure_of(volces.generate(ctx, "p", "m", "1:1", std::nullopt, nullptr)),
              "还没有配置 Volces 的服务地址，请前往设置页面填写后再试");
    EXPECT_EQ(fake.request_count(), before);
}

TEST_F(ImageProviders, WavespeedWithReferencesUsesTheMultiModel) {
    unsetenv("WAVESPEED_CHANNEL");
    WavespeedProvider wavespeed{{.interval = 1ms, .max_polls = 60}};
    expect_stored(run(wavespeed.generate(ctx, "merge", "wavespeed-ai/flux-dev", "16:9", refs({"data:a", "data:b"}), nullptr)));
    const auto reqs = fake.requests_to("/wavespeed/api/v3/wavespeed-ai/flux-kontext-pro/multi");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].json(), Json::parse(R"({"prompt":"merge","images":["data:a","data:b"],"guidance_scale":3.5,"num_images":1,
                                                "safety_tolerance":"2"})"));
    EXPECT_EQ(reqs[0].header("channel"), "local_main");
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer " + KEY);
    // Polled with the same headers until the result was there.
    const auto polls = fake.requests_to("/wavespeed/api/v3/predictions/ws-1/result");
    ASSERT_EQ(polls.size(), 2u);
    EXPECT_EQ(polls[1].header("channel"), "local_main");
    EXPECT_EQ(polls[1].header("Authorization"), "Bearer " + KEY);
}

TEST_F(ImageProviders, WavespeedWithoutReferencesSendsTheModelAndItsOptions) {
    setenv("WAVESPEED_CHANNEL", "desk", 1);
    WavespeedProvider wavespeed{{.interval = 1ms, .max_polls = 60}};
    run(wavespeed.generate(ctx, "sky", "wavespeed-ai/flux-dev", "21:9", std::nullopt, nullptr,
                           {{"num_inference_steps", 10}, {"size", "512*512"}}));
    unsetenv("WAVESPEED_CHANNEL");
    const auto req = fake.requests_to("/wavespeed/api/v3/wavespeed-ai/flux-dev").back();
    EXPECT_EQ(req.json(), Json::parse(R"({"enable_base64_output":false,"enable_safety_checker":false,"guidance_scale":3.5,"num_images":1,
                                          "num_inference_steps":10,"prompt":"sky","seed":-1,"size":"512*512","strength":0.8})"));
    EXPECT_EQ(req.header("channel"), "desk");
}

TEST_F(ImageProviders, WavespeedFailures) {
    const std::string submit = "/wavespeed/api/v3/wavespeed-ai/flux-dev";
    const std::string result = "/wavespeed/api/v3/predictions/ws-1/result";
    auto generate = [&] { return failure_of(wavespeed.generate(ctx, "p", "wavespeed-ai/flux-dev", "1:1", std::nullopt, nullptr)); };

    fake.on("POST", submit, {FakeReply::json(200, {{"code", 400}, {"message", "bad size"}})});
    EXPECT_EQ(generate(), R"(WaveSpeed API error: {"code":400,"message":"bad size"})");
    fake.on("POST", submit, {FakeReply::json(500, {{"code", 200}})});
    EXPECT_EQ(generate(), R"(WaveSpeed API error: {"code":200})");

    fake.on("POST", submit, {FakeMediaServices::wavespeed_submitted("ws-1", fake.base_url() + result)});
    fake.on("GET", result, {FakeMediaServices::wavespeed_result("ws-1", "failed")});
    EXPECT_EQ(generate(),
              R"(WaveSpeed generation failed: {"code":200,"message":"success","data":{"id":"ws-1","status":"failed","outputs":[]}})");

    // Still running after every poll allowed.
    const auto before = fake.requests_to(result).size();
    WavespeedProvider short_lived{{.interval = 1ms, .max_polls = 3}};
    fake.on("GET", result, {FakeMediaServices::wavespeed_result("ws-1", "processing")});
    EXPECT_EQ(failure_of(short_lived.generate(ctx, "p", "wavespeed-ai/flux-dev", "1:1", std::nullopt, nullptr)),
              "WaveSpeed image generation timeout");
    EXPECT_EQ(fake.requests_to(result).size() - before, 3u);

    configure({{"wavespeed", {{"url", ""}, {"api_key", KEY}}}});
    EXPECT_EQ(generate(), "还没有配置 WaveSpeed 的服务地址，请前往设置页面填写后再试");
}

}  // namespace
}  // namespace vellorin::tools
