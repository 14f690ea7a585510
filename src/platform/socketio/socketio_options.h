#pragma once
// Transport settings of the realtime channel. The defaults are the ones every Socket.IO client
// expects; the realtime test suite shortens the heartbeat through the environment.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

namespace vellorin::socketio {

struct SocketioOptions {
    std::chrono::milliseconds ping_interval{25000};
    std::chrono::milliseconds ping_timeout{20000};
    std::size_t max_payload = 1000000;  // bytes; a POST body or WS message longer than this is refused
    std::chrono::milliseconds upgrade_timeout{10000};
    std::chrono::milliseconds connect_timeout{45000};  // engine open to Socket.IO CONNECT
    std::chrono::milliseconds post_timeout{30000};     // reading one polling POST body
    // While an upgrade probe is under way a held GET is released this often, because the client
    // sends its final upgrade packet only once its GET has returned.
    std::chrono::milliseconds upgrade_noop_interval{100};
    // A session whose unsent packets (queued, or taken by a write still under way) would pass this
    // many bytes is closed: a client that stops reading can't make the server buffer without end.
    // One packet is always taken while nothing else is pending, so a single larger one still goes.
    std::size_t max_queued_bytes = 10 * 1000000;
    // A write (a polling answer, a WebSocket message or handshake) that makes no progress for this
    // long drops the client; every chunk the peer takes pushes it back.
    std::chrono::milliseconds write_timeout{30000};
    // Decides whether a request carrying an Origin header may use the channel. Unset refuses every
    // request that has an Origin (requests without one, i.e. non-browser clients, always pass), so
    // forgetting to wire the policy fails closed.
    std::function<bool(std::string_view origin)> origin_allowed;
};

// The defaults with VELLORIN_SIO_PING_INTERVAL_MS and VELLORIN_SIO_PING_TIMEOUT_MS applied when
// they hold a positive integer; other values are ignored with a log line.
SocketioOptions socketio_options_from_env();

}  // namespace vellorin::socketio
