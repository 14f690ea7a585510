#include "services/image_upload_service.h"

#include "platform/http/errors.h"
#include "platform/image/image.h"
#include "services/settings_service.h"

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <vips/vips8>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <regex>
#include <set>

namespace vellorin::services {
namespace {

namespace fs = std::filesystem;
using image::Image;
using vips::VImage;

constexpr std::size_t MiB = 1048576;

std::string save(const VImage& v, const char* suffix) {
    void* data = nullptr;
    std::size_t size = 0;
    v.write_to_buffer(suffix, &data, &size, VImage::option());
    std::string out(static_cast<const char*>(data), size);
    g_free(data);
    return out;
}

// Noise does not compress: the encoded size follows the pixel count, so a size in MiB can be aimed at.
VImage noise(int w, int h, int bands) {
    std::vector<VImage> planes;
    for (int b = 0; b < bands; ++b) {
        planes.push_back(VImage::gaussnoise(w, h, VImage::option()->set("sigma", 60.0)->set("mean", 128.0)).cast(VIPS_FORMAT_UCHAR));
    }
    return VImage::bandjoin(planes).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

class ImageUploadServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { image::initialize(); }
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("vellorin_upload_" + std::to_string(std::random_device{}()));
        files_ = root_ / "files";
        fs::create_directories(files_);
        settings_ = std::make_unique<SettingsService>(root_ / "settings.json", files_, pool_);
        uploads_ = std::make_unique<ImageUploadService>(*settings_);
    }
    void TearDown() override { fs::remove_all(root_); }
    void use_media_dir(const fs::path& dir) {
        std::ofstream(root_ / "settings.json") << "{\"my_assets_dir_path\": \"" << dir.string() << "\"}";
    }
    std::set<std::string> names_in(const fs::path& dir) const {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) {
            out.insert(e.path().filename().string());
        }
        return out;
    }

    boost::asio::thread_pool pool_{1};
    fs::path root_;
    fs::path files_;
    std::unique_ptr<SettingsService> settings_;
    std::unique_ptr<ImageUploadService> uploads_;
};

TEST(StoredFormat, FollowsTheTypeTable) {
    const struct {
        const char* name;
        const char* extension;
        const char* format;
    } cases[] = {
        {"a.png", "png", "PNG"},         {"A.PNG", "png", "PNG"}, {"b.jpeg", "jpg", "JPEG"},  {"b.jpg", "jpg", "JPEG"},
        {"c.webp", "webp", "WEBP"},      {"d.gif", "gif", "GIF"}, {"e.bmp", "bmp", "BMP"},    {"f.tif", "tiff", "TIFF"},
        {"noext", "jpg", "JPEG"},        {"", "jpg", "JPEG"},     {"doc.pdf", "jpg", "JPEG"},  // not an image type
        {"g.svg", "svg+xml", "SVG+XML"},                                                       // a type no encoder writes: the store fails
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoredFormat f = stored_format_for(c.name);
        EXPECT_EQ(f.extension, c.extension);
        EXPECT_EQ(f.format, c.format);
    }
}

TEST_F(ImageUploadServiceTest, CompressionWalksTheQualityThenTheScaleLadder) {
    Image photo = Image::decode(save(noise(800, 600, 3), ".png"));
    std::size_t q95 = photo.encode_jpeg(95).size();
    std::size_t q15 = photo.encode_jpeg(15).size();
    // Within the quality ladder: the size is kept.
    std::string out = compress_image(photo, static_cast<double>(q95 + q15) / 2 / MiB);
    EXPECT_EQ(Image::decode(out).width(), 800);
    EXPECT_LE(out.size(), (q95 + q15) / 2);
    // Below the last quality: a step of the scale ladder (0.8 down to just above 0.3) that fits.
    out = compress_image(photo, static_cast<double>(q15 - 1) / MiB);
    Image scaled = Image::decode(out);
    const std::set<int> widths{640, 560, 480, 400, 320, 240};
    EXPECT_TRUE(widths.contains(scaled.width())) << scaled.width();
    EXPECT_EQ(scaled.height(), scaled.width() * 3 / 4);
    EXPECT_LT(out.size(), q15);
    // Nothing fits: the last scale (just above 0.3, so 240 x 180) at quality 30, over the limit.
    out = compress_image(photo, 0.0);
    Image last = Image::decode(out);
    EXPECT_EQ(last.width(), 240);
    EXPECT_EQ(last.height(), 180);
    EXPECT_EQ(out, photo.resized(240, 180).encode_jpeg(30));
}

// The quality encodings run at once and the lower ones finish first: the stored file must still
// be the first fitting quality in ladder order, decoded and written again at 95.
TEST_F(ImageUploadServiceTest, CompressedUploadIsTheFirstFittingStepWrittenAgainAt95) {
    const std::string upload = save(noise(800, 600, 3), ".png");
    Image photo = Image::decode(upload);
    const auto size_at = [&](int q) { return photo.encode_jpeg(q).size(); };
    const struct {
        const char* what;
        std::size_t limit_bytes;
        int quality;  // of the step that fits; 0: a step of the scale ladder
    } cases[] = {
        {"the first quality fits exactly", size_at(95), 95},
        {"a middle quality", size_at(65) + 1, 65},
        {"no quality fits", size_at(15) - 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_LT(c.limit_bytes, upload.size());
        const double limit = static_cast<double>(c.limit_bytes) / MiB;
        const std::string compressed = c.quality != 0 ? photo.encode_jpeg(c.quality) : compress_image(photo, limit);
        const Image expected = Image::decode(compressed);
        StoredUpload s = uploads_->store(upload, "p.png", limit);
        std::ifstream in(s.path, std::ios::binary);
        const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(stored, expected.encode_jpeg(95));
        EXPECT_EQ(s.width, expected.width());
        EXPECT_EQ(s.height, expected.height());
    }
}

TEST_F(ImageUploadServiceTest, StoresEachCaseUnderAFreshNameWithTheRightFormat) {
    std::string png = save(noise(300, 200, 3), ".png");
    // About 5 MiB of noise with transparency.
    std::string big_transparent = save(noise(1100, 1000, 4), ".png");
    ASSERT_GT(big_transparent.size(), 4 * MiB);
    const struct {
        const char* what;
        std::string bytes;
        const char* name;
        double limit;
        const char* extension;
        const char* stored_format;
    } cases[] = {
        {"png below the limit is kept as png", png, "shot.png", 3.0, "png", "PNG"},
        {".jpeg is stored as jpg", png, "photo.jpeg", 3.0, "jpg", "JPEG"},
        {"no extension is stored as jpg", png, "upload", 3.0, "jpg", "JPEG"},
        {"webp name", png, "x.webp", 3.0, "webp", "WEBP"},
        {"big transparent png is flattened and compressed", big_transparent, "big.png", 3.0, "jpg", "JPEG"},
        {"exactly at the limit is not compressed", png, "same.png", static_cast<double>(png.size()) / MiB, "png", "PNG"},
        {"one byte over the limit is compressed", png, "over.png", static_cast<double>(png.size() - 1) / MiB, "jpg", "JPEG"},
    };
    std::set<std::string> seen;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StoredUpload s = uploads_->store(c.bytes, c.name, c.limit);
        EXPECT_TRUE(std::regex_match(s.file_name, std::regex(std::string("im_[A-Za-z0-9]{8}\\.") + c.extension))) << s.file_name;
        EXPECT_TRUE(seen.insert(s.file_name).second);
        EXPECT_EQ(s.path, fs::canonical(files_) / s.file_name);
        std::ifstream in(s.path, std::ios::binary);
        std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        Image back = Image::decode(stored);
        EXPECT_EQ(back.format(), c.stored_format);
        EXPECT_EQ(back.width(), s.width);
        EXPECT_EQ(back.height(), s.height);
        EXPECT_NE(stored, c.bytes);  // always a new encoding
        if (std::string(c.extension) == "jpg" && c.bytes == big_transparent) {
            EXPECT_FALSE(back.has_alpha());
            EXPECT_LE(stored.size(), big_transparent.size());
        }
    }
    EXPECT_EQ(names_in(files_), seen);  // no temporary left beside them
}

TEST_F(ImageUploadServiceTest, RefusesWhatItCannotDecodeOrWriteAndStoresNothing) {
    std::string png = save(noise(64, 64, 3), ".png");
    // Pictures whose damage shows only part way through the pixels, which are being encoded by then.
    const std::string jpeg = save(noise(300, 400, 3), ".jpg");
    std::string damaged_png = save(noise(300, 400, 3), ".png");
    for (std::size_t i = damaged_png.size() / 2; i < damaged_png.size() / 2 + 64; ++i) {
        damaged_png[i] = static_cast<char>(~damaged_png[i]);
    }
    const struct {
        const char* what;
        std::string bytes;
        const char* name;
        double limit;
        const char* reason;
    } cases[] = {
        {"corrupt", "GIF89a\x01\x00garbage", "a.gif", 3.0, "cannot"},
        {"truncated", png.substr(0, png.size() / 2), "a.png", 3.0, "cannot decode image"},
        {"not an image at all", "%PDF-1.4", "a.png", 3.0, "cannot identify image"},
        {"a type no encoder writes", png, "a.svg", 3.0, "cannot write image"},
        {"jpeg cut short, below the limit", jpeg.substr(0, jpeg.size() / 2), "a.jpg", 3.0, "cannot decode image"},
        {"jpeg cut short, compressed", jpeg.substr(0, jpeg.size() / 2), "a.jpg", 0.01, "cannot decode image"},
        {"png damaged inside, compressed", damaged_png, "a.png", 0.01, "cannot decode image"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            uploads_->store(c.bytes, c.name, c.limit);
            ADD_FAILURE() << "stored";
        } catch (const http::HttpError& e) {
            EXPECT_EQ(e.status, 500);
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
    }
    EXPECT_TRUE(names_in(files_).empty());
    EXPECT_THROW(ImageUploadService::read_upload(root_ / "gone"), http::BadRequest);
    EXPECT_THROW(ImageUploadService::read_upload(root_), http::BadRequest);

    // A spooled upload is read in place; the bytes outlive the file's name.
    const fs::path spooled = root_ / "upload-spool";
    std::ofstream(spooled, std::ios::binary) << png;
    image::SharedBytes read = ImageUploadService::read_upload(spooled);
    fs::remove(spooled);
    EXPECT_EQ(read.view, png);
    std::ofstream(spooled, std::ios::binary).flush();
    EXPECT_TRUE(ImageUploadService::read_upload(spooled).view.empty());
}

TEST_F(ImageUploadServiceTest, ServesOnlyPlainNamesInsideTheMediaFolders) {
    std::ofstream(files_ / "old.png") << "old";
    fs::path outside = root_ / "secret.txt";
    std::ofstream(outside) << "secret";
    fs::create_symlink(outside, files_ / "link_out.png");
    std::ofstream(files_ / "target.png") << "t";
    fs::create_symlink(files_ / "target.png", files_ / "link_in.png");
    fs::create_symlink(root_ / "nowhere.png", files_ / "dangling.png");
    fs::create_directory(files_ / "folder.png");
    ASSERT_EQ(::mkfifo((files_ / "pipe.png").c_str(), 0600), 0);  // opening it for reading must not wait

    const struct {
        const char* name;
        bool served;
    } cases[] = {
        {"old.png", true},
        {"link_in.png", true},
        {"link_out.png", false},
        {"dangling.png", false},
        {"folder.png", false},
        {"pipe.png", false},
        {"missing.png", false},
        {"..", false},
        {".", false},
        {"", false},
        {"../secret.txt", false},
        {"sub/old.png", false},
        {"sub\\old.png", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(uploads_->open_servable(c.name).has_value(), c.served);
    }
    EXPECT_FALSE(uploads_->open_servable(std::string("old.png\0", 8)).has_value());

    // What was checked is what is sent: a name replaced after the open does not change the bytes.
    auto opened = uploads_->open_servable("old.png");
    ASSERT_TRUE(opened);
    std::ofstream(files_ / "swap.tmp") << "replaced";
    fs::rename(files_ / "swap.tmp", files_ / "old.png");
    char head[3] = {};
    ASSERT_EQ(::pread(opened->file->fd(), head, sizeof head, 0), 3);
    EXPECT_EQ(std::string(head, 3), "old");
    EXPECT_EQ(opened->file->size(), 3u);

    // After the media folder moved, new uploads go there and the old file is still found.
    fs::path moved = root_ / "moved";
    use_media_dir(moved);
    StoredUpload s = uploads_->store(save(noise(8, 8, 3), ".png"), "n.png", 3.0);
    EXPECT_EQ(s.path.parent_path(), fs::canonical(moved));
    EXPECT_EQ(uploads_->open_servable("old.png")->path, files_ / "old.png");
    EXPECT_EQ(uploads_->open_servable(s.file_name)->path, moved / s.file_name);
}

}  // namespace
}  // namespace vellorin::services
