#include "platform/socketio/socketio_options.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vellorin::socketio {
namespace {

TEST(SocketioOptions, EnvironmentOverridesOnlyValidHeartbeatValues) {
    struct Case {
        const char* interval;
        const char* timeout;
        long want_interval;
        long want_timeout;
    };
    const Case cases[] = {
        {nullptr, nullptr, 25000, 20000}, {"1000", "800", 1000, 800}, {"0", "-5", 25000, 20000},  // not positive
        {"12ms", "", 25000, 20000},                                                               // not a plain integer
        {"300", nullptr, 300, 20000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.interval ? c.interval : "unset");
        c.interval ? setenv("VELLORIN_SIO_PING_INTERVAL_MS", c.interval, 1) : unsetenv("VELLORIN_SIO_PING_INTERVAL_MS");
        c.timeout ? setenv("VELLORIN_SIO_PING_TIMEOUT_MS", c.timeout, 1) : unsetenv("VELLORIN_SIO_PING_TIMEOUT_MS");
        auto o = socketio_options_from_env();
        EXPECT_EQ(o.ping_interval.count(), c.want_interval);
        EXPECT_EQ(o.ping_timeout.count(), c.want_timeout);
        EXPECT_EQ(o.max_payload, 1000000u);
        EXPECT_EQ(o.upgrade_timeout.count(), 10000);
        EXPECT_FALSE(o.origin_allowed);  // the app wires the origin policy; unset fails closed
    }
    unsetenv("VELLORIN_SIO_PING_INTERVAL_MS");
    unsetenv("VELLORIN_SIO_PING_TIMEOUT_MS");
}

}  // namespace
}  // namespace vellorin::socketio
