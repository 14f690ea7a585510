#pragma once
// The agent framework's values. Messages are JSON objects in the OpenAI chat-completions form
// throughout ({"role", "content", "name", "tool_calls", "tool_call_id"}), so converting them to
// that form is the identity and nothing is lost on the way to the database or the model.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace vellorin::agents {

using Json = nlohmann::ordered_json;

// One tool call as the model decided it; `arguments` is the JSON text the model sent ("" means {}).
struct ToolCall {
    std::string id;
    std::string name;
    std::string arguments;
    bool operator==(const ToolCall&) const = default;
};

// One streamed piece of a tool call, as it came: the first piece of a call carries its id and
// name, later ones only a fragment of the argument text.
struct ToolCallChunk {
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::string args;
    int index = 0;
    bool operator==(const ToolCallChunk&) const = default;
};

// A piece of the "messages" stream: either a streamed piece of an assistant message, or a whole
// tool result message once its tool has finished.
struct MessagePiece {
    enum class Kind { assistant_chunk, tool_result };
    Kind kind = Kind::assistant_chunk;
    std::string agent;                            // the agent whose turn produced it
    std::string content;                          // assistant_chunk: the text delta (may be empty)
    std::vector<ToolCall> tool_calls;             // assistant_chunk: the calls this piece names (id and name known)
    std::vector<ToolCallChunk> tool_call_chunks;  // assistant_chunk: every tool-call fragment of the piece
    Json message;                                 // tool_result: the tool message, OpenAI form
    std::string tool_call_id;                     // tool_result: the call it answers
};

// An assistant message in OpenAI form: {"role": "assistant", "name"?, "content", "tool_calls"?}.
// `tool_calls` entries are {"type": "function", "id", "function": {"name", "arguments"}}.
Json assistant_message(const std::string& agent_name, const std::string& content, const std::vector<ToolCall>& calls);
// A tool message in OpenAI form: {"role": "tool", "name", "tool_call_id", "content"}.
Json tool_message(const std::string& tool_name, const std::string& tool_call_id, const std::string& content);
// The calls of an assistant message in OpenAI form (empty when it has none or they are malformed).
std::vector<ToolCall> tool_calls_of(const Json& message);
// A fresh id for a tool call the service sent without one: "call_" and 24 hex digits, unique in
// the process, so calls and their results still pair up across turns and runs.
std::string new_tool_call_id();

}  // namespace vellorin::agents
