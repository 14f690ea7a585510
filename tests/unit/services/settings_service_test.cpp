#include "services/settings_service.h"

#include "services/knowledge_service.h"
#include "unit/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>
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

TEST_F(Settings, ConcurrentUpdatesDoNotLoseEachOther) {
    auto service = start();
    std::thread a([&] {
        for (int i = 0; i < 40; ++i) service->update_settings_sync(Json{{"a" + std::to_string(i), i}});
    });
    std::thread b([&] {
        for (int i = 0; i < 40; ++i) service->update_settings_sync(Json{{"b" + std::to_string(i), i}});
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

}  // namespace
}  // namespace vellorin::services
