#include "routers/ostrel_render.h"

#include "platform/image/image.h"
#include "support/temp_dir.h"
#include "unit/tools/utils/media_pictures.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace vellorin::routers {
namespace {

std::string _read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void _write(const std::filesystem::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

TEST(RenderMetadata, KeepsTheChunksItHadAndAddsBothUrls) {
    testing::TempDir dir;
    const auto path = dir / "abcdefghij.png";
    const auto source = image::Image::decode(tools::testing::picture(6, 4, 3, ".png"));
    _write(path, source.encode_png({{"original_format", "PNG"}, {"prompt", "a fox"}}));
    ::chmod(path.c_str(), 0640);

    write_render_metadata(path, "/api/file/base.png", "/api/file/abcdefghij.png");

    const std::string bytes = _read(path);
    using Chunks = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(image::png_text_chunks(bytes), (Chunks{{"original_format", "PNG"},
                                                     {"prompt", "a fox"},
                                                     {"base_image_url", "/api/file/base.png"},
                                                     {"result_image_url", "/api/file/abcdefghij.png"}}));
    const auto img = image::Image::decode(bytes);
    EXPECT_EQ(img.width(), 6);
    EXPECT_EQ(img.height(), 4);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "no temporary left behind";
}

TEST(RenderMetadata, AJpegResultBecomesAPngWithTheUrls) {
    testing::TempDir dir;
    const auto path = dir / "abcdefghij.jpg";
    _write(path, tools::testing::picture(5, 5, 3, ".jpg"));
    write_render_metadata(path, "b", "r");
    const std::string bytes = _read(path);
    EXPECT_EQ(image::png_text_chunks(bytes),
              (std::vector<std::pair<std::string, std::string>>{{"base_image_url", "b"}, {"result_image_url", "r"}}));
}

TEST(RenderMetadata, AFileThatIsNoImageIsLeftAsItWas) {
    testing::TempDir dir;
    const auto path = dir / "broken.png";
    _write(path, "not a picture");
    EXPECT_ANY_THROW(write_render_metadata(path, "b", "r"));
    EXPECT_EQ(_read(path), "not a picture");
    EXPECT_ANY_THROW(write_render_metadata(dir / "missing.png", "b", "r"));
}

}  // namespace
}  // namespace vellorin::routers
