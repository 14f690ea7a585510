#pragma once
// Turns the agent group's streamed run into realtime events and stores every new message of the
// run once, as soon as the conversation state shows it. The only place agent messages are stored.

#include "platform/agents/agent_group.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <set>
#include <string>

namespace vellorin::services {

class DatabaseService;

// Sends one event of a session (the tracked sender during chat runs).
using EventSender = std::function<boost::asio::awaitable<void>(std::string session_id, nlohmann::ordered_json event)>;
// Stores one message row: session id, role, the message as JSON text.
using MessageStore = std::function<boost::asio::awaitable<void>(std::string session_id, std::string role, std::string message)>;

// Tools whose calls are announced by the confirmation flow instead of a tool_call event.
inline const std::set<std::string, std::less<>> TOOLS_REQUIRING_CONFIRMATION = {"generate_video_by_veo3_fast_marlo"};

class StreamProcessor {
public:
    StreamProcessor(std::string session_id, MessageStore store, EventSender sender);

    // Runs the group to its end. A failure of the stream, or of handling a values item (sending,
    // storing), ends it with that failure; a failure handling one message piece is logged and the
    // piece dropped.
    boost::asio::awaitable<void> process_stream(agents::AgentGroup& group, nlohmann::ordered_json messages,
                                                nlohmann::ordered_json run_config);

    // The input's messages are never stored again: storing starts after the first `input_count`.
    void begin(std::size_t input_count) { last_saved_message_index_ = static_cast<long>(input_count) - 1; }
    boost::asio::awaitable<void> handle_item(const agents::StreamItem& item);

    // A message row's text: the message with non-ASCII characters as \u escapes.
    static std::string message_row_text(const nlohmann::ordered_json& message);

private:
    boost::asio::awaitable<void> handle_values(const nlohmann::ordered_json& state);
    boost::asio::awaitable<void> handle_piece(const agents::MessagePiece& piece);
    boost::asio::awaitable<void> handle_tool_calls(const std::vector<agents::ToolCall>& calls);
    boost::asio::awaitable<void> handle_chunks(const std::vector<agents::ToolCallChunk>& chunks);
    boost::asio::awaitable<void> send(nlohmann::ordered_json event);

    std::string session_id_;
    MessageStore store_;
    EventSender sender_;
    std::vector<agents::ToolCall> tool_calls_;
    long last_saved_message_index_ = -1;
    std::optional<std::string> last_streaming_tool_call_id_;
};

}  // namespace vellorin::services
