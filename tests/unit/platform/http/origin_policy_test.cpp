#include "platform/http/origin_policy.h"

#include <gtest/gtest.h>

namespace vellorin::http {
namespace {

TEST(OriginPolicy, LoopbackHosts) {
    struct Case {
        const char* host;
        bool loopback;
    };
    const Case cases[] = {
        {"127.0.0.1", true},
        {"127.0.0.1:57988", true},
        {"localhost", true},
        {"LOCALHOST:80", true},
        {"[::1]", true},
        {"[::1]:3000", true},
        {"", false},
        {"evil.example", false},
        {"localhost.evil.example", false},
        {"127.0.0.1.nip.io", false},
        {"127.0.0.1:abc", false},
        {"[::1", false},
        {"localhost:99999999", false},
        {"0.0.0.0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(is_loopback_host(c.host), c.loopback);
    }
}

TEST(OriginPolicy, OriginsLoopbackOrListed) {
    OriginPolicy policy({" https://app.example.com/ ", "app://vellorin"});
    struct Case {
        const char* origin;
        bool allowed;
    };
    const Case cases[] = {
        {"http://127.0.0.1:5173", true},
        {"http://localhost", true},
        {"https://[::1]:8443", true},
        {"https://app.example.com", true},
        {"app://vellorin", true},
        {"http://evil.example", false},
        {"http://localhost.evil.example", false},
        {"null", false},
        {"file://", false},
        {"ftp://127.0.0.1", false},
        {"https://app.example.com.evil", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin);
        EXPECT_EQ(policy.allows(c.origin), c.allowed);
    }
}

}  // namespace
}  // namespace vellorin::http
