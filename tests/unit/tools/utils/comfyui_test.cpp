#include "tools/utils/comfyui.h"

#include "fakes/fake_comfy_process.h"
#include "fakes/fake_http_server.h"
#include "unit/tools/utils/media_test_support.h"

#include <gtest/gtest.h>

#include <regex>

namespace vellorin::tools {
namespace {

using Json = nlohmann::ordered_json;
using fakes::FakeHttpServer;
using fakes::FakeReply;
using fakes::FakeRequest;
using testing::MediaFixture;

TEST(DetectFileType, HeadTypeThenExtensions) {
    FakeHttpServer server([](const FakeRequest& r) {
        FakeReply reply;
        if (r.path == "/img") {
            reply.headers = {{"Content-Type", "image/png"}};
        } else if (r.path == "/vid") {
            reply.headers = {{"Content-Type", "Video/MP4"}};
        } else if (r.path == "/odd") {
            reply.headers = {{"Content-Type", "application/octet-stream"}};
        }
        return reply;  // "/none": no Content-Type at all
    });
    const std::string up = server.base_url();
    const std::string down = "http://127.0.0.1:" + std::to_string(fakes::closed_port());
    const std::pair<std::string, const char*> cases[] = {
        {up + "/img", "image"},
        {up + "/vid?filename=x.png", "video"},  // the server's type wins over the name
        {up + "/none?filename=clip.mp4&subfolder=&type=output", "video"},
        {up + "/none?filename=clip&type=output", "image"},  // nothing known: an image
        {up + "/odd?filename=A.PNG", "image"},
        {up + "/odd?filename=a.mov", "video"},
        {down + "/view?filename=x.png", "image"},  // HEAD failed: an image extension still says image
        {down + "/view?filename=clip", "video"},   // and anything else is taken for a video
    };
    for (const auto& [url, want] : cases) {
        SCOPED_TRACE(url);
        EXPECT_EQ(vellorin::testing::run_sync(detect_file_type_comprehensive(url)), want);
    }
}

class ComfyRunner : public ::testing::Test {
protected:
    static void TearDownTestSuite() { fake_.reset(); }
    // Started by the first test rather than in SetUpTestSuite: a fake that cannot start must fail
    // the tests, and a failure there would only mark them skipped.
    void SetUp() override {
        if (!fake_) {
            fake_ = std::make_unique<fakes::FakeComfyProcess>();
        }
        fake_->reset();
    }

    static std::unique_ptr<fakes::FakeComfyProcess> fake_;
    MediaFixture fx_;
};
std::unique_ptr<fakes::FakeComfyProcess> ComfyRunner::fake_;

const Json WORKFLOW =
    Json::parse(R"({"1": {"class_type": "EmptyLatentImage", "inputs": {}}, "9": {"class_type": "SaveImage", "inputs": {}}})");

TEST_F(ComfyRunner, StoresEveryOutputInOrder) {
    fake_->set_script({{"default", {{"outputs", Json::parse(R"([
                            {"filename": "a b.png", "png": {"width": 64, "height": 48}},
                            {"filename": "clip.mp4", "kind": "gifs", "mp4": {"width": 320, "height": 240}, "content_type": null},
                            {"filename": "b.png", "subfolder": "s", "png": {"width": 32, "height": 16}}])")}}}});
    ComfyUIWorkflowRunner runner(WORKFLOW, fake_->url());
    const auto out = fx_.run(runner.generate(fx_.ctx, {{"session_id", "s1"}, {"tool_call_id", "tc1"}}));

    ASSERT_EQ(out.size(), 3u);
    // Images first, then gifs, as the run reported them; the video is known by its name alone.
    const std::tuple<const char*, int, int, const char*> want[] = {
        {"image/png", 64, 48, "png"}, {"image/png", 32, 16, "png"}, {"video/mp4", 320, 240, "mp4"}};
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto& [mime, w, h, ext] = want[i];
        SCOPED_TRACE(out[i].file_name);
        EXPECT_EQ(out[i].mime_type, mime);
        EXPECT_EQ(out[i].width, w);
        EXPECT_EQ(out[i].height, h);
        EXPECT_TRUE(std::regex_match(out[i].file_name, std::regex(".{10}\\." + std::string(ext))));
        EXPECT_GT(std::filesystem::file_size(fx_.files_dir() / out[i].file_name), 0u);
    }
    EXPECT_EQ(testing::names_in(fx_.files_dir()).size(), 3u);  // no temporary left behind
}

TEST_F(ComfyRunner, AFailedDownloadFailsTheRunAndKeepsEarlierFiles) {
    fake_->set_script({{"default", {{"outputs", Json::parse(R"([
        {"filename": "a.png", "png": {"width": 8, "height": 8}},
        {"filename": "gone.png"}])")}}}});
    ComfyUIWorkflowRunner runner(WORKFLOW, fake_->url());
    EXPECT_ANY_THROW(fx_.run(runner.generate(fx_.ctx, Json::object())));
    const auto names = testing::names_in(fx_.files_dir());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].ends_with(".png"));
}

}  // namespace
}  // namespace vellorin::tools
