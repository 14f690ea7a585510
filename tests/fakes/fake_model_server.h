#pragma once
// Fakes of the two kinds of model service on loopback, in their real wire formats: an
// OpenAI-compatible API under /v1 (models, chat completions whole or streamed as SSE) and Ollama
// (tags, generate, chat). Any route can be replaced by a scripted reply to play a failure.

#include "fakes/fake_http_server.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace vellorin::fakes {

class FakeModelServer {
public:
    enum class Flavor { openai, ollama };

    FakeModelServer(Flavor flavor, std::vector<std::string> models);

    // Base URL as a user would configure it: http://127.0.0.1:<port>/v1 or http://127.0.0.1:<port>.
    std::string base_url() const;
    FakeHttpServer& server() { return server_; }
    std::vector<FakeRequest> requests() const { return server_.requests(); }
    // Requests to one path (e.g. "/v1/chat/completions").
    std::vector<FakeRequest> requests_to(const std::string& path) const;

    // Replaces the answer of a route ("GET", "/v1/models") until cleared.
    void on(const std::string& method, const std::string& path, FakeReply reply);
    void set_models(std::vector<std::string> models);

    // Wire forms of the answers, for scripting.
    static FakeReply openai_models(const std::vector<std::string>& ids);
    static FakeReply openai_completion(const std::string& model, const std::string& text);
    static FakeReply openai_stream(const std::string& model, const std::vector<std::string>& pieces, Millis gap);
    static FakeReply ollama_tags(const std::vector<std::string>& names);
    static FakeReply ollama_generate(const std::string& model, const std::string& text);

    // One chat.completion.chunk of a streamed answer with the given delta.
    static nlohmann::ordered_json openai_chunk(const std::string& model, const nlohmann::ordered_json& delta,
                                               const nlohmann::ordered_json& finish_reason = nullptr);
    struct ScriptedCall {
        std::string id;
        std::string name;
        std::vector<std::string> argument_pieces;  // streamed one chunk each, after the chunk with id and name
    };
    // A streamed turn: the text pieces, then each call (its id and name first, then its argument
    // pieces), then the finish chunk ("tool_calls" when there are calls) and [DONE].
    static FakeReply openai_tool_stream(const std::string& model, const std::vector<std::string>& text_pieces,
                                        const std::vector<ScriptedCall>& calls, Millis gap = Millis(0));
    // Ollama's streamed chat: one JSON line per message piece ({"content", "tool_calls"?}), then
    // the closing line with done true; chunked, `gap` before each line.
    static FakeReply ollama_chat_stream(const std::string& model, const std::vector<nlohmann::ordered_json>& message_pieces,
                                        Millis gap = Millis(0));

private:
    FakeReply answer(const FakeRequest& r);

    Flavor flavor_;
    mutable std::mutex mu_;
    std::vector<std::string> models_;
    std::map<std::string, FakeReply> overrides_;
    FakeHttpServer server_;
};

}  // namespace vellorin::fakes
