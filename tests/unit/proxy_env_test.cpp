#include "proxy_env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace vellorin {
namespace {

void _set(const char* name, std::optional<std::string> v) {
    if (v) {
        ::setenv(name, v->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
}

TEST(MergeNoProxy, UnitesSortsAndWritesBoth) {
    struct Case {
        std::optional<std::string> lower, upper;
        const char* want;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, "127.0.0.1,::1,localhost"},
        {std::nullopt, "corp.example", "127.0.0.1,::1,corp.example,localhost"},
        {"a.example,,b.example", "b.example", "127.0.0.1,::1,a.example,b.example,localhost"},
        {" spaced ,localhost", "", " spaced ,127.0.0.1,::1,localhost"},  // blanks are kept as given
    };
    for (const auto& c : cases) {
        _set("no_proxy", c.lower);
        _set("NO_PROXY", c.upper);
        merge_no_proxy_env();
        EXPECT_STREQ(std::getenv("no_proxy"), c.want);
        EXPECT_STREQ(std::getenv("NO_PROXY"), c.want);
    }
}

}  // namespace
}  // namespace vellorin
