#include "tools/utils/image_generation_core.h"

#include "common.h"
#include "fakes/fake_http_server.h"
#include "platform/image/image.h"
#include "services/assets_paths.h"
#include "tools/utils/image_utils.h"
#include "unit/tools/utils/media_pictures.h"
#include "unit/tools/utils/media_test_support.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <set>

namespace vellorin::tools {
namespace {

using testing::Json;
using testing::MediaFixture;
using testing::picture;

// A provider the way the real ones work: it fetches the picture its service made and stores it
// through the pipeline under a fresh image id.
class FakeImageProvider : public ImageProviderBase {
public:
    explicit FakeImageProvider(std::string url) : url_(std::move(url)) {}

    boost::asio::awaitable<ImageResult> generate(MediaContext& ctx, std::string prompt, std::string model, std::string aspect_ratio,
                                                 std::optional<std::vector<std::string>> input_images, Json metadata, Json) override {
        calls.push_back({prompt, model, aspect_ratio, input_images});
        const std::string id = generate_image_id();
        metadata["provider_extra"] = "from the provider";
        StoredImage s = co_await get_image_info_and_save(ctx, url_, services::get_assets_dir(ctx.settings) / id, false, metadata);
        co_return ImageResult{s.mime_type, s.width, s.height, id + "." + s.extension};
    }

    struct Call {
        std::string prompt, model, aspect_ratio;
        std::optional<std::vector<std::string>> input_images;
    };
    std::vector<Call> calls;

private:
    std::string url_;
};

class GenerateImageWithProvider : public ::testing::Test {
protected:
    MediaFixture f;
    const std::string jpeg = picture(64, 40, 3, ".jpg");
    fakes::FakeHttpServer service{[this](const fakes::FakeRequest&) { return fakes::FakeReply::text(200, jpeg, "image/jpeg"); }};
    FakeImageProvider* provider = nullptr;
    ImageProviders providers;

    void SetUp() override {
        auto p = std::make_unique<FakeImageProvider>(service.base_url() + "/out.jpg");
        provider = p.get();
        providers.emplace("fake", std::move(p));
        f.db.create_canvas_sync("c1", "Canvas");
    }

    std::string generate(std::optional<std::vector<std::string>> refs = std::nullopt, std::string canvas = "c1") {
        return f.run(generate_image_with_provider(f.ctx, providers, canvas, "s1", "fake", "model-x", "a red fox", "16:9", std::move(refs)));
    }
};

TEST_F(GenerateImageWithProvider, StoresPlacesSavesAnnouncesAndAnswers) {
    const std::string first = generate();
    const std::string second = generate();

    Json data = f.canvas_data("c1");
    ASSERT_EQ(data["elements"].size(), 2u);
    EXPECT_EQ(data["elements"][0]["x"].dump() + "," + data["elements"][0]["y"].dump(), "0,0");
    EXPECT_EQ(data["elements"][1]["x"].dump() + "," + data["elements"][1]["y"].dump(), "84,0");  // 64 wide + 20
    EXPECT_EQ(data["elements"][0]["width"], 64);
    EXPECT_EQ(data["elements"][0]["height"], 40);

    const std::string file_id = data["elements"][0]["id"];
    const std::string url = data["files"][file_id]["dataURL"];
    const std::string file_name = url.substr(std::string("/api/file/").size());
    EXPECT_EQ(file_name.size(), 14u);  // ten characters and ".png", not the "im_" id
    EXPECT_EQ(first, "image generated successfully ![image_id: " + file_name + "](http://localhost:" + std::to_string(DEFAULT_PORT) +
                         "/api/file/" + file_name + ")");
    EXPECT_NE(first, second);

    const auto chunks = image::png_text_chunks(vellorin::testing::read_text_file(f.files_dir() / file_name));
    EXPECT_EQ(chunks, (std::vector<std::pair<std::string, std::string>>{{"original_format", "JPEG"},
                                                                        {"prompt", "a red fox"},
                                                                        {"model", "model-x"},
                                                                        {"provider", "fake"},
                                                                        {"aspect_ratio", "16:9"},
                                                                        {"input_images", "[]"},
                                                                        {"provider_extra", "from the provider"}}));

    auto events = f.events_of("image_generated");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["canvas_id"], "c1");
    EXPECT_EQ(events[0]["session_id"], "s1");
    EXPECT_EQ(events[0]["image_url"], url);
    EXPECT_EQ(events[0]["element"], data["elements"][0]);
}

TEST_F(GenerateImageWithProvider, ReferencesReachTheProviderAsDataUrls) {
    std::filesystem::create_directories(f.files_dir());
    vellorin::testing::write_text_file(f.files_dir() / "r1.png", picture(6, 6, 3, ".png"));
    vellorin::testing::write_text_file(f.files_dir() / "r2.jpg", picture(6, 6, 3, ".jpg"));

    generate(std::vector<std::string>{"r1.png", "gone.png", "r2.jpg"});
    generate();
    generate(std::vector<std::string>{"gone.png"});
    ASSERT_EQ(provider->calls.size(), 3u);
    ASSERT_TRUE(provider->calls[0].input_images.has_value());
    ASSERT_EQ(provider->calls[0].input_images->size(), 2u);
    EXPECT_EQ((*provider->calls[0].input_images)[0].rfind("data:image/png;base64,", 0), 0u);
    EXPECT_EQ((*provider->calls[0].input_images)[1].rfind("data:image/jpeg;base64,", 0), 0u);
    EXPECT_FALSE(provider->calls[1].input_images.has_value());
    ASSERT_TRUE(provider->calls[2].input_images.has_value());
    EXPECT_TRUE(provider->calls[2].input_images->empty());
    EXPECT_EQ(provider->calls[0].model, "model-x");
    EXPECT_EQ(provider->calls[0].aspect_ratio, "16:9");

    // The metadata names the references as the tool gave them.
    const std::string name = f.events_of("image_generated")[0]["image_url"].get<std::string>().substr(10);
    const auto chunks = image::png_text_chunks(vellorin::testing::read_text_file(f.files_dir() / name));
    EXPECT_EQ(chunks[5], (std::pair<std::string, std::string>{"input_images", R"(["r1.png","gone.png","r2.jpg"])"}));
}

TEST_F(GenerateImageWithProvider, UnknownProviderFailsBeforeAnyWork) {
    try {
        f.run(generate_image_with_provider(f.ctx, providers, "c1", "s1", "nope", "m", "p"));
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unknown provider: nope");
    }
    EXPECT_TRUE(provider->calls.empty());
    EXPECT_TRUE(f.emitter.sent.empty());
}

TEST_F(GenerateImageWithProvider, TenConcurrentGenerationsOnOneCanvasKeepEveryElementApart) {
    constexpr int N = 10;
    int done = 0;
    f.run([&]() -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        for (int i = 0; i < N; ++i) {
            boost::asio::co_spawn(ex, generate_image_with_provider(f.ctx, providers, "c1", "s" + std::to_string(i), "fake", "m", "p"),
                                  [&](std::exception_ptr e, std::string) {
                                      EXPECT_FALSE(e);
                                      ++done;
                                  });
        }
        co_return;
    }());
    ASSERT_EQ(done, N);

    Json data = f.canvas_data("c1");
    ASSERT_EQ(data["elements"].size(), static_cast<std::size_t>(N));
    ASSERT_EQ(data["files"].size(), static_cast<std::size_t>(N));
    std::set<std::string> positions;
    for (const auto& el : data["elements"]) {
        positions.insert(el["x"].dump() + "," + el["y"].dump());
        EXPECT_TRUE(data["files"].contains(el["id"].get<std::string>()));
    }
    EXPECT_EQ(positions.size(), static_cast<std::size_t>(N));
    // Four to a row: rows at y 0, 60 and 120 (40 high + 20).
    EXPECT_EQ(positions, (std::set<std::string>{"0,0", "84,0", "168,0", "252,0", "0,60", "84,60", "168,60", "252,60", "0,120", "84,120"}));
    EXPECT_EQ(f.events_of("image_generated").size(), static_cast<std::size_t>(N));
}

}  // namespace
}  // namespace vellorin::tools
