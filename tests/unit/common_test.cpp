#include "common.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <set>

namespace vellorin {
namespace {

TEST(EnvFlag, Rule) {
    struct Case {
        const char* value;  // nullptr: unset
        bool fallback;
        bool want;
    };
    const Case cases[] = {
        {nullptr, true, true}, {nullptr, false, false}, {"", true, false},  {" YES ", false, true}, {"1", false, true},
        {"on", false, true},   {"True", false, true},   {"0", true, false}, {"off", true, false},   {"enabled", true, false},
    };
    for (const auto& c : cases) {
        if (c.value) {
            ::setenv("VELLORIN_TEST_FLAG", c.value, 1);
        } else {
            ::unsetenv("VELLORIN_TEST_FLAG");
        }
        EXPECT_EQ(env_flag("VELLORIN_TEST_FLAG", c.fallback), c.want) << (c.value ? c.value : "<unset>");
    }
}

TEST(RandomIds, ShapeAndSpread) {
    const std::regex file_id("im_[A-Za-z0-9]{8}");
    const std::regex image_id("[A-Za-z0-9]{10}");
    const std::regex video_id("vi_[A-Za-z0-9]{8}");
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        auto f = generate_file_id();
        EXPECT_TRUE(std::regex_match(f, file_id)) << f;
        EXPECT_TRUE(std::regex_match(generate_image_id(), image_id));
        EXPECT_TRUE(std::regex_match(generate_video_file_id(), video_id));
        seen.insert(f);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace vellorin
