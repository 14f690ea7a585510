#include "services/chat_run_service.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vellorin::services {
namespace {

// 2026-01-02T03:04:05Z
constexpr double T0 = 1767323045.0;

struct FakeClock {
    double now = T0;
    ChatRunService::Clock clock() {
        return [this] { return now; };
    }
};

TEST(ChatRunTimes, IsoUtcWithMicroseconds) {
    const std::pair<double, const char*> cases[] = {
        {T0, "2026-01-02T03:04:05+00:00"},  // zero microseconds: no fraction at all
        {T0 + 0.25, "2026-01-02T03:04:05.250000+00:00"},
        {T0 + 0.000001, "2026-01-02T03:04:05.000001+00:00"},
        {T0 + 0.9999996, "2026-01-02T03:04:06+00:00"},  // rounds up into the next second
        {0.0, "1970-01-01T00:00:00+00:00"},
        {951782400.5, "2000-02-29T00:00:00.500000+00:00"},
    };
    for (const auto& [t, want] : cases) {
        EXPECT_EQ(iso_utc_time(t), want) << t;
    }
}

TEST(ChatRunService, ANormalRunEndsCompletedWithEveryTime) {
    FakeClock c;
    ChatRunService runs(c.clock());
    EXPECT_TRUE(runs.get_run_state("s").is_null());
    runs.accept_run("s", Json{{"normalized", true}});
    c.now += 1;
    runs.mark_started("s");
    c.now += 0.5;
    runs.mark_event("s", "delta");
    c.now += 0.5;
    runs.mark_event("s", "done");
    runs.mark_completed("s");
    EXPECT_EQ(runs.get_run_state("s"), (Json{{"session_id", "s"},
                                             {"status", "completed"},
                                             {"accepted_at", "2026-01-02T03:04:05+00:00"},
                                             {"started_at", "2026-01-02T03:04:06+00:00"},
                                             {"first_event_at", "2026-01-02T03:04:06.500000+00:00"},
                                             {"last_event_at", "2026-01-02T03:04:07+00:00"},
                                             {"error_code", nullptr},
                                             {"error_message", nullptr},
                                             {"request_debug", {{"normalized", true}}}}));
    // Key order is part of the snapshot.
    EXPECT_EQ(runs.get_run_state("s").dump().substr(0, 36), R"({"session_id":"s","status":"complete)");
}

TEST(ChatRunService, StatusTransitions) {
    using Step = std::function<void(ChatRunService&)>;
    struct Case {
        const char* name;
        std::vector<Step> steps;
        const char* want_status;
        Json want_code;
        bool want_first_event;
    };
    const Step accept = [](ChatRunService& r) { r.accept_run("s"); };
    const Step start = [](ChatRunService& r) { r.mark_started("s"); };
    const Step delta = [](ChatRunService& r) { r.mark_event("s", "delta"); };
    const Step error_event = [](ChatRunService& r) { r.mark_event("s", "error"); };
    const Step untyped = [](ChatRunService& r) { r.mark_event("s", std::nullopt); };
    const Step timeout = [](ChatRunService& r) { r.mark_failed("s", "runtime_timeout", "took too long"); };
    const Step fail = [](ChatRunService& r) { r.mark_failed("s", "invalid_api_key", "401"); };
    const Step done = [](ChatRunService& r) { r.mark_completed("s"); };
    const Step cancel = [](ChatRunService& r) { r.mark_cancelled("s"); };
    const Case cases[] = {
        {"failure before any event", {accept, start, fail}, "failed", "invalid_api_key", false},
        {"time-out", {accept, start, delta, timeout}, "timed_out", "runtime_timeout", true},
        {"an error event does not stream", {accept, start, error_event}, "running", nullptr, true},
        {"an untyped event streams", {accept, untyped}, "streaming", nullptr, true},
        {"events after the end move no status", {accept, start, done, delta}, "completed", nullptr, true},
        {"cancel keeps the error fields", {accept, start, fail, cancel}, "cancelled", "invalid_api_key", false},
        {"markings without acceptance create the state", {delta}, "streaming", nullptr, true},
        {"a failure without acceptance", {timeout}, "timed_out", "runtime_timeout", false},
        {"a completion clears an earlier error", {fail, done}, "completed", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        ChatRunService runs(clock.clock());
        for (const auto& step : c.steps) {
            clock.now += 1;
            step(runs);
        }
        const Json snap = runs.get_run_state("s");
        EXPECT_EQ(snap["status"], c.want_status);
        EXPECT_EQ(snap["error_code"], c.want_code);
        EXPECT_EQ(snap["first_event_at"].is_string(), c.want_first_event);
        EXPECT_EQ(snap["last_event_at"], iso_utc_time(clock.now));
    }
}

TEST(ChatRunService, ANewRunStartsOverAndDebugRecordsMerge) {
    FakeClock c;
    ChatRunService runs(c.clock());
    runs.accept_run("s", Json::object());
    EXPECT_TRUE(runs.get_run_state("s")["request_debug"].is_null());  // empty is reported as null
    runs.merge_request_debug("s", Json::object());
    EXPECT_TRUE(runs.get_run_state("s")["request_debug"].is_null());
    runs.merge_request_debug("s", Json{{"context_debug", {{"a", 1}}}});
    runs.merge_request_debug("never-accepted", Json{{"x", 1}});
    EXPECT_TRUE(runs.get_run_state("never-accepted").is_null());
    runs.mark_failed("s", "runtime_timeout", "the run took longer than allowed");
    EXPECT_EQ(runs.get_run_state("s")["error_message"], "the run took longer than allowed");

    c.now += 10;
    runs.accept_run("s", Json{{"model", "m"}, {"context_debug", "old"}});
    runs.merge_request_debug("s", Json{{"context_debug", {{"b", 2}}}, {"extra", true}});
    runs.mark_started("s");
    runs.mark_completed("s");
    const Json snap = runs.get_run_state("s");
    EXPECT_EQ(snap["status"], "completed");
    EXPECT_EQ(snap["accepted_at"], iso_utc_time(T0 + 10));
    EXPECT_TRUE(snap["error_code"].is_null());
    EXPECT_TRUE(snap["error_message"].is_null());
    EXPECT_TRUE(snap["first_event_at"].is_null());
    EXPECT_EQ(snap["request_debug"], (Json{{"model", "m"}, {"context_debug", {{"b", 2}}}, {"extra", true}}));
}

TEST(ChatRunService, CallersOnOtherThreadsNeverSeeAHalfWrittenState) {
    ChatRunService runs;
    runs.accept_run("s", Json{{"n", 0}});
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&runs, t] {
            for (int i = 0; i < 200; ++i) {
                runs.mark_event("s", "delta");
                runs.merge_request_debug("s", Json{{"n" + std::to_string(t), i}});
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        const Json snap = runs.get_run_state("s");
        ASSERT_TRUE(snap.is_object());
        ASSERT_EQ(snap.size(), 9u);
    }
    for (auto& w : writers) {
        w.join();
    }
    const Json snap = runs.get_run_state("s");
    EXPECT_EQ(snap["status"], "streaming");
    EXPECT_EQ(snap["request_debug"].size(), 5u);
    EXPECT_EQ(snap["request_debug"]["n3"], 199);
}

}  // namespace
}  // namespace vellorin::services
