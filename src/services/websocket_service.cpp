#include "services/websocket_service.h"

#include "platform/log/log.h"
#include "services/websocket_state.h"

#include <array>
#include <chrono>
#include <string_view>

namespace vellorin::services {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::array<std::string_view, 3> REMEMBERED_TYPES = {"ostrel_render_result", "error", "done"};
constexpr std::string_view SESSION_UPDATE = "session_update";

double _system_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

bool _is_remembered(const Json& payload) {
    auto it = payload.find("type");
    if (it == payload.end() || !it->is_string()) {
        return false;
    }
    const auto& type = it->get_ref<const std::string&>();
    for (auto t : REMEMBERED_TYPES) {
        if (t == type) {
            return true;
        }
    }
    return false;
}

}  // namespace

WebsocketService::WebsocketService(WebsocketState& state, Clock clock)
    : state_(state), clock_(clock ? std::move(clock) : Clock(_system_seconds)) {}

void WebsocketService::remember(const Json& payload) {
    recent_session_events_.emplace_back(clock_(), payload);
    while (recent_session_events_.size() > RECENT_SESSION_EVENTS_MAX) {
        recent_session_events_.pop_front();
    }
}

boost::asio::awaitable<void> WebsocketService::broadcast_session_update(std::string session_id, std::optional<std::string> canvas_id,
                                                                        Json event) {
    try {
        auto ids = state_.get_all_socket_ids();
        Json payload = Json::object();
        payload["canvas_id"] = canvas_id ? Json(*canvas_id) : Json(nullptr);
        payload["session_id"] = session_id;
        if (!event.is_object()) {
            throw std::invalid_argument("event is not a JSON object");
        }
        for (auto& [key, value] : event.items()) {
            payload[key] = std::move(value);
        }
        if (_is_remembered(payload)) {
            remember(payload);
        }
        if (!ids.empty()) {
            state_.sio().emit_to(ids, SESSION_UPDATE, payload);
        }
    } catch (const std::exception& e) {
        log::error("Error broadcasting session update for " + session_id + ": " + e.what());
    }
    co_return;
}

boost::asio::awaitable<void> WebsocketService::send_to_websocket(std::string session_id, Json event) {
    co_await broadcast_session_update(std::move(session_id), std::nullopt, std::move(event));
}

boost::asio::awaitable<void> WebsocketService::broadcast_init_done() {
    try {
        state_.sio().emit_all("init_done", Json{{"type", "init_done"}});
        log::info("Broadcasted init_done to all clients");
    } catch (const std::exception& e) {
        log::error(std::string("Error broadcasting init_done: ") + e.what());
    }
    co_return;
}

std::vector<Json> WebsocketService::get_recent_session_events() {
    double now = clock_();
    std::deque<std::pair<double, Json>> kept;
    std::vector<Json> out;
    for (auto& entry : recent_session_events_) {
        if (now - entry.first <= RECENT_SESSION_EVENTS_TTL_SEC) {
            out.push_back(entry.second);
            kept.push_back(std::move(entry));
        }
    }
    recent_session_events_ = std::move(kept);
    return out;
}

}  // namespace vellorin::services
