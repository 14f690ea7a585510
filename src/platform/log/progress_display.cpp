#include "platform/log/progress_display.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unistd.h>

namespace vellorin::log {

namespace {

constexpr int BAR_WIDTH = 20;

std::string _bar(double fraction) {
    const int filled = static_cast<int>(std::clamp(fraction, 0.0, 1.0) * BAR_WIDTH);
    return "[" + std::string(filled, '#') + std::string(BAR_WIDTH - filled, '.') + "]";
}

std::string _number(double v) {
    // Step counts are whole numbers in practice; a fractional one keeps one decimal.
    if (v == std::floor(v) && std::fabs(v) < 1e15) {
        return std::to_string(static_cast<long long>(v));
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

void _write_stdout(std::string_view text) {
    // One write per update, so a log line written meanwhile from the pool never lands inside it.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

ProgressDisplay::ProgressDisplay() : ProgressDisplay(_write_stdout, ::isatty(STDOUT_FILENO) == 1) {}

ProgressDisplay::ProgressDisplay(Sink sink, bool terminal, Clock clock)
    : sink_(std::move(sink)), terminal_(terminal), clock_(clock ? std::move(clock) : Clock(&std::chrono::steady_clock::now)) {}

ProgressDisplay::~ProgressDisplay() { stop(); }

std::string ProgressDisplay::format_elapsed(std::chrono::steady_clock::duration d) {
    const auto s = std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(d).count());
    char buf[32];
    if (s >= 3600) {
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    } else {
        std::snprintf(buf, sizeof buf, "%02lld:%02lld", s / 60, s % 60);
    }
    return buf;
}

std::string ProgressDisplay::overall_text() const {
    const double fraction = total_ ? static_cast<double>(done_) / static_cast<double>(total_) : 1.0;
    return label_ + " " + _bar(fraction) + " " + std::to_string(done_) + "/" + std::to_string(total_) + " " +
           std::to_string(static_cast<int>(fraction * 100)) + "% " + format_elapsed(clock_() - started_);
}

void ProgressDisplay::render() {
    if (!active_) {
        return;
    }
    std::string line = overall_text();
    if (step_) {
        line += " | " + step_->title + " " + _bar(step_->total > 0 ? step_->value / step_->total : 0) + " " + _number(step_->value) + "/" +
                _number(step_->total);
    }
    // Carriage return and erase-to-end-of-line: the shorter line leaves no tail of the longer.
    sink_(terminal_ ? "\r\x1b[K" + line : line + "\n");
}

void ProgressDisplay::start(std::string label, std::size_t total) {
    label_ = std::move(label);
    total_ = total;
    done_ = 0;
    step_.reset();
    started_ = clock_();
    active_ = true;
    render();
}

void ProgressDisplay::set_done(std::size_t done) {
    done = std::min(done, total_);
    if (done == done_) {
        return;
    }
    done_ = done;
    render();
}

void ProgressDisplay::start_step(std::string title, double total) {
    step_ = Step{std::move(title), total, 0, -1};
    if (terminal_) {
        render();
    }
}

void ProgressDisplay::set_step(double value) {
    if (!step_) {
        return;
    }
    step_->value = value;
    if (terminal_) {
        render();
        return;
    }
    // A plain log gets a line per tenth of the step, not one per sampler iteration.
    const int decile = step_->total > 0 ? static_cast<int>(std::clamp(value / step_->total, 0.0, 1.0) * 10) : 10;
    if (decile != step_->last_plain_decile) {
        step_->last_plain_decile = decile;
        render();
    }
}

void ProgressDisplay::end_step() {
    if (!step_) {
        return;
    }
    step_.reset();
    if (terminal_) {
        render();
    }
}

void ProgressDisplay::stop() {
    if (!active_) {
        return;
    }
    step_.reset();
    if (terminal_) {
        render();
        sink_("\n");
    }
    active_ = false;
}

}  // namespace vellorin::log
