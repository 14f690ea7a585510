#pragma once
// The console progress of a long run: an overall bar (steps done of a total, percentage, elapsed
// time) and, below it in meaning, the bar of the step now running. On a terminal it is one line
// rewritten in place; otherwise (a pipe, a log file) each change worth reading is a plain line of
// its own, so a captured log stays readable. Loop thread only.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vellorin::log {

class ProgressDisplay {
public:
    using Sink = std::function<void(std::string_view)>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Writes to standard output, in place when it is a terminal.
    ProgressDisplay();
    // `sink` receives exactly the bytes that would be written; `terminal` picks the layout.
    ProgressDisplay(Sink sink, bool terminal, Clock clock = {});
    ~ProgressDisplay();  // stop()
    ProgressDisplay(const ProgressDisplay&) = delete;
    ProgressDisplay& operator=(const ProgressDisplay&) = delete;

    void start(std::string label, std::size_t total);
    void set_done(std::size_t done);

    // The running step's bar; a new title replaces the previous step's bar.
    void start_step(std::string title, double total);
    void set_step(double value);
    void end_step();

    // Ends the in-place line; later calls write nothing. Safe to call twice.
    void stop();

    // "mm:ss", or "h:mm:ss" past an hour.
    static std::string format_elapsed(std::chrono::steady_clock::duration d);

private:
    struct Step {
        std::string title;
        double total = 0;
        double value = 0;
        int last_plain_decile = -1;
    };

    void render();
    std::string overall_text() const;

    Sink sink_;
    bool terminal_ = false;
    Clock clock_;
    bool active_ = false;
    std::string label_;
    std::size_t total_ = 0;
    std::size_t done_ = 0;
    std::chrono::steady_clock::time_point started_{};
    std::optional<Step> step_;
};

}  // namespace vellorin::log
