#include "services/image_context_service.h"

#include "services/db_service.h"
#include "support/loop_runner.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vellorin::services {
namespace {

struct SummaryFixture : ::testing::Test {
    vellorin::testing::TempDir dir;
    boost::asio::thread_pool pool{2};
    DatabaseService db{dir / "vellorin.db", pool};

    Json cached(ImageContextService& s, const std::string& id) { return vellorin::testing::run_sync(s.get_cached_summary(id)); }
    Json ensured(ImageContextService& s, const std::string& id) { return vellorin::testing::run_sync(s.ensure_summary(id)); }
};

Json record(const std::string& id, Json text, const char* status, Json provider, Json updated_at) {
    return Json{{"file_id", id}, {"summary_text", text}, {"summary_status", status}, {"provider", provider}, {"updated_at", updated_at}};
}

TEST_F(SummaryFixture, WithoutACachedRowTheRecordSaysWhy) {
    ImageContextService off(db, false, "");
    ImageContextService on(db, true, "");
    ImageContextService named(db, true, "vision");
    EXPECT_EQ(cached(off, "a.png").dump(), record("a.png", nullptr, "disabled", nullptr, nullptr).dump());  // key order too
    EXPECT_EQ(cached(on, "a.png"), record("a.png", nullptr, "unavailable", nullptr, nullptr));
    EXPECT_EQ(cached(named, "a.png"), record("a.png", nullptr, "unavailable", "vision", nullptr));
}

TEST_F(SummaryFixture, CachedTextsAreCutToFourHundredCharacters) {
    const std::string e_acute = "\xC3\xA9";  // two bytes, one character
    std::string exactly_400;
    for (int i = 0; i < 400; ++i) {
        exactly_400 += e_acute;
    }
    struct Case {
        const char* name;
        std::string stored;
        std::string want;
    };
    const Case cases[] = {
        {"500 ASCII characters", std::string(500, 'x'), std::string(400, 'x')},
        {"exactly 400 two-byte characters stay whole", exactly_400, exactly_400},
        {"a cut never splits a character and drops the blanks it ends on", exactly_400.substr(0, 397 * 2) + "   " + e_acute + "tail",
         exactly_400.substr(0, 397 * 2)},
        {"short text keeps its blanks", "  a cat  ", "  a cat  "},
    };
    ImageContextService off(db, false, "");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vellorin::testing::run_sync(db.upsert_image_context_cache("a.png", c.stored, "ready", std::string("vision")));
        const Json r = cached(off, "a.png");
        EXPECT_EQ(r["summary_text"], c.want);
        EXPECT_EQ(r["summary_status"], "ready");
        EXPECT_EQ(r["provider"], "vision");
        EXPECT_TRUE(r["updated_at"].is_string());
    }
    vellorin::testing::run_sync(db.upsert_image_context_cache("b.png", std::nullopt, "", std::nullopt));
    EXPECT_EQ(cached(off, "b.png")["summary_status"], "unavailable");  // an empty stored status
}

TEST_F(SummaryFixture, EnsureRecordsTheWishOnlyWhenOnWithAProvider) {
    ImageContextService off(db, false, "vision");
    ImageContextService nameless(db, true, "");
    ImageContextService on(db, true, "vision");
    EXPECT_EQ(ensured(off, "a.png"), record("a.png", nullptr, "disabled", "vision", nullptr));
    EXPECT_EQ(ensured(nameless, "a.png"), record("a.png", nullptr, "unavailable", nullptr, nullptr));
    EXPECT_TRUE(vellorin::testing::run_sync(db.get_image_context_cache("a.png")).is_null());

    EXPECT_EQ(ensured(on, "a.png"), record("a.png", nullptr, "unavailable", "vision", nullptr));
    const Json row = vellorin::testing::run_sync(db.get_image_context_cache("a.png"));
    EXPECT_EQ(row["summary_status"], "unavailable");
    EXPECT_EQ(row["provider"], "vision");

    // A ready summary is served as it is and never overwritten.
    vellorin::testing::run_sync(db.upsert_image_context_cache("r.png", "a red bike", " Ready ", std::string("other")));
    const Json r = ensured(on, "r.png");
    EXPECT_EQ(r["summary_text"], "a red bike");
    EXPECT_EQ(r["provider"], "other");
    EXPECT_EQ(vellorin::testing::run_sync(db.get_image_context_cache("r.png"))["summary_text"], "a red bike");
}

TEST_F(SummaryFixture, SettingsComeFromTheEnvironment) {
    struct Case {
        const char* enabled;  // null: unset
        const char* provider;
        const char* want_status;
        Json want_provider;
    };
    const Case cases[] = {
        {nullptr, nullptr, "disabled", nullptr}, {" YES ", "  vision  ", "unavailable", "vision"},
        {"", "vision", "disabled", "vision"},  // set but empty is off
        {"0", nullptr, "disabled", nullptr},     {"true", "   ", "unavailable", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.enabled ? c.enabled : "(unset)");
        c.enabled ? ::setenv("CHAT_IMAGE_SUMMARY_ENABLED", c.enabled, 1) : ::unsetenv("CHAT_IMAGE_SUMMARY_ENABLED");
        c.provider ? ::setenv("CHAT_IMAGE_SUMMARY_PROVIDER", c.provider, 1) : ::unsetenv("CHAT_IMAGE_SUMMARY_PROVIDER");
        const auto service = ImageContextService::from_env(db);
        const Json r = cached(*service, "none.png");
        EXPECT_EQ(r["summary_status"], c.want_status);
        EXPECT_EQ(r["provider"], c.want_provider);
    }
    ::unsetenv("CHAT_IMAGE_SUMMARY_ENABLED");
    ::unsetenv("CHAT_IMAGE_SUMMARY_PROVIDER");
}

}  // namespace
}  // namespace vellorin::services
