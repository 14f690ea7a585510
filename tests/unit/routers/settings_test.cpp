#include "routers/settings.h"

#include "services/assets_paths.h"
#include "unit/routers/router_test_support.h"

#include <fstream>

namespace vellorin::routers {
namespace {

using services::Json;
using testing::DataRoutes;

class SettingsRoutes : public DataRoutes {};

TEST_F(SettingsRoutes, ExistsReadAndUpdate) {
    EXPECT_EQ(get("/api/settings/exists").json, (Json{{"exists", true}}));  // created at start
    EXPECT_EQ(get("/api/settings").json, services::default_settings());
    EXPECT_EQ(post("/api/settings", Json{{"proxy", "no_proxy"}, {"extra", {{"a", 1}}}}).json,
              (Json{{"status", "success"}, {"message", "Settings updated successfully"}}));
    const Json s = get("/api/settings").json;
    EXPECT_EQ(s["proxy"], "no_proxy");
    EXPECT_EQ(s["extra"], (Json{{"a", 1}}));
    const auto array_body = post("/api/settings", std::string("[1, 2]"));
    EXPECT_EQ(array_body.status, 200);
    EXPECT_EQ(array_body.json["status"], "error");
}

TEST_F(SettingsRoutes, ProxyUpdateChecksAndStatus) {
    struct Case {
        std::string body;
        int status;
        Json answer;
    };
    const Case cases[] = {
        {R"({"proxy": "socks5://127.0.0.1:1080"})", 200, Json{{"status", "success"}, {"message", "Settings updated successfully"}}},
        {R"({"proxy": "ftp://127.0.0.1"})", 400,
         Json{{"detail", "Invalid proxy value. Must be 'no_proxy', 'system', or a valid proxy URL"}}},
        {R"({"proxy": 8080})", 400, Json{{"detail", "Proxy value must be a string"}}},
        {R"({"other": 1})", 400, Json{{"detail", "Invalid proxy configuration. Expected format: {'proxy': 'value'}"}}},
        {R"(["proxy"])", 400, Json{{"detail", "Invalid proxy configuration. Expected format: {'proxy': 'value'}"}}},
    };
    for (const auto& c : cases) {
        const auto a = post("/api/settings/proxy", c.body);
        EXPECT_EQ(a.status, c.status) << c.body;
        EXPECT_EQ(a.json, c.answer) << c.body;
    }
    EXPECT_EQ(get("/api/settings/proxy").json, (Json{{"proxy", "socks5://127.0.0.1:1080"}}));

    struct StatusCase {
        Json stored;
        bool enable, configured;
        const char* message;
    };
    const StatusCase statuses[] = {
        {"no_proxy", false, true, "Proxy is disabled"},
        {"system", true, true, "Using system proxy"},
        {"https://proxy.local:3128", true, true, "Using custom proxy"},
        {"socks4://127.0.0.1:1", true, true, "Using custom proxy"},
        {"ftp://x", true, false, "Proxy configuration is invalid"},
        {42, true, false, "Proxy configuration is invalid"},
    };
    for (const auto& c : statuses) {
        settings->update_settings_sync(Json{{"proxy", c.stored}});
        EXPECT_EQ(get("/api/settings/proxy/status").json,
                  (Json{{"enable", c.enable}, {"configured", c.configured}, {"message", c.message}}))
            << c.stored;
    }
}

TEST_F(SettingsRoutes, KnowledgeEntries) {
    settings->update_enabled_knowledge_data_sync(Json::parse(R"([{"id": "k", "name": "K"}])"));
    const auto a = get("/api/settings/knowledge/enabled");
    EXPECT_EQ(a.json["success"], true);
    EXPECT_EQ(a.json["count"], 1);
    EXPECT_EQ(a.json["data"][0]["is_public"], false);
}

TEST_F(SettingsRoutes, MediaDirectoryMoveAndRestore) {
    const auto home = dir / "home";
    const char* saved_home = std::getenv("HOME");
    ::setenv("HOME", home.c_str(), 1);
    const std::string default_path = paths.files_dir.string();

    auto initial = get("/api/settings/my_assets_dir_path").json;
    EXPECT_EQ(initial, (Json{{"success", true},
                             {"path", default_path},
                             {"is_default", true},
                             {"default_path", default_path},
                             {"message", "My Assets directory path retrieved successfully"}}));

    const auto moved = post("/api/settings/my_assets_dir_path", Json{{"path", " ~/Assets "}});
    EXPECT_EQ(moved.status, 200);
    EXPECT_EQ(moved.json, (Json{{"success", true},
                                {"path", (home / "Assets").string()},
                                {"is_default", false},
                                {"default_path", default_path},
                                {"message", "My Assets directory path updated successfully"}}));
    EXPECT_TRUE(std::filesystem::is_directory(home / "Assets"));
    EXPECT_EQ(settings->get_settings_sync()["my_assets_dir_path"], (home / "Assets").string());

    std::ofstream(dir / "blocker") << "a file";
    const auto refused = post("/api/settings/my_assets_dir_path", Json{{"path", (dir / "blocker" / "sub").string()}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.json["detail"].get<std::string>().rfind("Failed to update My Assets directory: ", 0), 0u);
    EXPECT_EQ(settings->get_settings_sync()["my_assets_dir_path"], (home / "Assets").string());  // unchanged

    const auto restored = post("/api/settings/my_assets_dir_path", Json{{"path", ""}});
    EXPECT_EQ(restored.json["is_default"], true);
    EXPECT_EQ(restored.json["path"], default_path);
    EXPECT_EQ(post("/api/settings/my_assets_dir_path", Json::object()).json["path"], default_path);
    if (saved_home) {
        ::setenv("HOME", saved_home, 1);
    }
}

}  // namespace
}  // namespace vellorin::routers
