#include "platform/mime/mime.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vellorin::mime {
namespace {

TEST(GuessType, FindsCommonTypesByLastExtension) {
    struct Case {
        const char* path;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"index.html", "text/html"},       {"/srv/ui/IMAGE.PNG", "image/png"},  // case-insensitive
        {"photo.Jpeg", "image/jpeg"},      {"a.webp", "image/webp"},
        {"clip.mp4", "video/mp4"},         {"clip.webm", "video/webm"},
        {"song.mp3", "audio/mpeg"},        {"font.woff2", "font/woff2"},
        {"doc.pdf", "application/pdf"},    {"icon.svg", "image/svg+xml"},
        {"data.json", "application/json"}, {"archive.tar.gz", "application/gzip"},  // only the last extension counts
        {"dir.png/readme", std::nullopt},                                           // a dot in a folder name is not an extension
        {"C:\\ui\\logo.gif", "image/gif"}, {".bashrc", std::nullopt},               // a hidden file has no extension
        {"/x/.png", std::nullopt},         {"name.", std::nullopt},
        {"noext", std::nullopt},           {"", std::nullopt},
        {"file.unknownext", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(guess_type(c.path), c.want);
    }
}

// Registered before any test looks a type up, the way start-up does it.
const bool REGISTERED = [] {
    register_type(".MJS", "application/javascript");
    register_type("vellorintest", "application/x-vellorin-test");  // the dot is optional
    return true;
}();

TEST(RegisterType, OverridesTheTableCaseInsensitivelyAndOnlyBeforeTheFirstLookup) {
    ASSERT_TRUE(REGISTERED);
    EXPECT_EQ(guess_type("app.mjs"), "application/javascript");
    EXPECT_EQ(guess_type("APP.MJS"), "application/javascript");
    EXPECT_EQ(guess_type("x.VellorinTest"), "application/x-vellorin-test");
    EXPECT_THROW(register_type(".late", "application/x-late"), std::logic_error);
    EXPECT_EQ(guess_type("a.late"), std::nullopt);
}

TEST(ForcedContentType, DecidedByTheLowerCasedEnding) {
    struct Case {
        const char* path;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"assets/index-abc.js", "application/javascript"},
        {"APP.JS", "application/javascript"},
        {"worker.mjs", "application/javascript"},
        {"assets/style.CSS", "text/css"},
        {"pkg/lib_bg.wasm", "application/wasm"},
        {"index.html", std::nullopt},
        {"app.js.map", std::nullopt},
        {"json", std::nullopt},  // an ending, not a bare word: "js" must follow a dot
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(forced_content_type_for_spa_asset(c.path), c.want);
    }
}

TEST(WithCharset, AddsUtf8OnlyToTextTypesWithoutOne) {
    EXPECT_EQ(with_charset("text/html"), "text/html; charset=utf-8");
    EXPECT_EQ(with_charset("text/plain"), "text/plain; charset=utf-8");
    EXPECT_EQ(with_charset("text/html; charset=iso-8859-1"), "text/html; charset=iso-8859-1");
    EXPECT_EQ(with_charset("application/javascript"), "application/javascript");
    EXPECT_EQ(with_charset("image/png"), "image/png");
}

}  // namespace
}  // namespace vellorin::mime
