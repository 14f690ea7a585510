#include "services/settings_service.h"

#include "services/knowledge_service.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace vellorin::services {
namespace {

const char* DEFAULT_FILE = R"({
  "proxy": "system",
  "enabled_knowledge": [],
  "enabled_knowledge_data": [],
  "my_assets_dir_path": "",
  "content_update": {
    "manifest_url": "",
    "channel": "stable",
    "allowed_hosts": [],
    "require_signature": false,
    "public_key_pem": ""
  }
})";

class Settings : public ::testing::Test {
protected:
    testing::TempDir dir;
    boost::asio::thread_pool pool{2};
    std::filesystem::path path = dir / "user" / "settings.json";
    std::unique_ptr<SettingsService> start() { return std::make_unique<SettingsService>(path, dir / "user" / "files", pool); }
};

TEST_F(Settings, StartCreatesTheDefaultFileByteForByteOwnerOnly) {
    auto service = start();
    EXPECT_EQ(testing::read_text_file(path), DEFAULT_FILE);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(service->exists_settings_sync());
    std::filesystem::remove(path);
    EXPECT_EQ(service->get_settings_sync(), default_settings());  // a missing file comes back on read
    EXPECT_EQ(testing::read_text_file(path), DEFAULT_FILE);
}

TEST_F(Settings, ReadMergesTheFileOverTheDefaultsOneLevelDeep) {
    struct Case {
        const char* file;
        const char* want;
    };
    const Case cases[] = {
        {R"({"proxy": "no_proxy", "zz_client": 1})",
         R"({"proxy":"no_proxy","enabled_knowledge":[],"enabled_knowledge_data":[],"my_assets_dir_path":"","content_update":{"manifest_url":"","channel":"stable","allowed_hosts":[],"require_signature":false,"public_key_pem":""},"zz_client":1})"},
        {R"({"content_update": {"channel": "beta", "extra": {"a": 1}}})",
         R"({"proxy":"system","enabled_knowledge":[],"enabled_knowledge_data":[],"my_assets_dir_path":"","content_update":{"manifest_url":"","channel":"beta","allowed_hosts":[],"require_signature":false,"public_key_pem":"","extra":{"a":1}}})"},
        {R"({"content_update": "not an object"})",
         R"({"proxy":"system","enabled_knowledge":[],"enabled_knowledge_data":[],"my_assets_dir_path":"","content_update":"not an object"})"},
        // Malformed or not an object: the defaults.
        {R"({"proxy": "sk-secret)", nullptr},
        {R"([1, 2])", nullptr},
    };
    auto service = start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        testing::write_text_file(path, c.file);
        EXPECT_EQ(service->get_settings_sync().dump(), c.want ? std::string(c.want) : default_settings().dump());
        EXPECT_EQ(testing::read_text_file(path), c.file);  // reading never rewrites an existing file
    }
}

TEST_F(Settings, UpdateMergesIntoTheFileAndWritesTheExactFormat) {
    auto service = start();
    testing::write_text_file(path, R"({"proxy": "socks5://127.0.0.1:1080", "content_update": {"channel": "beta", "nested": {"x": 1}}})");
    EXPECT_EQ(service->update_settings_sync(Json::parse(R"({"name": "画布 🌟", "content_update": {"nested": {"y": 2}}})")),
              (Json{{"status", "success"}, {"message", "Settings updated successfully"}}));
    // The file's content is the base (not merged with the defaults); nested objects are replaced whole.
    EXPECT_EQ(testing::read_text_file(path), R"({
  "proxy": "socks5://127.0.0.1:1080",
  "content_update": {
    "channel": "beta",
    "nested": {
      "y": 2
    }
  },
  "name": "\u753b\u5e03 \ud83c\udf1f"
})");
}

TEST_F(Settings, FailedUpdatesReportErrorsAndMalformedFilesAreReplacedOnlyBySuccess) {
    auto service = start();
    const std::string before = testing::read_text_file(path);
    EXPECT_EQ(service->update_settings_sync(Json::array({1}))["status"], "error");
    EXPECT_EQ(testing::read_text_file(path), before);

    testing::write_text_file(path, "{broken");
    EXPECT_EQ(service->get_settings_sync(), default_settings());
    EXPECT_EQ(testing::read_text_file(path), "{broken");
    EXPECT_EQ(service->update_settings_sync(Json{{"proxy", "no_proxy"}})["status"], "success");
    Json want = default_settings();
    want["proxy"] = "no_proxy";
    EXPECT_EQ(Json::parse(testing::read_text_file(path)), want);

    std::filesystem::remove(path);
    std::filesystem::create_directory(path);  // a directory where the file should be
    EXPECT_EQ(service->update_settings_sync(Json{{"proxy", "system"}})["status"], "error");
}

TEST_F(Settings, MediaDirectoryIsCreatedOwnerOnlyBeforeItIsStored) {
    auto service = start();
    const auto target = dir / "media" / "pictures";
    const AssetsDirUpdate moved = service->update_assets_dir_path_sync(target.string());
    EXPECT_TRUE(moved.stored);
    EXPECT_EQ(moved.state.path, target.string());
    EXPECT_FALSE(moved.state.is_default);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "media").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(service->get_assets_dir_state_sync().path, target.string());

    // A directory that cannot be made is never stored.
    testing::write_text_file(dir / "blocker", "a file");
    EXPECT_THROW(service->update_assets_dir_path_sync((dir / "blocker" / "sub").string()), std::system_error);
    EXPECT_EQ(service->get_settings_sync()["my_assets_dir_path"], target.string());

    // A settings write that fails comes back with its message, not as a stored default.
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    const AssetsDirUpdate failed = service->update_assets_dir_path_sync("");
    EXPECT_FALSE(failed.stored);
    EXPECT_FALSE(failed.failure.empty());
}

TEST_F(Settings, ConcurrentUpdatesDoNotLoseEachOther) {
    auto service = start();
    std::thread a([&] {
        for (int i = 0; i < 40; ++i)
            service->update_settings_sync(Json{{"a" + std::to_string(i), i}});
    });
    std::thread b([&] {
        for (int i = 0; i < 40; ++i)
            service->update_settings_sync(Json{{"b" + std::to_string(i), i}});
    });
    a.join();
    b.join();
    const Json s = service->get_settings_sync();
    for (int i = 0; i < 40; ++i) {
        EXPECT_TRUE(s.contains("a" + std::to_string(i)));
        EXPECT_TRUE(s.contains("b" + std::to_string(i)));
    }
}

TEST_F(Settings, KnowledgeEntriesAreReducedToTheirFields) {
    auto service = start();
    service->update_enabled_knowledge_data_sync(Json::parse(R"([
      {"id": "k1", "name": "One", "content": "c", "secret_extra": 1, "is_public": true},
      {"name": "no id"},
      {"id": "", "name": "empty id"},
      "not an object"
    ])"));
    EXPECT_EQ(service->get_enabled_knowledge_ids_sync(), Json::array({"k1"}));
    const Json list = list_user_enabled_knowledge(*service);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].dump(),
              R"({"id":"k1","name":"One","description":"","content":"c","cover":"","is_public":true,"created_at":"","updated_at":""})");
    EXPECT_EQ(list[1]["is_public"], false);
    EXPECT_EQ(list[1]["id"], "");
    EXPECT_EQ(service->get_proxy_config_sync(), "system");
}

std::vector<std::filesystem::path> _backups_beside(const std::filesystem::path& file) {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(file.parent_path())) {
        if (e.path().filename().string().starts_with(file.filename().string() + ".unreadable-")) {
            out.push_back(e.path());
        }
    }
    return out;
}

TEST_F(Settings, UpdateOverAnUnreadableFileKeepsItBesideAsABackup) {
    struct Case {
        const char* why;
        std::string text;
    };
    const Case cases[] = {
        {"malformed", R"({"my_assets_dir_path": "/media/pictures", "enabled_knowledge_data": [{"id": "k1")"},
        {"not an object", R"(["my_assets_dir_path"])"},
        {"nested past the bound", R"({"my_assets_dir_path": "/m", "x": )" + std::string(200, '[') + std::string(200, ']') + "}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        testing::TempDir own;
        const auto file = own / "settings.json";
        auto service = std::make_unique<SettingsService>(file, own / "files", pool);
        testing::write_text_file(file, c.text);
        EXPECT_EQ(service->get_settings_sync(), default_settings());
        EXPECT_EQ(service->update_settings_sync(Json{{"proxy", "no_proxy"}})["status"], "success");
        EXPECT_EQ(service->get_proxy_config_sync(), "no_proxy");
        const auto backups = _backups_beside(file);
        ASSERT_EQ(backups.size(), 1u);
        EXPECT_EQ(testing::read_text_file(backups[0]), c.text);
        // Once readable again, updates keep no further copies.
        EXPECT_EQ(service->update_settings_sync(Json{{"proxy", "system"}})["status"], "success");
        EXPECT_EQ(_backups_beside(file).size(), 1u);
    }
}

TEST_F(Settings, FileStaysWithinAFewTimesWhatWasPosted) {
    auto service = start();
    // Small members at every level, the shape that indentation multiplies most.
    std::string nested = "0";
    for (int level = 0; level < 120; ++level) {
        nested = "[0,0,0,0,0,0,0,0," + nested + "]";
    }
    std::string wide_body;
    for (int i = 0; i < 2000; ++i) {
        wide_body += i ? ",0" : "0";
    }
    const std::string posted = R"({"wide":[)" + wide_body + R"(],"deep":)" + nested + R"(,"text":"画布 🌟"})";
    EXPECT_EQ(service->update_settings_sync(Json::parse(posted))["status"], "success");
    const std::string file = testing::read_text_file(path);
    EXPECT_LE(file.size(), 5 * posted.size()) << file.size() << " bytes for " << posted.size();
    const Json back = Json::parse(file);
    EXPECT_EQ(back["deep"], Json::parse(nested));
    EXPECT_EQ(back["text"], "画布 🌟");
    EXPECT_NE(file.find(R"("text": "\u753b\u5e03 \ud83c\udf1f")"), std::string::npos);
}

TEST_F(Settings, StartRemovesTemporariesOfAnInterruptedWrite) {
    std::filesystem::create_directories(path.parent_path());
    const auto stale = path.parent_path() / ".settings.json.tmp-4242";
    const auto other = path.parent_path() / "settings.json.unreadable-20260101T000000Z";
    testing::write_text_file(stale, "half");
    testing::write_text_file(other, "kept");
    auto service = start();
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_TRUE(std::filesystem::exists(other));
}

// A read that finds no file writes the defaults; were that write not ordered with updates, it
// could land after a concurrent update and wipe it.
TEST_F(Settings, DefaultsCreatedByAReadNeverOverwriteAnUpdate) {
    auto service = start();
    for (int i = 0; i < 30; ++i) {
        std::filesystem::remove(path);
        std::thread reader([&] { service->get_settings_sync(); });
        const Json result = service->update_settings_sync(Json{{"round", i}});
        reader.join();
        ASSERT_EQ(result["status"], "success");
        ASSERT_EQ(service->get_settings_sync()["round"], i);
    }
}

// Reads are answered from the last read while the file is unchanged; every kind of change made
// outside the service must still be seen by the next read. The service's clock runs an hour
// ahead, so every file looks long settled and what was read is kept from the first read on.
TEST_F(Settings, ChangesMadeOutsideTheServiceAreSeenByTheNextRead) {
    SettingsService service(path, dir / "user" / "files", pool, [] { return std::chrono::system_clock::now() + std::chrono::hours(1); });
    const auto dated = [&](int minutes_ago) {
        const std::time_t t = std::time(nullptr) - 60 * minutes_ago;
        const struct timespec when[2] = {{t, 0}, {t, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), when, 0), 0);
    };
    const auto in_place = [&](const char* text, int minutes_ago) {
        std::ofstream(path, std::ios::trunc) << text;
        dated(minutes_ago);
    };
    struct Step {
        const char* what;
        std::function<void()> change;
        const char* proxy;
    };
    const Step steps[] = {
        {"first read", [&] { in_place(R"({"proxy": "no_proxy"})", 60); }, "no_proxy"},
        {"in place, same size, other date", [&] { in_place(R"({"proxy": "sys_tem"})", 50); }, "sys_tem"},
        {"in place, other size, same date", [&] { in_place(R"({"proxy": "s_ys_tem"})", 50); }, "s_ys_tem"},
        {"replaced by a rename",
         [&] {
             std::ofstream(dir / "user" / "edited.json") << R"({"proxy": "s-ys_tem"})";
             std::filesystem::rename(dir / "user" / "edited.json", path);
             dated(50);
         },
         "s-ys_tem"},
        {"saved the way editors keep a backup",
         [&] {
             std::filesystem::rename(path, dir / "user" / "settings.json~");
             in_place(R"({"proxy": "b_ackup"})", 48);
         },
         "b_ackup"},
        {"replaced by a link to a file elsewhere",
         [&] {
             std::ofstream(dir / "linked.json") << R"({"proxy": "l_inked"})";
             std::filesystem::remove(path);
             std::filesystem::create_symlink(dir / "linked.json", path);
             dated(47);
         },
         "l_inked"},
        {"the link's target edited", [&] { in_place(R"({"proxy": "l-inked"})", 46); }, "l-inked"},
        {"deleted", [&] { std::filesystem::remove(path); }, "system"},
        {"updated through the service",
         [&] {
             service.update_settings_sync(Json{{"proxy", "no_proxy"}});
         },
         "no_proxy"},
        {"edited after the update", [&] { in_place(R"({"proxy": "http://127.0.0.1:2"})", 40); }, "http://127.0.0.1:2"},
        {"made unreadable", [&] { in_place(R"({"proxy": )", 30); }, "system"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        EXPECT_EQ(service.get_settings_sync()["proxy"], step.proxy);
        EXPECT_EQ(service.get_settings_sync()["proxy"], step.proxy);  // and again, from what was kept
    }

    // With the real clock, a file changed a moment ago is read again each time: an edit of the
    // same size with its old date set back, within the same tick of the clock, is seen too.
    auto real = start();
    in_place(R"({"proxy": "no_proxy"})", 60);
    EXPECT_EQ(real->get_settings_sync()["proxy"], "no_proxy");
    in_place(R"({"proxy": "sys_tem"})", 60);
    EXPECT_EQ(real->get_settings_sync()["proxy"], "sys_tem");
}

// Change notices follow the folder itself, so a folder put in its place (a parent renamed) is seen
// by the stat the service makes at least every second.
TEST_F(Settings, AFolderPutInPlaceOfTheOneWatchedIsSeenWithinASecond) {
    auto now = std::chrono::system_clock::now() + std::chrono::hours(1);
    const auto settings = dir / "a" / "user" / "settings.json";
    SettingsService service(settings, dir / "a" / "user" / "files", pool, [&] { return now; });
    EXPECT_EQ(service.get_settings_sync()["proxy"], "system");
    EXPECT_EQ(service.get_settings_sync()["proxy"], "system");
    std::filesystem::rename(dir / "a", dir / "a-old");
    std::filesystem::create_directories(settings.parent_path());
    std::ofstream(settings) << R"({"proxy": "no_proxy"})";
    now += std::chrono::seconds(2);
    EXPECT_EQ(service.get_settings_sync()["proxy"], "no_proxy");
}

}  // namespace
}  // namespace vellorin::services
