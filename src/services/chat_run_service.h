#pragma once
// Where each session's latest chat run stands, for the status endpoint: events can be missed (a
// reload, a dropped connection), this cannot. In memory only; an entry lives as long as the
// process. Every operation takes the one lock, so a snapshot is never half-written and callers
// on other threads than the loop are safe too.

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vellorin::services {

using Json = nlohmann::ordered_json;

enum class RunStatus { accepted, running, streaming, completed, failed, timed_out, cancelled };

// "accepted", "running", "streaming", "completed", "failed", "timed_out", "cancelled".
std::string_view run_status_name(RunStatus status);

// The failure code that makes a run "timed_out" rather than "failed".
inline constexpr const char* RUNTIME_TIMEOUT_CODE = "runtime_timeout";

// Times are seconds since the Unix epoch (UTC), with fractions.
struct ChatRunState {
    std::string session_id;
    RunStatus status = RunStatus::accepted;
    std::optional<double> accepted_at;
    std::optional<double> started_at;
    std::optional<double> first_event_at;
    std::optional<double> last_event_at;
    std::optional<std::string> error_code;
    std::optional<std::string> error_message;
    Json request_debug;  // an object, or null when none was given or it was empty
};

// ISO 8601 in UTC with an explicit "+00:00": "2026-01-02T03:04:05.250000+00:00", rounded to the
// microsecond; the fraction is left out when it is zero ("2026-01-02T03:04:05+00:00").
std::string iso_utc_time(double epoch_seconds);

// The snapshot form of a state (`ChatRunSnapshot`): its keys in field order, times as
// iso_utc_time or null, request_debug null when empty.
Json chat_run_snapshot(const ChatRunState& state);

class ChatRunService {
public:
    // Seconds since the epoch; the system clock when empty. Tests pass a fake.
    using Clock = std::function<double()>;
    explicit ChatRunService(Clock clock = {});

    // Starts over: any earlier state of the session, its error and its debug record are dropped.
    void accept_run(const std::string& sid, const Json& request_debug = Json::object());
    // One level deep: new keys added, existing ones replaced. Nothing happens for an empty object
    // or a session without a state.
    void merge_request_debug(const std::string& sid, const Json& obj);
    // The markings create a state when the session has none, so a marking that arrives without an
    // acceptance is still recorded.
    void mark_started(const std::string& sid);
    // Any event but "done" and "error" moves an accepted or running run to "streaming"; every
    // event moves last_event_at, after a final status too.
    void mark_event(const std::string& sid, const std::optional<std::string>& type);
    void mark_completed(const std::string& sid);
    // "timed_out" for RUNTIME_TIMEOUT_CODE, "failed" for every other code.
    void mark_failed(const std::string& sid, const std::string& code, const std::string& message);
    void mark_cancelled(const std::string& sid);

    // The snapshot, or null when the session never had a state.
    Json get_run_state(const std::string& sid) const;

private:
    ChatRunState& state_for(const std::string& sid, RunStatus created_status);

    Clock clock_;
    mutable std::mutex mutex_;
    std::map<std::string, ChatRunState, std::less<>> runs_;
};

}  // namespace vellorin::services
