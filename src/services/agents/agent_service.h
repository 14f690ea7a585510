#pragma once
// One chat run of the agent team: repair the history, make the model client, build the team,
// pick the agent that continues, and stream the group through the stream processor. Every
// failure but a cancellation leaves as ChatRuntimeError with a stable code.

#include "platform/agents/chat_model.h"
#include "services/agents/stream_processor.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace vellorin::services {

class ConfigService;
class ToolService;

class ChatRuntimeError : public std::runtime_error {
public:
    ChatRuntimeError(std::string error_code, std::string error_message, std::optional<std::string> raw_error = std::nullopt)
        : std::runtime_error(error_message),
          error_code(std::move(error_code)),
          error_message(std::move(error_message)),
          raw_error(raw_error ? std::move(*raw_error) : this->error_message) {}
    std::string error_code;
    std::string error_message;  // the user-facing message
    std::string raw_error;      // the underlying failure's text
};

// (code, user-facing message) of any failure, by the provider error classification.
std::pair<std::string, std::string> classify_chat_runtime_error(const std::exception_ptr& error);

// Providers refuse an assistant tool call without a matching tool result: such calls are removed,
// and an assistant message left with neither calls nor content is dropped.
nlohmann::ordered_json _fix_chat_history(const nlohmann::ordered_json& messages);

struct AgentRunRequest {
    nlohmann::ordered_json messages = nlohmann::ordered_json::array();
    std::string canvas_id;
    std::string session_id;
    nlohmann::ordered_json text_model = nlohmann::ordered_json::object();  // validated already
    nlohmann::ordered_json tool_list = nlohmann::ordered_json::array();
    std::optional<std::string> system_prompt;
};

class AgentService {
public:
    AgentService(const ConfigService& config, const ToolService& tools, MessageStore store);

    // Throws ChatRuntimeError; a cancellation passes through untouched.
    boost::asio::awaitable<void> run_agent_team(AgentRunRequest request, EventSender sender) const;

    // The client for the chosen model: Ollama for provider "ollama" (no key), else the
    // OpenAI-compatible client with the provider's key, 300 s and temperature 0.
    std::unique_ptr<agents::ChatModel> _create_text_model(const nlohmann::ordered_json& text_model) const;

private:
    const ConfigService& config_;
    const ToolService& tools_;
    MessageStore store_;
};

}  // namespace vellorin::services
