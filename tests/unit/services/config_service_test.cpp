#include "services/config_service.h"

#include "platform/toml/toml_codec.h"
#include "support/temp_dir.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace vellorin::services {
namespace {

std::vector<std::string> _keys(const Json& o) {
    std::vector<std::string> out;
    for (const auto& [k, v] : o.items())
        out.push_back(k);
    return out;
}

class Config : public ::testing::Test {
protected:
    testing::TempDir dir;
    boost::asio::thread_pool pool{1};
    std::filesystem::path path = dir / "data" / "config.toml";
    std::unique_ptr<ConfigService> start() {
        auto service = std::make_unique<ConfigService>(path, pool, "https://grsai.test/v1");
        service->initialize_sync();
        return service;
    }
};

TEST_F(Config, FirstStartWritesTheDefaultsInOrderOwnerOnly) {
    ConfigService service(path, pool, "https://grsai.test/v1");
    EXPECT_FALSE(service.exists_config());
    boost::asio::io_context io;
    boost::asio::co_spawn(io, service.initialize(), boost::asio::detached);
    io.run();
    ASSERT_TRUE(service.exists_config());
    const Json file = toml_codec::parse(testing::read_text_file(path));
    EXPECT_EQ(_keys(file), (std::vector<std::string>{"comfyui", "qwen", "ollama", "grsai"}));
    EXPECT_EQ(file["grsai"]["url"], "https://grsai.test/v1");
    EXPECT_EQ(_keys(file["qwen"]["models"]), (std::vector<std::string>{"qwen3.5-flash", "qwen3.5-plus"}));
    EXPECT_EQ(service.get_config(), models::make_default_config("https://grsai.test/v1"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Config, LoadMergesFileSectionsIntoTheDefaults) {
    std::filesystem::create_directories(path.parent_path());
    testing::write_text_file(path, R"(
[replicate]
api_key = "r-key"
[replicate.models.flux]
type = "image"

[qwen]
url = "https://my.qwen/v1"
api_key = "q-key"
[qwen.models."qwen3.5-flash"]
type = "text"
is_disabled = true
[qwen.models.zz-extra]
type = "text"
is_disabled = true
[qwen.models.picture]
type = "image"
[qwen.models.untyped]

[openai]
url = "https://api.example/v1"
[openai.models.gpt]
type = "text"
)");
    const auto service = start();
    const Json& c = service->get_config();
    EXPECT_EQ(_keys(c), (std::vector<std::string>{"comfyui", "qwen", "ollama", "grsai", "replicate", "openai"}));
    // The file's section replaces the default one whole: no default max_tokens comes back.
    EXPECT_EQ(c["qwen"]["url"], "https://my.qwen/v1");
    EXPECT_FALSE(c["qwen"].contains("max_tokens"));
    EXPECT_FALSE(c["qwen"].contains("is_custom"));
    EXPECT_EQ(_keys(c["qwen"]["models"]), (std::vector<std::string>{"qwen3.5-flash", "qwen3.5-plus", "zz-extra"}));
    EXPECT_EQ(c["qwen"]["models"]["qwen3.5-flash"], (Json{{"type", "text"}}));
    EXPECT_EQ(c["qwen"]["models"]["zz-extra"], (Json{{"type", "text"}, {"is_disabled", true}, {"is_custom", true}}));
    EXPECT_EQ(c["replicate"]["is_custom"], true);
    EXPECT_EQ(c["replicate"]["models"], Json::object());
    EXPECT_EQ(c["openai"]["models"]["gpt"]["is_custom"], true);
    EXPECT_EQ(c["grsai"], models::make_default_config("https://grsai.test/v1")["grsai"]);
}

TEST_F(Config, MalformedFileNeitherStopsTheStartNorIsOverwritten) {
    std::filesystem::create_directories(path.parent_path());
    const std::string broken = "[qwen]\napi_key = \"sk-unterminated\n[grsai\n";
    testing::write_text_file(path, broken);
    const auto service = start();
    EXPECT_EQ(service->get_config(), models::make_default_config("https://grsai.test/v1"));
    EXPECT_EQ(testing::read_text_file(path), broken);
    // A successful save is what replaces it.
    EXPECT_EQ(service->update_config_sync(Json{{"qwen", {{"api_key", "k"}}}})["status"], "success");
    EXPECT_EQ(toml_codec::parse(testing::read_text_file(path))["qwen"]["api_key"], "k");
}

TEST_F(Config, SaveTrimsKeepsOrderAndIsUsedUnchangedUntilTheNextStart) {
    auto service = start();
    Json data = Json::parse(R"({
      "ollama": {"url": "  http://localhost:11434/  ", "api_key": "", "models": {}},
      "zeta": {"url": "http://z", "api_key": "\tz-key\n", "local_start_url": " /opt/comfy ", "models": {}},
      "qwen": {"url": "https://q/v1/", "api_key": " q ", "models": {"qwen3.5-flash": {"type": "text"}, "img": {"type": "image"}}},
      "comfyui": {"url": "http://127.0.0.1:8188", "api_key": "", "local_start_url": " C:/x ", "models": {}}
    })");
    const Json result = service->update_config_sync(data);
    EXPECT_EQ(result, (Json{{"status", "success"}, {"message", "配置保存成功"}}));
    const Json& c = service->get_config();
    EXPECT_EQ(_keys(c), (std::vector<std::string>{"ollama", "zeta", "qwen", "comfyui"}));  // no grsai any more
    EXPECT_EQ(c["ollama"]["url"], "http://localhost:11434/");                              // trimmed, slash kept
    EXPECT_EQ(c["zeta"]["api_key"], "z-key");
    EXPECT_EQ(c["zeta"]["local_start_url"], "/opt/comfy");
    EXPECT_TRUE(c["qwen"]["models"].contains("img"));
    const Json file = toml_codec::parse(testing::read_text_file(path));
    EXPECT_EQ(_keys(file), (std::vector<std::string>{"ollama", "zeta", "qwen", "comfyui"}));
    EXPECT_TRUE(file["qwen"]["models"].contains("img"));

    service = start();  // the next start
    const Json& again = service->get_config();
    EXPECT_EQ(again["grsai"]["api_key"], "");
    EXPECT_FALSE(again["qwen"]["models"].contains("img"));
    EXPECT_EQ(again["zeta"]["is_custom"], true);
}

TEST_F(Config, FailedSaveKeepsTheConfigurationInMemory) {
    auto service = start();
    const Json before = service->get_config();
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);  // a directory where the file should be
    EXPECT_EQ(service->update_config_sync(Json{{"qwen", {{"api_key", "x"}}}})["status"], "error");
    EXPECT_EQ(service->update_config_sync(Json::array())["status"], "error");
    EXPECT_EQ(service->get_config(), before);
}

// Saves that overlap on the pool: whichever was started last ends up in memory and in the file.
TEST_F(Config, OverlappingSavesLeaveTheNewestInMemoryAndInTheFile) {
    auto service = start();
    boost::asio::thread_pool writers{2};
    ConfigService racing(path, writers, "https://grsai.test/v1");
    boost::asio::io_context io;
    for (int i = 0; i < 20; ++i) {
        boost::asio::co_spawn(io, racing.update_config(Json{{"p" + std::to_string(i), {{"url", "u"}}}}), boost::asio::detached);
    }
    io.run();
    EXPECT_EQ(_keys(racing.get_config()), std::vector<std::string>{"p19"});
    EXPECT_EQ(_keys(toml_codec::parse(testing::read_text_file(path))), std::vector<std::string>{"p19"});
}

// What the file cannot hold is refused before anything is written, so a save reported as done is
// what the next start reads.
TEST_F(Config, SavesThatWouldNotLoadBackAreRefusedAndChangeNothing) {
    struct Case {
        const char* why;
        const char* body;
        const char* reason;
    };
    const Case cases[] = {
        {"plain value at the top", R"({"qwen": {"api_key": "k"}, "version": 2})", "\"version\" is not a provider section (an object)"},
        {"section that is a list", R"({"openai": [1, 2]})", "\"openai\" is not a provider section (an object)"},
        {"section that is a text", R"({"openai": "sk-not-shown"})", "\"openai\" is not a provider section (an object)"},
        {"integer beyond 64 bits", R"({"qwen": {"max_tokens": 18446744073709551615}})",
         "the integer at qwen.max_tokens does not fit in 64 bits"},
        {"integer beyond 64 bits in a list", R"({"qwen": {"models": {"m": {"sizes": [1, [2, 9223372036854775808]]}}}})",
         "the integer at qwen.models.m.sizes[1][1] does not fit in 64 bits"},
    };
    auto service = start();
    ASSERT_EQ(service->update_config_sync(Json{{"qwen", {{"api_key", "before"}}}})["status"], "success");
    const std::string file_before = testing::read_text_file(path);
    const Json memory_before = service->get_config();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const Json data = Json::parse(c.body);
        try {
            service->check_storable(data);
            ADD_FAILURE() << "accepted";
        } catch (const ConfigNotStorable& e) {
            EXPECT_EQ(e.status, 400);
            EXPECT_EQ(std::string(e.what()), std::string("Configuration cannot be stored: ") + c.reason);
            EXPECT_EQ(std::string(e.what()).find("sk-not-shown"), std::string::npos);
        }
        const Json result = service->update_config_sync(data);
        EXPECT_EQ(result["status"], "error");
        EXPECT_EQ(testing::read_text_file(path), file_before);
        EXPECT_EQ(service->get_config(), memory_before);
    }
    // Nulls (TOML has none) and the writer's order within a table load back as the same configuration.
    const Json accepted = Json::parse(R"({"qwen": {"models": {"qwen3.5-flash": {"type": "text"}}, "url": "u", "api_key": "k",
                                          "max_tokens": null, "n": 9223372036854775807, "f": 1.0}, "gone": null})");
    EXPECT_NO_THROW(service->check_storable(accepted));
    EXPECT_EQ(service->update_config_sync(accepted)["status"], "success");
    service = start();
    EXPECT_EQ(service->get_config()["qwen"]["api_key"], "k");
    EXPECT_EQ(service->get_config()["qwen"]["n"], INT64_MAX);
    EXPECT_TRUE(service->get_config()["qwen"]["f"].is_number_float());
}

TEST_F(Config, BadSectionsAtLoadCostOnlyThemselves) {
    struct Case {
        const char* why;
        const char* file;
    };
    const Case cases[] = {
        {"plain value before the sections", "version = 2\n[qwen]\napi_key = \"q-key\"\n[zeta]\nurl = \"http://z\"\n"},
        {"a table that does not parse", "[qwen]\napi_key = \"q-key\"\n[bad]\nn = 18446744073709551615\n[zeta]\nurl = \"http://z\"\n"},
        {"both", "version = 2\n[bad]\nn = 1e\n[qwen]\napi_key = \"q-key\"\n[zeta]\nurl = \"http://z\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::filesystem::create_directories(path.parent_path());
        testing::write_text_file(path, c.file);
        const auto service = start();
        const Json& config = service->get_config();
        EXPECT_EQ(config["qwen"]["api_key"], "q-key");
        EXPECT_EQ(config["zeta"]["url"], "http://z");
        EXPECT_EQ(config["zeta"]["is_custom"], true);
        EXPECT_FALSE(config.contains("bad"));
        EXPECT_FALSE(config.contains("version"));
        EXPECT_EQ(config["grsai"], models::make_default_config("https://grsai.test/v1")["grsai"]);
        EXPECT_EQ(testing::read_text_file(path), c.file);  // left for the user to mend
    }
}

TEST_F(Config, StartRemovesTemporariesOfAnInterruptedSave) {
    std::filesystem::create_directories(path.parent_path());
    const auto stale = path.parent_path() / ".config.toml.tmp-777";
    const auto other = path.parent_path() / "config.toml.bak";
    testing::write_text_file(stale, "half");
    testing::write_text_file(other, "kept");
    start();
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_TRUE(std::filesystem::exists(other));
}

TEST_F(Config, TextModelCheckMessagesAndNormalisation) {
    auto service = start();
    service->update_config_sync(Json::parse(R"({"qwen": {"api_key": ""}, "openai": {"api_key": "  sk  "}, "mystery": {}})"));
    struct Case {
        Json input;
        const char* code;  // nullptr: passes
        std::string message;
    };
    const Case cases[] = {
        {Json(), "text_model_missing", "还没有选择文本模型，请先选择一个模型后再试"},
        {Json::array(), "text_model_missing", "还没有选择文本模型，请先选择一个模型后再试"},
        {Json{{"provider", " "}, {"model", ""}}, "text_model_missing", "还没有选择文本模型，请先选择一个模型后再试"},
        {Json{{"model", "m"}, {"url", "u"}}, "provider_missing", "当前文本模型缺少服务商信息，请重新选择模型后再试"},
        {Json{{"provider", "qwen"}, {"url", "u"}}, "model_missing", "当前文本模型缺少模型名称，请重新选择模型后再试"},
        {Json{{"provider", "mystery"}, {"model", "m"}}, "provider_url_missing", "还没有配置 mystery 的 API 地址，请前往设置页面填写后再试"},
        {Json{{"provider", " Qwen "}, {"model", "m"}, {"url", "u"}}, "provider_api_key_missing",
         "还没有配置 Qwen 的 API 密钥，请前往设置页面填写后再试"},
        {Json{{"provider", "volces"}, {"model", "m"}, {"url", "u"}}, "provider_api_key_missing",
         "还没有配置 Volces 的 API 密钥，请前往设置页面填写后再试"},
        {Json{{"provider", "ollama"}, {"model", "llama"}, {"url", "http://localhost:11434"}}, nullptr, ""},
        {Json{{"provider", "OpenAI"}, {"model", " gpt "}, {"url", " u "}, {"type", "text"}}, nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.dump());
        if (c.code) {
            try {
                service->require_text_model_config(c.input);
                ADD_FAILURE() << "expected " << c.code;
            } catch (const TextModelConfigError& e) {
                EXPECT_EQ(e.status, 400);
                EXPECT_EQ(e.code, c.code);
                EXPECT_EQ(e.detail, c.message);
            }
        } else {
            EXPECT_NO_THROW(service->require_text_model_config(c.input));
        }
    }
    const Json ok =
        service->require_text_model_config(Json{{"provider", " OpenAI "}, {"model", " gpt "}, {"url", " u "}, {"type", "text"}});
    EXPECT_EQ(ok, (Json{{"provider", "openai"}, {"model", "gpt"}, {"url", "u"}, {"type", "text"}}));
}

TEST(DataPathsTest, EnvironmentOverridesAndEmptyMeansUnset) {
    ::setenv("USER_DATA_DIR", "/tmp/ud", 1);
    ::setenv("CONFIG_PATH", "", 1);
    ::setenv("SETTINGS_PATH", "/tmp/elsewhere/s.json", 1);
    DataPaths p = resolve_data_paths("/opt/app");
    EXPECT_EQ(p.user_data_dir, "/tmp/ud");
    EXPECT_EQ(p.config_path, "/tmp/ud/config.toml");
    EXPECT_EQ(p.settings_path, "/tmp/elsewhere/s.json");
    EXPECT_EQ(p.files_dir, "/tmp/ud/files");
    EXPECT_EQ(p.db_path, "/tmp/ud/vellorin.db");
    EXPECT_EQ(p.workspace_root, "/tmp/ud/workspace");
    ::unsetenv("USER_DATA_DIR");
    ::unsetenv("CONFIG_PATH");
    ::unsetenv("SETTINGS_PATH");
    EXPECT_EQ(resolve_data_paths("/opt/app").user_data_dir, "/opt/app/user_data");
}

}  // namespace
}  // namespace vellorin::services
