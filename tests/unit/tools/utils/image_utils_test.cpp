#include "tools/utils/image_utils.h"

#include "fakes/fake_http_server.h"
#include "platform/image/image.h"
#include "platform/text/base64.h"
#include "unit/tools/utils/media_pictures.h"
#include "unit/tools/utils/media_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace vellorin::tools {
namespace {

using testing::Json;
using testing::MediaFixture;
using testing::names_in;
using testing::picture;
using Chunks = std::vector<std::pair<std::string, std::string>>;

class GetImageInfoAndSave : public ::testing::Test {
protected:
    MediaFixture f;
    std::string body;
    fakes::FakeHttpServer server{[this](const fakes::FakeRequest&) {
        fakes::FakeReply r;
        r.headers = {{"Content-Type", "image/jpeg"}};
        r.pieces = {{body}};
        return r;
    }};

    std::filesystem::path target() { return f.files_dir() / "abcdefghij"; }
    Chunks stored_chunks() { return image::png_text_chunks(vellorin::testing::read_text_file(f.files_dir() / "abcdefghij.png")); }
};

TEST_F(GetImageInfoAndSave, DownloadedJpegIsStoredAsPngWithEveryMetadataChunk) {
    body = picture(48, 32, 3, ".jpg");
    Json metadata = Json::parse(R"({"prompt":"一只猫 on a mat","model":"gpt-image-1","provider":"grsai","aspect_ratio":"3:2",
        "input_images":["a.png","b.png"],"seed":42,"guidance":7.5,"extra":null,"flags":{"hd":true,"名":"值"},"":"no keyword","ok":true})");
    StoredImage out = f.run(get_image_info_and_save(f.ctx, server.base_url() + "/img.jpg", target(), false, metadata));
    EXPECT_EQ(out.mime_type, "image/png");
    EXPECT_EQ(out.width, 48);
    EXPECT_EQ(out.height, 32);
    EXPECT_EQ(out.extension, "png");
    EXPECT_EQ(stored_chunks(), (Chunks{{"original_format", "JPEG"},
                                       {"prompt", "一只猫 on a mat"},
                                       {"model", "gpt-image-1"},
                                       {"provider", "grsai"},
                                       {"aspect_ratio", "3:2"},
                                       {"input_images", R"(["a.png","b.png"])"},
                                       {"seed", "42"},
                                       {"guidance", "7.5"},
                                       {"extra", "null"},
                                       {"flags", R"({"hd":true,"名":"值"})"},
                                       {"ok", "true"}}));
    // Only the final name is left in the folder: the write went through a temporary one.
    EXPECT_EQ(names_in(f.files_dir()), (std::vector<std::string>{"abcdefghij.png"}));
}

TEST_F(GetImageInfoAndSave, ChunksOfBase64Sources) {
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<Json> metadata;
        Chunks want;
    };
    const std::string png = picture(8, 8, 3, ".png");
    const Case cases[] = {
        {"png without metadata is stored without any chunk", png, std::nullopt, {}},
        {"png with metadata", png, Json{{"prompt", "p"}}, {{"original_format", "PNG"}, {"prompt", "p"}}},
        {"webp without metadata names its format", picture(8, 8, 3, ".webp"), std::nullopt, {{"original_format", "WEBP"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Providers answer base64 with line breaks now and then.
        std::string b64 = text::encode_base64(c.bytes);
        b64.insert(4, "\n");
        f.run(get_image_info_and_save(f.ctx, b64, target(), true, c.metadata));
        EXPECT_EQ(stored_chunks(), c.want);
    }
}

TEST_F(GetImageInfoAndSave, ColourModesAreConvertedForPng) {
    struct Case {
        const char* name;
        std::string bytes;
        image::Mode want;
    };
    const Case cases[] = {
        {"palette with transparency", picture(16, 8, 4, ".png", VIPS_INTERPRETATION_sRGB, vips::VImage::option()->set("palette", true)),
         image::Mode::RGBA},
        {"cmyk jpeg", picture(16, 8, 4, ".jpg", VIPS_INTERPRETATION_CMYK), image::Mode::RGB},
        {"grey stays grey", picture(16, 8, 1, ".png", VIPS_INTERPRETATION_B_W), image::Mode::L},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        f.run(get_image_info_and_save(f.ctx, text::encode_base64(c.bytes), target(), true));
        EXPECT_EQ(image::Image::decode_file(f.files_dir() / "abcdefghij.png").mode(), c.want);
    }
}

TEST_F(GetImageInfoAndSave, FailuresStoreNothing) {
    body = "<html>not found</html>";
    EXPECT_THROW(f.run(get_image_info_and_save(f.ctx, server.base_url() + "/gone", target())), std::exception);
    EXPECT_THROW(f.run(get_image_info_and_save(f.ctx, "%%% not base64 %%%", target(), true)), std::exception);
    body = picture(8, 8, 3, ".png").substr(0, 60);  // truncated
    EXPECT_THROW(f.run(get_image_info_and_save(f.ctx, server.base_url() + "/cut", target())), std::exception);
    EXPECT_THROW(f.run(get_image_info_and_save(f.ctx, "http://127.0.0.1:" + std::to_string(fakes::closed_port()) + "/x", target())),
                 std::exception);
    EXPECT_TRUE(names_in(f.files_dir()).empty());
}

TEST(MediaDownload, RefusesBodiesPastTheBound) {
    vellorin::testing::LoopRunner loop;
    fakes::FakeHttpServer server([](const fakes::FakeRequest& req) {
        fakes::FakeReply r;
        // Chunked: no declared length, the bound must hold while reading.
        r.chunked = req.path == "/chunked";
        r.pieces = {{std::string(600, 'a')}, {std::string(600, 'b')}};
        return r;
    });
    for (const char* path : {"/chunked", "/declared"}) {
        SCOPED_TRACE(path);
        try {
            loop.run([&]() -> boost::asio::awaitable<void> {
                auto d = co_await MediaDownload::open(server.base_url() + path, 1000, "image");
                co_await d.read_all();
            }());
            ADD_FAILURE() << "a body past the bound was accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "The downloaded image is larger than 1000 bytes and was refused");
        }
    }
    std::string whole = loop.run([&]() -> boost::asio::awaitable<std::string> {
        auto d = co_await MediaDownload::open(server.base_url() + "/chunked", 1200, "image");
        co_return co_await d.read_all();
    }());
    EXPECT_EQ(whole.size(), 1200u);  // the bound itself is allowed
}

class ProcessInputImage : public ::testing::Test {
protected:
    MediaFixture f;
    void SetUp() override {
        std::filesystem::create_directories(f.files_dir());
        auto put = [&](const std::filesystem::path& p, const std::string& bytes) { vellorin::testing::write_text_file(p, bytes); };
        put(f.files_dir() / "ref.PNG", picture(10, 6, 3, ".png"));
        put(f.files_dir() / "ref.bmp", picture(10, 6, 3, ".bmp"));
        put(f.files_dir() / "ref.webp", picture(10, 6, 3, ".webp"));
        put(f.files_dir() / "ref.jpeg", picture(10, 6, 3, ".jpg"));
        put(f.files_dir() / "alpha.jpg", picture(10, 6, 4, ".png"));
        put(f.files_dir() / "anim.gif", picture(10, 6, 3, ".gif"));
        put(f.files_dir() / "broken.png", "not an image");
        put(f.dir / "secret.png", picture(10, 6, 3, ".png"));
    }
};

TEST_F(ProcessInputImage, ReferencesBecomeDataUrlsOfTheirExtensionsFormat) {
    struct Case {
        const char* name;
        const char* want_prefix;  // nullptr: the reference is dropped
        const char* want_format;
    };
    const Case cases[] = {
        {"ref.PNG", "data:image/png;base64,", "PNG"},
        {"ref.bmp", "data:image/jpeg;base64,", "JPEG"},
        {"ref.webp", "data:image/webp;base64,", "WEBP"},
        {"ref.jpeg", "data:image/jpeg;base64,", "JPEG"},
        {"alpha.jpg", nullptr, nullptr},   // transparency cannot go into a JPEG
        {"anim.gif", nullptr, nullptr},    // a palette cannot either
        {"broken.png", nullptr, nullptr},  // not decodable
        {"missing.png", nullptr, nullptr},
        {"", nullptr, nullptr},
        // Never read: not a plain stored name, though ../secret.png exists.
        {"../secret.png", nullptr, nullptr},
        {"sub/ref.PNG", nullptr, nullptr},
        {"..\\secret.png", nullptr, nullptr},
        {"..", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto url = f.run(process_input_image(f.ctx, c.name));
        if (!c.want_prefix) {
            EXPECT_FALSE(url.has_value());
            continue;
        }
        ASSERT_TRUE(url.has_value());
        const std::string prefix = c.want_prefix;
        ASSERT_EQ(url->substr(0, prefix.size()), prefix);
        auto bytes = text::decode_base64(url->substr(prefix.size()));
        ASSERT_TRUE(bytes.has_value());
        const image::Image img = image::Image::decode(*bytes);
        EXPECT_EQ(img.format(), c.want_format);
        EXPECT_EQ(img.width(), 10);
    }
}

}  // namespace
}  // namespace vellorin::tools
