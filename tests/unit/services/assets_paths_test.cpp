#include "services/assets_paths.h"

#include "services/settings_service.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace vellorin::services {
namespace {

TEST(AssetsPaths, MovedDirectoryIsUsedFirstAndOldFilesStayReachable) {
    testing::TempDir dir;
    boost::asio::thread_pool pool{1};
    SettingsService settings(dir / "settings.json", dir / "files", pool);
    EXPECT_EQ(get_assets_dir(settings), dir / "files");
    EXPECT_TRUE(std::filesystem::is_directory(dir / "files"));
    EXPECT_EQ(get_assets_read_dirs(settings), std::vector<std::filesystem::path>{dir / "files"});
    std::ofstream(dir / "files" / "old.png") << "x";

    const std::string home = (dir / "home").string();
    const char* saved_home = std::getenv("HOME");
    ::setenv("HOME", home.c_str(), 1);
    settings.update_settings_sync(Json{{"my_assets_dir_path", "  ~/My Assets  "}});
    const auto moved = dir / "home" / "My Assets";
    EXPECT_EQ(get_assets_dir(settings), moved);
    EXPECT_TRUE(std::filesystem::is_directory(moved));
    EXPECT_EQ(get_assets_read_dirs(settings), (std::vector<std::filesystem::path>{moved, dir / "files"}));
    std::ofstream(moved / "new.png") << "y";
    std::ofstream(moved / "old.png") << "newer";

    struct Case {
        const char* name;
        std::optional<std::filesystem::path> want;
    };
    const Case cases[] = {
        {"new.png", moved / "new.png"},
        {"old.png", moved / "old.png"},  // the effective directory wins
        {"missing.png", std::nullopt},
        {"../files/old.png", std::nullopt},
        {"sub/new.png", std::nullopt},
        {"sub\\new.png", std::nullopt},
        {".", std::nullopt},
        {"..", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(find_asset_file(settings, c.name), c.want) << c.name;
    }
    std::filesystem::remove(moved / "old.png");
    EXPECT_EQ(find_asset_file(settings, "old.png"), dir / "files" / "old.png");
    if (saved_home) {
        ::setenv("HOME", saved_home, 1);
    }
}

}  // namespace
}  // namespace vellorin::services
