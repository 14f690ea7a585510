#pragma once
// The two chat model clients the agents talk through: an OpenAI-compatible service
// (POST {base}/chat/completions, streamed as server-sent events) and Ollama (POST {base}/api/chat,
// streamed as JSON lines). Both run on the loop over the outbound client; cancelling the awaiting
// coroutine removes the transfer and closes its connection at once.

#include "platform/agents/messages.h"
#include "platform/http_client/types.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vellorin::agents {

// What the model is told about one tool: {"type": "function", "function": {name, description,
// parameters}} on the wire.
struct ToolSpec {
    std::string name;
    std::string description;
    Json parameters;  // JSON Schema of the arguments
};

// Failures of a model call. The text is what the error classification reads, so it always names
// the HTTP status ("Error code: 401 - <body>") when there was one. `kind()` is the name the
// direct chat reports in its failure chain.
class ModelError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    virtual const char* kind() const = 0;
};
// The service answered with a status other than 2xx, or sent an error inside the stream.
class ModelStatusError : public ModelError {
public:
    ModelStatusError(int status, std::string body, std::string text);
    int status() const { return status_; }
    const std::string& body() const { return body_; }
    const char* kind() const override { return "ModelStatusError"; }

private:
    int status_;
    std::string body_;
};
// No answer: refused, unreachable, TLS, reset mid-stream.
class ModelConnectionError : public ModelError {
public:
    using ModelError::ModelError;
    const char* kind() const override { return "ModelConnectionError"; }
};
class ModelTimeoutError : public ModelError {
public:
    using ModelError::ModelError;
    const char* kind() const override { return "ModelTimeoutError"; }
};
// The answer could not be read (not JSON where JSON was due, nested too deep, too large).
class ModelResponseError : public ModelError {
public:
    using ModelError::ModelError;
    const char* kind() const override { return "ModelResponseError"; }
};

// Called for each streamed piece of one model turn, in order; awaited before the next is read,
// so a slow consumer slows the stream instead of queueing it.
using PieceSink = std::function<boost::asio::awaitable<void>(MessagePiece)>;

class ChatModel {
public:
    virtual ~ChatModel() = default;

    // One streamed model turn over `messages` (OpenAI form, system message first when there is
    // one) offering `tools` (none: no tools key is sent). Returns the whole assistant message as
    // assembled (OpenAI form, without `name`; tool calls with their complete argument text).
    virtual boost::asio::awaitable<Json> stream_turn(const Json& messages, const std::vector<ToolSpec>& tools, const PieceSink& sink) = 0;

    // One call without streaming and without tools; returns the answer's `content` as the
    // service sent it (a string, null, or a list of parts).
    virtual boost::asio::awaitable<Json> invoke(const Json& messages) = 0;

    virtual void set_temperature(double t) = 0;
};

struct OpenAiChatSettings {
    std::string model;
    std::string api_key;   // no Authorization header when blank
    std::string base_url;  // ".../v1"; trailing slashes are dropped
    std::chrono::milliseconds timeout{300'000};
    double temperature = 0.0;
    http_client::ClientSettings transport{};  // proxies and trust; its deadlines are replaced by `timeout`
};
std::unique_ptr<ChatModel> make_openai_chat_model(OpenAiChatSettings settings);

struct OllamaChatSettings {
    std::string model;
    std::string base_url;
    http_client::ClientSettings transport{};
};
std::unique_ptr<ChatModel> make_ollama_chat_model(OllamaChatSettings settings);

}  // namespace vellorin::agents
