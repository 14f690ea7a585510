#include "platform/media_info/media_info.h"

#include "unit/platform/media_info/mp4_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace vellorin::media_info {
namespace {

class MediaInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("vellorin_media_info_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path write(const std::string& name, const std::string& bytes) {
        std::filesystem::path p = dir_ / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    std::filesystem::path dir_;
};

TEST_F(MediaInfoTest, ReadsTheFirstVideoTrackSize) {
    VideoSize size = probe_first_video_track(write("clip.mp4", test::minimal_mp4(true, 640, 360)));
    EXPECT_TRUE(size.has_video_track);
    EXPECT_EQ(size.width, 640);
    EXPECT_EQ(size.height, 360);

    // The name is not what decides: a path with non-ASCII characters and no extension.
    size =
        probe_first_video_track(write("v\xC3\xAD"
                                      "deo",
                                      test::minimal_mp4(true, 1280, 720)));
    EXPECT_EQ(size.width, 1280);
    EXPECT_EQ(size.height, 720);
}

TEST_F(MediaInfoTest, AudioOnlyAnswersZeroAndUnreadableThrows) {
    VideoSize size = probe_first_video_track(write("sound.mp4", test::minimal_mp4(false)));
    EXPECT_FALSE(size.has_video_track);
    EXPECT_EQ(size.width, 0);
    EXPECT_EQ(size.height, 0);
    EXPECT_THROW(probe_first_video_track(dir_ / "missing.mp4"), std::runtime_error);
}

}  // namespace
}  // namespace vellorin::media_info
