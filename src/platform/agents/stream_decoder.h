#pragma once
// Turns a model service's streamed answer into message pieces and the assembled assistant
// message. Pure: bytes in, pieces out, so the framing rules are tested and fuzzed without a
// network. Every JSON value read here goes through the bounded parser.

#include "platform/agents/messages.h"
#include "platform/http_client/sse.h"

#include <string>
#include <string_view>
#include <vector>

namespace vellorin::agents {

// The data of one chat.completion.chunk event at a time ("[DONE]" ends the turn).
class OpenAiStreamDecoder {
public:
    // Pieces for the chunk; a chunk whose JSON holds "error" throws ModelStatusError; a chunk that
    // does not parse throws ModelResponseError. Usage-only chunks yield nothing.
    std::vector<MessagePiece> feed_event(std::string_view data);
    bool done() const { return done_; }
    // The assembled message: {"role": "assistant", "content": text, "tool_calls"?: [...]}; calls
    // assembled by index, ids and names taken from their first non-empty value, argument
    // fragments appended when they are strings.
    Json message() const;
    std::vector<ToolCall> tool_calls() const;

private:
    std::string content_;
    std::vector<ToolCall> calls_;  // by index
    std::vector<int> indices_;
    std::vector<std::string> fallback_ids_;  // for a call the service never gives an id
    std::size_t turn_bytes_ = 0;
    bool done_ = false;
};

// Ollama's JSON lines, bytes as they arrive (a read may end mid-line).
class OllamaStreamDecoder {
public:
    std::vector<MessagePiece> feed(std::string_view bytes);
    // Call at the end of the body; a last line without its line feed is still read.
    std::vector<MessagePiece> finish();
    bool done() const { return done_; }
    Json message() const;
    std::vector<ToolCall> tool_calls() const { return calls_; }

private:
    std::vector<MessagePiece> line(std::string_view l);

    std::string partial_;
    std::string content_;
    std::vector<ToolCall> calls_;
    std::size_t turn_bytes_ = 0;
    bool done_ = false;
};

// A JSON value a model service sent, through the bounded parser; text that is not one JSON value
// throws ModelResponseError "<what>: <reason>" (the parser's quote of the text is left out, as it
// may hold a piece of the answer).
Json parse_model_json(std::string_view text, const char* what);

// The HTTP status a service's error value names ("code" or "status", a number or its three
// digits), or 0.
int error_status(const Json& error);

// What one model turn may add up to: its text and argument fragments together, and its tool
// calls. A service that streams past either (a loop, a fault) fails the turn instead of filling
// memory for the rest of the time-out.
inline constexpr std::size_t MAX_TURN_BYTES = 64 * 1024 * 1024;
inline constexpr std::size_t MAX_TOOL_CALLS_PER_TURN = 256;

// The longest line or event we hold while waiting for its end; a longer one fails the turn.
inline constexpr std::size_t MAX_STREAM_LINE_BYTES = 16 * 1024 * 1024;

}  // namespace vellorin::agents
