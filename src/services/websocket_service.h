#pragma once
// The senders of the realtime channel and the buffer of recent terminal events that a UI which
// (re)connects gets replayed. Loop thread only. Failures are logged here and never reach the
// producer: a chat run or a generation is never failed by the realtime channel.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vellorin::services {

class WebsocketState;

// The buffer's limits. (A leading underscore before a capital is reserved in C++, so these
// carry the names without it.)
inline constexpr std::size_t RECENT_SESSION_EVENTS_MAX = 50;
inline constexpr double RECENT_SESSION_EVENTS_TTL_SEC = 600.0;

class WebsocketService {
public:
    using Clock = std::function<double()>;  // seconds since the epoch, with fractions

    // `clock` defaults to the system clock; tests pass their own.
    explicit WebsocketService(WebsocketState& state, Clock clock = {});

    // Payload: `canvas_id`, `session_id`, then the event's own keys in their order (an event key
    // named like one of the first two replaces its value in place). "done", "error" and
    // "ostrel_render_result" are remembered even when nobody is connected.
    boost::asio::awaitable<void> broadcast_session_update(std::string session_id, std::optional<std::string> canvas_id,
                                                          nlohmann::ordered_json event);
    // The same with a null canvas id; what nearly every producer uses.
    boost::asio::awaitable<void> send_to_websocket(std::string session_id, nlohmann::ordered_json event);
    boost::asio::awaitable<void> broadcast_init_done();

    // The remembered payloads at most RECENT_SESSION_EVENTS_TTL_SEC old, oldest first; older ones
    // are dropped from the buffer here (and only here).
    std::vector<nlohmann::ordered_json> get_recent_session_events();

private:
    void remember(const nlohmann::ordered_json& payload);

    WebsocketState& state_;
    Clock clock_;
    std::deque<std::pair<double, nlohmann::ordered_json>> recent_session_events_;
};

}  // namespace vellorin::services
