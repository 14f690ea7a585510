#include "tools/video_generation/video_canvas_utils.h"

#include "common.h"
#include "fakes/fake_http_server.h"
#include "platform/loop/loop.h"
#include "unit/platform/media_info/mp4_fixture.h"
#include "unit/tools/utils/media_test_support.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace vellorin::tools {
namespace {

using namespace std::chrono_literals;
using testing::Json;
using testing::MediaFixture;
using testing::names_in;

class VideoPipeline : public ::testing::Test {
protected:
    MediaFixture f;
    std::shared_future<void> gate;  // when set, /slow answers only once it is released
    fakes::FakeHttpServer server{[this](const fakes::FakeRequest& req) {
        if (req.path == "/slow" && gate.valid()) {
            gate.wait_for(30s);
        }
        std::string body = req.path == "/audio.mp4" ? test::minimal_mp4(false)
                           : req.path == "/text"    ? std::string("this is no video")
                                                    : test::minimal_mp4(true, 640, 360);
        fakes::FakeReply r;
        r.headers = {{"Content-Type", "video/mp4"}};
        // In pieces, so the file is written as the body arrives.
        for (std::size_t at = 0; at < body.size(); at += 100) {
            r.pieces.push_back({body.substr(at, 100)});
        }
        r.chunked = true;
        return r;
    }};

    void SetUp() override { f.db.create_canvas_sync("c1", "Canvas"); }
    std::string process(const std::string& path, const std::string& label = "") {
        return f.run(process_video_result(f.ctx, server.base_url() + path, "s1", "c1", label));
    }
};

TEST_F(VideoPipeline, StoresProbesPlacesAndAnnounces) {
    const std::string text = process("/v.mp4", "grsai_sora2");

    Json data = f.canvas_data("c1");
    ASSERT_EQ(data["elements"].size(), 1u);
    const Json& el = data["elements"][0];
    EXPECT_EQ(el["type"], "video");
    EXPECT_EQ(el["width"], 640);
    EXPECT_EQ(el["height"], 360);
    EXPECT_EQ(el["x"], 0);
    EXPECT_EQ(el["y"], 0);
    const std::string file_id = el["id"];
    EXPECT_EQ(el["fileId"], file_id);
    EXPECT_EQ(file_id.rfind("vi_", 0), 0u);
    const Json& rec = data["files"][file_id];
    EXPECT_EQ(rec["mimeType"], "video/mp4");
    const std::string file_name = rec["dataURL"].get<std::string>().substr(10);
    EXPECT_EQ(file_name.rfind("vi_", 0), 0u);
    EXPECT_EQ(file_name.size(), 15u);  // "vi_" + 8 + ".mp4"
    EXPECT_NE(file_name.substr(0, 11), file_id);
    EXPECT_EQ(vellorin::testing::read_text_file(f.files_dir() / file_name), test::minimal_mp4(true, 640, 360));
    EXPECT_EQ(names_in(f.files_dir()), (std::vector<std::string>{file_name}));  // no temporary left
    EXPECT_EQ(text, "video generated successfully ![video_id: " + file_name + "](http://localhost:" + std::to_string(DEFAULT_PORT) +
                        "/api/file/" + file_name + ")");

    auto events = f.events_of("video_generated");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["canvas_id"], "c1");
    EXPECT_EQ(events[0]["session_id"], "s1");
    EXPECT_EQ(events[0]["element"], el);
    EXPECT_EQ(events[0]["file"], rec);
    EXPECT_EQ(events[0]["video_url"], rec["dataURL"]);

    // The next one goes right of it.
    process("/v.mp4");
    EXPECT_EQ(f.canvas_data("c1")["elements"][1]["x"], 660);
}

TEST_F(VideoPipeline, BodiesWithoutAVideoTrackAreSavedAtZeroSize) {
    for (const char* path : {"/audio.mp4", "/text"}) {
        SCOPED_TRACE(path);
        process(path);
        const Json el = f.canvas_data("c1")["elements"].back();
        EXPECT_EQ(el["width"], 0);
        EXPECT_EQ(el["height"], 0);
    }
    EXPECT_EQ(f.events_of("video_generated").size(), 2u);
}

TEST_F(VideoPipeline, FailedDownloadSendsTheErrorEventAndStoresNothing) {
    const std::string url = "http://127.0.0.1:" + std::to_string(fakes::closed_port()) + "/v.mp4";
    std::string message;
    try {
        f.run(process_video_result(f.ctx, url, "s1", "c1"));
        ADD_FAILURE() << "no failure";
    } catch (const std::exception& e) {
        message = e.what();
    }
    auto errors = f.events_of("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].dump(), Json({{"canvas_id", nullptr}, {"session_id", "s1"}, {"type", "error"}, {"error", message}}).dump());
    EXPECT_TRUE(f.events_of("video_generated").empty());
    EXPECT_TRUE(f.canvas_data("c1").empty());
    EXPECT_TRUE(names_in(f.files_dir()).empty());
}

TEST_F(VideoPipeline, StartAndErrorNotificationsCarryNoCanvas) {
    f.run(send_video_start_notification(f.ctx, "s9", "正在生成视频"));
    ASSERT_EQ(f.emitter.sent.size(), 1u);
    EXPECT_EQ(
        f.emitter.sent[0].dump(),
        Json({{"canvas_id", nullptr}, {"session_id", "s9"}, {"type", "video_generation_started"}, {"message", "正在生成视频"}}).dump());
}

// An image save on the canvas while a video for it downloads waits for the video's save: the
// image lands after the video, right of it, and neither is lost.
TEST_F(VideoPipeline, ImageSaveWaitsForTheVideoBeingDownloaded) {
    std::promise<void> release;
    gate = release.get_future().share();
    bool video_done = false;
    bool image_done = false;
    f.run([&]() -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        boost::asio::co_spawn(ex, process_video_result(f.ctx, server.base_url() + "/slow", "s1", "c1"),
                              [&](std::exception_ptr e, std::string) {
                                  EXPECT_FALSE(e);
                                  video_done = true;
                              });
        for (int i = 0; i < 10'000 && server.request_count() == 0; ++i) {
            co_await loop::sleep_for(1ms);
        }
        EXPECT_EQ(server.request_count(), 1u);
        boost::asio::co_spawn(ex, save_image_to_canvas(f.ctx, "s1", "c1", "img.png", "image/png", 100, 100),
                              [&](std::exception_ptr e, std::string) {
                                  EXPECT_FALSE(e);
                                  image_done = true;
                              });
        for (int i = 0; i < 20; ++i) {
            co_await loop::sleep_for(1ms);
        }
        EXPECT_FALSE(image_done);
        release.set_value();
    }());
    ASSERT_TRUE(video_done && image_done);
    Json elements = f.canvas_data("c1")["elements"];
    ASSERT_EQ(elements.size(), 2u);
    EXPECT_EQ(elements[0]["type"], "video");
    EXPECT_EQ(elements[1]["type"], "image");
    EXPECT_EQ(elements[1]["x"], 660);
}

}  // namespace
}  // namespace vellorin::tools
