#pragma once
// The entry of every conversation turn: checks the request, records the new message, prepares
// what the model will see, starts one background run per session and answers at once. The run's
// output reaches the UI over the realtime channel; its end is always a "done" event.

#include "services/agents/agent_service.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <set>
#include <string>

namespace vellorin::services {

class ChatRunService;
class ConfigService;
class DatabaseService;
class ImageContextService;
class SettingsService;
class StreamService;
class WebsocketService;

// Read once at start; a value that is not a whole number stops the start.
struct ChatSettings {
    int run_timeout_sec = 1200;      // CHAT_RUN_TIMEOUT_SEC
    int context_max_user_turns = 5;  // CHAT_CONTEXT_MAX_USER_TURNS
    bool context_v2_enabled = true;  // CHAT_CONTEXT_V2_ENABLED
    static ChatSettings from_env();
};

struct ChatServiceDeps {
    DatabaseService& db;
    ConfigService& config;
    SettingsService& settings;
    ChatRunService& runs;
    ImageContextService& image_context;
    StreamService& streams;
    WebsocketService& websocket;
    const AgentService& agents;
    boost::asio::thread_pool& pool;
};

class ChatService {
public:
    ChatService(ChatServiceDeps deps, ChatSettings settings);

    // {"status": "accepted", "session_id": ...} once the run is started. Throws http::HttpError
    // for a busy session (409) and an unusable text model (400); other failures propagate (500).
    boost::asio::awaitable<nlohmann::ordered_json> handle_chat(nlohmann::ordered_json body);

    // {"status": "cancelled"} when an unfinished task was asked to stop, else
    // {"status": "not_found_or_done"}; never waits for the task.
    nlohmann::ordered_json cancel_chat(const std::string& session_id) const;

    static nlohmann::ordered_json _build_request_debug(const nlohmann::ordered_json& received, const nlohmann::ordered_json& normalized);

private:
    boost::asio::awaitable<nlohmann::ordered_json> _runtime_messages(const std::string& session_id, const nlohmann::ordered_json& received,
                                                                     const nlohmann::ordered_json& normalized);
    boost::asio::awaitable<void> _run_chat_stream_task(AgentRunRequest request);
    boost::asio::awaitable<void> _emit_runtime_error(const std::string& session_id, const std::string& raw, const std::string& code);

    ChatServiceDeps d_;
    ChatSettings settings_;
    // Sessions between the busy check and the registration of their task: a second request
    // arriving while the first one still writes is refused as busy, not run twice.
    std::set<std::string, std::less<>> in_intake_;
};

}  // namespace vellorin::services
