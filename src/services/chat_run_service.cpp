#include "services/chat_run_service.h"

#include <chrono>
#include <cmath>
#include <cstdio>

namespace vellorin::services {

namespace {

double _system_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

Json _time_or_null(const std::optional<double>& t) { return t ? Json(iso_utc_time(*t)) : Json(nullptr); }

Json _text_or_null(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

Json _debug_or_null(const Json& obj) { return obj.is_object() && !obj.empty() ? obj : Json(nullptr); }

}  // namespace

std::string_view run_status_name(RunStatus status) {
    switch (status) {
        case RunStatus::accepted: return "accepted";
        case RunStatus::running: return "running";
        case RunStatus::streaming: return "streaming";
        case RunStatus::completed: return "completed";
        case RunStatus::failed: return "failed";
        case RunStatus::timed_out: return "timed_out";
        case RunStatus::cancelled: return "cancelled";
    }
    return "failed";
}

std::string iso_utc_time(double epoch_seconds) {
    using namespace std::chrono;
    // Whole seconds and the fraction rounded half to even, the way a clock reading is usually
    // turned into microseconds; a fraction that rounds up to a whole second carries over.
    double whole = std::floor(epoch_seconds);
    auto micros = static_cast<long long>(std::nearbyint((epoch_seconds - whole) * 1e6));
    if (micros >= 1000000) {
        whole += 1;
        micros -= 1000000;
    }
    const sys_seconds secs{seconds(static_cast<long long>(whole))};
    const auto day = floor<days>(secs);
    const year_month_day ymd{day};
    const hh_mm_ss<seconds> tod{secs - day};
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld", static_cast<int>(ymd.year()),
                          static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<long long>(tod.hours().count()),
                          static_cast<long long>(tod.minutes().count()), static_cast<long long>(tod.seconds().count()));
    std::string out(buf, static_cast<std::size_t>(n));
    if (micros != 0) {
        n = std::snprintf(buf, sizeof buf, ".%06lld", micros);
        out.append(buf, static_cast<std::size_t>(n));
    }
    out += "+00:00";
    return out;
}

Json chat_run_snapshot(const ChatRunState& s) {
    Json out = Json::object();
    out["session_id"] = s.session_id;
    out["status"] = run_status_name(s.status);
    out["accepted_at"] = _time_or_null(s.accepted_at);
    out["started_at"] = _time_or_null(s.started_at);
    out["first_event_at"] = _time_or_null(s.first_event_at);
    out["last_event_at"] = _time_or_null(s.last_event_at);
    out["error_code"] = _text_or_null(s.error_code);
    out["error_message"] = _text_or_null(s.error_message);
    out["request_debug"] = _debug_or_null(s.request_debug);
    return out;
}

ChatRunService::ChatRunService(Clock clock) : clock_(clock ? std::move(clock) : Clock(_system_now)) {}

ChatRunState& ChatRunService::state_for(const std::string& sid, RunStatus created_status) {
    auto it = runs_.find(sid);
    if (it == runs_.end()) {
        ChatRunState s;
        s.session_id = sid;
        s.status = created_status;
        it = runs_.emplace(sid, std::move(s)).first;
    }
    return it->second;
}

void ChatRunService::accept_run(const std::string& sid, const Json& request_debug) {
    const double now = clock_();
    ChatRunState s;
    s.session_id = sid;
    s.status = RunStatus::accepted;
    s.accepted_at = now;
    s.last_event_at = now;
    s.request_debug = _debug_or_null(request_debug);
    std::lock_guard lock(mutex_);
    runs_.insert_or_assign(sid, std::move(s));
}

void ChatRunService::merge_request_debug(const std::string& sid, const Json& obj) {
    if (!obj.is_object() || obj.empty()) {
        return;
    }
    std::lock_guard lock(mutex_);
    const auto it = runs_.find(sid);
    if (it == runs_.end()) {
        return;
    }
    Json& debug = it->second.request_debug;
    if (!debug.is_object()) {
        debug = Json::object();
    }
    for (const auto& [key, value] : obj.items()) {
        debug[key] = value;
    }
}

void ChatRunService::mark_started(const std::string& sid) {
    const double now = clock_();
    std::lock_guard lock(mutex_);
    ChatRunState& s = state_for(sid, RunStatus::running);
    if (!s.started_at) {
        s.started_at = now;
    }
    s.status = RunStatus::running;
    s.last_event_at = now;
}

void ChatRunService::mark_event(const std::string& sid, const std::optional<std::string>& type) {
    const double now = clock_();
    std::lock_guard lock(mutex_);
    ChatRunState& s = state_for(sid, RunStatus::running);
    if (!s.first_event_at) {
        s.first_event_at = now;
    }
    s.last_event_at = now;
    const bool terminal_event = type && (*type == "done" || *type == "error");
    if (!terminal_event && (s.status == RunStatus::accepted || s.status == RunStatus::running)) {
        s.status = RunStatus::streaming;
    }
}

void ChatRunService::mark_completed(const std::string& sid) {
    const double now = clock_();
    std::lock_guard lock(mutex_);
    ChatRunState& s = state_for(sid, RunStatus::completed);
    s.status = RunStatus::completed;
    s.last_event_at = now;
    s.error_code.reset();
    s.error_message.reset();
}

void ChatRunService::mark_failed(const std::string& sid, const std::string& code, const std::string& message) {
    const double now = clock_();
    const RunStatus status = code == RUNTIME_TIMEOUT_CODE ? RunStatus::timed_out : RunStatus::failed;
    std::lock_guard lock(mutex_);
    ChatRunState& s = state_for(sid, status);
    s.status = status;
    s.last_event_at = now;
    s.error_code = code;
    s.error_message = message;
}

void ChatRunService::mark_cancelled(const std::string& sid) {
    const double now = clock_();
    std::lock_guard lock(mutex_);
    ChatRunState& s = state_for(sid, RunStatus::cancelled);
    s.status = RunStatus::cancelled;
    s.last_event_at = now;
}

Json ChatRunService::get_run_state(const std::string& sid) const {
    std::lock_guard lock(mutex_);
    const auto it = runs_.find(sid);
    return it == runs_.end() ? Json(nullptr) : chat_run_snapshot(it->second);
}

}  // namespace vellorin::services
