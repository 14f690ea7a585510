#include "platform/socketio/socketio_options.h"

#include "platform/log/log.h"

#include <charconv>
#include <cstdlib>
#include <string>

namespace vellorin::socketio {
namespace {

void _apply_ms(const char* name, std::chrono::milliseconds& target) {
    const char* raw = std::getenv(name);
    if (raw == nullptr) {
        return;
    }
    std::string_view text = raw;
    long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value <= 0) {
        log::error(std::string("⚠️ ignoring ") + name + "=" + std::string(text) + ": not a positive integer");
        return;
    }
    target = std::chrono::milliseconds(value);
}

}  // namespace

SocketioOptions socketio_options_from_env() {
    SocketioOptions options;
    _apply_ms("VELLORIN_SIO_PING_INTERVAL_MS", options.ping_interval);
    _apply_ms("VELLORIN_SIO_PING_TIMEOUT_MS", options.ping_timeout);
    return options;
}

}  // namespace vellorin::socketio
