#include "services/chat_context_service.h"

#include "services/db_service.h"
#include "services/image_context_service.h"
#include "services/settings_service.h"
#include "support/loop_runner.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <stdexcept>

namespace vellorin::services {
namespace {

using vellorin::testing::run_sync;

Json text_part(const std::string& t) { return Json{{"type", "text"}, {"text", t}}; }
Json ref_part(const std::string& id, Json w = 64, Json h = 48) {
    return Json{{"type", "image_ref"}, {"image_ref", {{"file_id", id}, {"width", w}, {"height", h}, {"mime_type", "image/png"}}}};
}
Json link_part(const std::string& url) { return Json{{"type", "image_url"}, {"image_url", {{"url", url}}}}; }
Json user(Json content) { return Json{{"role", "user"}, {"content", std::move(content)}}; }
Json assistant(const std::string& t) { return Json{{"role", "assistant"}, {"name", "planner"}, {"content", t}}; }

// A loader that knows a fixed set of files; every other id has none.
FileLoader fake_loader(std::map<std::string, std::string> files) {
    return [files = std::move(files)](std::string id) -> boost::asio::awaitable<std::optional<std::string>> {
        const auto it = files.find(id);
        co_return it == files.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
}

SummaryLookup fixed_summaries(std::map<std::string, Json> records) {
    return [records = std::move(records)](std::string id) -> boost::asio::awaitable<Json> {
        const auto it = records.find(id);
        if (it == records.end()) {
            throw std::runtime_error("lookup failed");
        }
        co_return it->second;
    };
}

TEST(ChatContextTurns, SelectsTheLatestUserTurns) {
    Json messages = Json::array({Json{{"role", "system"}, {"content", "preamble"}}});
    for (int i = 1; i <= 7; ++i) {
        messages.push_back(user("u" + std::to_string(i)));
        messages.push_back(assistant("a" + std::to_string(i)));
    }
    const Json five = select_recent_user_turns(messages, 5);
    ASSERT_EQ(five.size(), 10u);
    EXPECT_EQ(five.front()["content"], "u3");
    EXPECT_EQ(five.back()["content"], "a7");
    EXPECT_EQ(select_recent_user_turns(messages, 0), (Json::array({user("u7"), assistant("a7")})));  // at least one turn
    EXPECT_EQ(split_messages_into_user_turns(messages).size(), 7u);

    const Json no_user = Json::array({assistant("a"), Json{{"role", "tool"}, {"content", "t"}}});
    EXPECT_EQ(select_recent_user_turns(no_user, 5), no_user);
    EXPECT_TRUE(split_messages_into_user_turns(no_user).empty());
    const ModelContext ctx = run_sync(build_model_context(no_user));
    EXPECT_EQ(ctx.messages, no_user);
    EXPECT_EQ(
        ctx.debug,
        (Json{
            {"selected_user_turns", 0}, {"selected_message_count", 2}, {"injected_images", 0}, {"summary_status_counts", Json::object()}}));
}

TEST(ChatContextBuild, OlderUserMessagesBecomeTextAndOnlyTheLatestCarriesPixels) {
    struct Case {
        const char* name;
        Json older_content;   // content of the first (older) user message
        Json latest_content;  // content of the last user message
        Json want_older;
        Json want_latest;
        int want_injected;
    };
    const Case cases[] = {
        {"text with one reference keeps the text alone", Json::array({text_part(" a cat "), ref_part("cat.png")}), "next", "a cat", "next",
         0},
        {"references alone become a block", Json::array({ref_part("a.png", 1, 2), ref_part("b.png", " 3 ", 4.0)}), "next",
         "<image_references>\n<image_ref index=\"1\" file_id=\"a.png\" width=\"1\" height=\"2\" />\n"
         "<image_ref index=\"2\" file_id=\"b.png\" width=\"3\" height=\"4\" />\n</image_references>",
         "next", 0},
        {"legacy links alone are counted", Json::array({link_part("https://x/y.png"), link_part("  ")}), "next",
         "<legacy_image_references count=\"1\" />", "next", 0},
        {"the latest message gets the pixels of the files that load", "older",
         Json::array({text_part("draw"), ref_part("cat.png"), ref_part("gone.png"), link_part("https://x/y.png")}), "older",
         Json::array({text_part("draw"), link_part("data:image/png;base64,Q0FU"), link_part("https://x/y.png")}), 1},
        {"a latest message whose file is missing is plain text", "older", Json::array({text_part("draw"), ref_part("gone.png")}), "older",
         "draw", 0},
        {"a latest message of a reference alone", "older", Json::array({ref_part("cat.png")}), "older",
         Json::array({text_part("<image_references>\n<image_ref index=\"1\" file_id=\"cat.png\" width=\"64\" height=\"48\" />\n"
                                "</image_references>"),
                      link_part("data:image/png;base64,Q0FU")}),
         1},
        {"ids that are no plain names are not references", "older",
         Json::array({text_part("x"), ref_part("../cat.png"), ref_part("sub/cat.png"), ref_part("sub\\cat.png"),
                      ref_part(std::string("cat.png\0", 8)), ref_part("..")}),
         "older", "x", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json messages = Json::array({user(c.older_content), assistant("ok"), user(c.latest_content)});
        const ModelContext ctx = run_sync(build_model_context(
            messages, 5, {},
            fake_loader({{"cat.png", "data:image/png;base64,Q0FU"}, {"../cat.png", "data:leak"}, {"sub/cat.png", "data:leak"}})));
        ASSERT_EQ(ctx.messages.size(), 3u);
        EXPECT_EQ(ctx.messages[0]["content"], c.want_older);
        EXPECT_EQ(ctx.messages[1], assistant("ok"));
        EXPECT_EQ(ctx.messages[2]["content"], c.want_latest);
        EXPECT_EQ(ctx.debug["injected_images"], c.want_injected);
        EXPECT_EQ(ctx.debug["selected_user_turns"], 2);
        EXPECT_EQ(ctx.debug["selected_message_count"], 3);
    }
}

TEST(ChatContextBuild, SummariesAreCountedAndOnlyTextsAreShown) {
    const Json messages =
        Json::array({user(Json::array({text_part("first"), ref_part("a.png"), ref_part("b.png"), ref_part("c.png"), ref_part("d.png")})),
                     user("latest")});
    const auto lookup = fixed_summaries({
        {"a.png", {{"summary_text", " a red bike "}, {"summary_status", "ready"}}},
        {"b.png", {{"summary_text", nullptr}, {"summary_status", "disabled"}}},
        {"c.png", {{"summary_text", "   "}, {"summary_status", ""}}},
        // d.png: the lookup throws
    });
    const ModelContext ctx = run_sync(build_model_context(messages, 5, lookup));
    EXPECT_EQ(ctx.messages[0]["content"],
              "first\n\n<image_summaries>\n<image_summary index=\"1\" file_id=\"a.png\" status=\"ready\">\na red bike\n"
              "</image_summary>\n</image_summaries>");
    EXPECT_EQ(ctx.debug["summary_status_counts"], (Json{{"ready", 1}, {"disabled", 1}, {"missing", 1}, {"failed", 1}}));
}

TEST(ChatContextBuild, RefusesWhatItCannotRead) {
    for (const Json& width : {Json("wide"), Json(64.5), Json(true), Json::array()}) {
        SCOPED_TRACE(width.dump());
        const Json bad_size = Json::array({user(Json::array({ref_part("a.png", width, 4)}))});
        EXPECT_THROW(run_sync(build_model_context(bad_size)), std::invalid_argument);
    }
    EXPECT_THROW(run_sync(build_model_context(Json::object())), std::invalid_argument);
    const Json one = Json::array({user(Json::array({text_part("t"), ref_part("a.png")}))});
    const FileLoader failing = [](std::string) -> boost::asio::awaitable<std::optional<std::string>> {
        throw std::runtime_error("disk gone");
        co_return std::nullopt;
    };
    EXPECT_THROW(run_sync(build_model_context(one, 5, {}, failing)), std::runtime_error);
}

struct SummaryContextFixture : ::testing::Test {
    vellorin::testing::TempDir dir;
    boost::asio::thread_pool pool{2};
    DatabaseService db{dir / "vellorin.db", pool};
    SettingsService settings{dir / "settings.json", dir / "files", pool};
};

TEST_F(SummaryContextFixture, WithTheSummaryService) {
    const Json messages = Json::array({user(Json::array({text_part("old"), ref_part("a.png")})), user("latest")});
    ImageContextService off(db, false, "");
    const auto lookup_off = [&off](std::string id) { return off.get_cached_summary(std::move(id)); };
    ModelContext ctx = run_sync(build_model_context(messages, 5, lookup_off));
    EXPECT_EQ(ctx.messages[0]["content"], "old");  // nothing to show
    EXPECT_EQ(ctx.debug["summary_status_counts"], (Json{{"disabled", 1}}));

    run_sync(db.upsert_image_context_cache("a.png", std::string(399, 'x') + "  and more", "ready", std::nullopt));
    ctx = run_sync(build_model_context(messages, 5, lookup_off));
    EXPECT_EQ(ctx.messages[0]["content"], "old\n\n<image_summaries>\n<image_summary index=\"1\" file_id=\"a.png\" status=\"ready\">\n" +
                                              std::string(399, 'x') + "\n</image_summary>\n</image_summaries>");
}

TEST_F(SummaryContextFixture, LoadsStoredFilesAsDataUrls) {
    const auto files = dir / "files";
    std::filesystem::create_directories(files);
    vellorin::testing::write_text_file(files / "cat.png", "CAT");
    vellorin::testing::write_text_file(files / "blob.zzqx", std::string("\x00\xff\x10", 3));
    vellorin::testing::write_text_file(files / "big.png", std::string(4097, 'b'));
    vellorin::testing::write_text_file(dir / "outside.png", "SECRET");
    std::filesystem::create_symlink(dir / "outside.png", files / "link.png");
    ASSERT_EQ(::mkfifo((files / "pipe.png").c_str(), 0600), 0);
    std::filesystem::create_directory(files / "folder.png");

    struct Case {
        std::string id;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"cat.png", "data:image/png;base64,Q0FU"},
        {"blob.zzqx", "data:application/octet-stream;base64,AP8Q"},
        {"big.png", std::nullopt},  // over the limit below
        {"missing.png", std::nullopt},
        {"link.png", std::nullopt},  // a link out of the folder is not followed
        {"pipe.png", std::nullopt},  // never waits on a FIFO
        {"folder.png", std::nullopt},
        {"../outside.png", std::nullopt},
        {"files/../../outside.png", std::nullopt},
        {"..", std::nullopt},
        {".", std::nullopt},
        {"", std::nullopt},
        {"a\\cat.png", std::nullopt},
        {std::string("cat.png\0", 8), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(run_sync(load_file_as_data_url(settings, pool, c.id, 4096)), c.want);
    }
    EXPECT_TRUE(run_sync(load_file_as_data_url(settings, pool, "big.png")).has_value());  // the default limit is far larger

    // As the context builder's loader: the latest message carries the stored file's pixels.
    const FileLoader loader = [this](std::string id) { return load_file_as_data_url(settings, pool, std::move(id)); };
    const Json messages = Json::array({user(Json::array({text_part("draw"), ref_part("cat.png"), ref_part("missing.png")}))});
    const ModelContext ctx = run_sync(build_model_context(messages, 5, {}, loader));
    EXPECT_EQ(ctx.messages[0]["content"], (Json::array({text_part("draw"), link_part("data:image/png;base64,Q0FU")})));
    EXPECT_EQ(ctx.debug["injected_images"], 1);
}

}  // namespace
}  // namespace vellorin::services
