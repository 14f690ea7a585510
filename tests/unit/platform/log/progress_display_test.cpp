#include "platform/log/progress_display.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vellorin::log {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Recorder {
    std::vector<std::string> writes;
    Clock::time_point now{};
    ProgressDisplay display(bool terminal) {
        return ProgressDisplay([this](std::string_view s) { writes.emplace_back(s); }, terminal, [this] { return now; });
    }
};

TEST(ProgressDisplay, TerminalRewritesOneLine) {
    Recorder r;
    {
        auto d = r.display(true);
        d.start("Workflow", 4);
        r.now += 65s;
        d.set_done(1);
        d.start_step("KSampler", 20);
        d.set_step(5);
        d.end_step();
        d.stop();
        d.stop();  // a second stop writes nothing
        d.set_done(3);
    }
    const std::vector<std::string> want = {
        "\r\x1b[KWorkflow [....................] 0/4 0% 00:00",
        "\r\x1b[KWorkflow [#####...............] 1/4 25% 01:05",
        "\r\x1b[KWorkflow [#####...............] 1/4 25% 01:05 | KSampler [....................] 0/20",
        "\r\x1b[KWorkflow [#####...............] 1/4 25% 01:05 | KSampler [#####...............] 5/20",
        "\r\x1b[KWorkflow [#####...............] 1/4 25% 01:05",
        "\r\x1b[KWorkflow [#####...............] 1/4 25% 01:05",
        "\n",
    };
    EXPECT_EQ(r.writes, want);
}

TEST(ProgressDisplay, PlainOutputIsWholeLinesWithoutFlooding) {
    Recorder r;
    auto d = r.display(false);
    d.start("Workflow", 2);
    d.start_step("KSampler", 100);
    for (int i = 1; i <= 100; ++i) {
        d.set_step(i);
    }
    d.set_done(2);
    d.stop();
    // One line for the start, one per tenth of the step (0% to 100%), one for the overall change;
    // no control bytes.
    EXPECT_EQ(r.writes.size(), 1u + 11u + 1u);
    for (const auto& w : r.writes) {
        EXPECT_EQ(w.find('\r'), std::string::npos);
        EXPECT_EQ(w.back(), '\n');
    }
    EXPECT_EQ(r.writes.back(), "Workflow [####################] 2/2 100% 00:00 | KSampler [####################] 100/100\n");
}

TEST(ProgressDisplay, ElapsedTimes) {
    const std::pair<Clock::duration, const char*> cases[] = {
        {0s, "00:00"}, {59s, "00:59"}, {61s, "01:01"}, {3661s, "1:01:01"}, {-5s, "00:00"}};
    for (const auto& [d, want] : cases) {
        EXPECT_EQ(ProgressDisplay::format_elapsed(d), want);
    }
}

}  // namespace
}  // namespace vellorin::log
