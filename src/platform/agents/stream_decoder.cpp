#include "platform/agents/stream_decoder.h"

#include "platform/agents/chat_model.h"
#include "platform/json/json_bounded.h"
#include "platform/text/text.h"

#include <algorithm>
#include <limits>

namespace vellorin::agents {

namespace {

[[noreturn]] void _throw_stream_error(const Json& error, std::string_view text) {
    const int status = error_status(error);
    throw ModelStatusError(status, std::string(text), "Error code: " + std::to_string(status) + " - " + std::string(text));
}

const Json* _member(const Json& obj, const char* key) {
    if (!obj.is_object()) {
        return nullptr;
    }
    const auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// One chunk or line of a stream: a JSON object, or the error the service reported in its place.
Json _read_object(const std::string& text, const char* unit) {
    Json obj = parse_model_json(text, "Invalid JSON in the model stream");
    if (const Json* error = _member(obj, "error"); error && !error->is_null()) {
        _throw_stream_error(*error, text);
    }
    if (!obj.is_object()) {
        throw ModelResponseError(std::string("Invalid ") + unit + " in the model stream: not a JSON object");
    }
    return obj;
}

std::optional<std::string> _nonempty_string(const Json* v) {
    if (v && v->is_string() && !v->get_ref<const std::string&>().empty()) {
        return v->get<std::string>();
    }
    return std::nullopt;
}

// Counts what a piece adds to the turn; past the bounds the turn fails.
void _count_turn(std::size_t& turn_bytes, std::size_t added, std::size_t calls) {
    turn_bytes += added;
    if (turn_bytes > MAX_TURN_BYTES) {
        throw ModelResponseError("The model's answer is longer than " + std::to_string(MAX_TURN_BYTES) + " bytes");
    }
    if (calls > MAX_TOOL_CALLS_PER_TURN) {
        throw ModelResponseError("The model's answer holds more than " + std::to_string(MAX_TOOL_CALLS_PER_TURN) + " tool calls");
    }
}

}  // namespace

int error_status(const Json& error) {
    if (!error.is_object()) {
        return 0;
    }
    for (const char* key : {"code", "status"}) {
        const auto it = error.find(key);
        if (it == error.end()) {
            continue;
        }
        if (it->is_number_integer()) {
            const auto v = it->get<long long>();
            if (v >= 100 && v <= 599) {
                return static_cast<int>(v);
            }
        } else if (it->is_string()) {
            const auto& s = it->get_ref<const std::string&>();
            if (s.size() == 3 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                return std::stoi(s);
            }
        }
    }
    return 0;
}

Json parse_model_json(std::string_view text, const char* what) {
    // The JSON parser takes a raw NUL for the end of the text and would ignore what follows it.
    if (text.find('\0') != std::string_view::npos) {
        throw ModelResponseError(std::string(what) + ": a NUL byte outside a string");
    }
    try {
        return json_bounded::parse(text);
    } catch (const json_bounded::TooDeep& e) {
        throw ModelResponseError(std::string(what) + ": " + e.what());
    } catch (const nlohmann::json::exception& e) {
        throw ModelResponseError(std::string(what) + ": " + json_bounded::redact_parse_error(e.what()));
    }
}

std::vector<MessagePiece> OpenAiStreamDecoder::feed_event(std::string_view data) {
    const std::string text(text::trim(data));
    if (text.empty()) {
        return {};
    }
    if (text == "[DONE]") {
        done_ = true;
        return {};
    }
    const Json chunk = _read_object(text, "chunk");
    const Json* choices = _member(chunk, "choices");
    if (!choices || !choices->is_array() || choices->empty()) {
        return {};  // usage-only chunks and the like
    }
    const Json& choice = choices->front();
    const Json* delta = _member(choice, "delta");
    MessagePiece piece;
    if (const Json* content = delta ? _member(*delta, "content") : nullptr; content && content->is_string()) {
        piece.content = content->get<std::string>();
        content_ += piece.content;
        _count_turn(turn_bytes_, piece.content.size(), calls_.size());
    }
    if (const Json* calls = delta ? _member(*delta, "tool_calls") : nullptr; calls && calls->is_array()) {
        int position = 0;
        for (const auto& entry : *calls) {
            const int fallback_index = position++;
            if (!entry.is_object()) {
                continue;
            }
            int index = fallback_index;
            if (const Json* i = _member(entry, "index"); i && i->is_number_integer()) {
                const auto v = i->get<long long>();
                if (v >= 0 && v <= std::numeric_limits<int>::max()) {
                    index = static_cast<int>(v);
                }
            }
            const Json* fn = _member(entry, "function");
            ToolCallChunk chunk_piece;
            chunk_piece.index = index;
            chunk_piece.id = _nonempty_string(_member(entry, "id"));
            chunk_piece.name = fn ? _nonempty_string(_member(*fn, "name")) : std::nullopt;
            if (const Json* args = fn ? _member(*fn, "arguments") : nullptr; args && args->is_string()) {
                chunk_piece.args = args->get<std::string>();
            }
            auto at = std::find(indices_.begin(), indices_.end(), index);
            if (at == indices_.end()) {
                indices_.push_back(index);
                calls_.emplace_back();
                fallback_ids_.push_back(new_tool_call_id());
                at = indices_.end() - 1;
            }
            ToolCall& call = calls_[static_cast<std::size_t>(at - indices_.begin())];
            if (call.id.empty() && chunk_piece.id) {
                call.id = *chunk_piece.id;
            }
            if (call.name.empty() && chunk_piece.name) {
                call.name = *chunk_piece.name;
            }
            call.arguments += chunk_piece.args;
            _count_turn(turn_bytes_, chunk_piece.args.size(), calls_.size());
            if (chunk_piece.name && call.id.empty() && !chunk_piece.id) {
                // Announced without an id: the made id goes out with this chunk, so the events
                // sent for the call and the message stored for it name the same call.
                call.id = fallback_ids_[static_cast<std::size_t>(at - indices_.begin())];
                chunk_piece.id = call.id;
            }
            if (chunk_piece.name) {
                piece.tool_calls.push_back(ToolCall{chunk_piece.id.value_or(call.id), *chunk_piece.name, chunk_piece.args});
            }
            piece.tool_call_chunks.push_back(std::move(chunk_piece));
        }
    }
    if (piece.content.empty() && piece.tool_call_chunks.empty()) {
        return {};
    }
    std::vector<MessagePiece> out;
    out.push_back(std::move(piece));
    return out;
}

std::vector<ToolCall> OpenAiStreamDecoder::tool_calls() const {
    std::vector<ToolCall> out = calls_;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i].id.empty()) {
            out[i].id = fallback_ids_[i];
        }
    }
    return out;
}

Json OpenAiStreamDecoder::message() const { return assistant_message("", content_, tool_calls()); }

std::vector<MessagePiece> OllamaStreamDecoder::feed(std::string_view bytes) {
    std::vector<MessagePiece> out;
    for (;;) {
        const auto nl = bytes.find('\n');
        if (nl == std::string_view::npos) {
            break;
        }
        std::vector<MessagePiece> got;
        if (partial_.empty()) {
            got = line(bytes.substr(0, nl));
        } else {
            partial_.append(bytes.substr(0, nl));
            std::string whole;
            whole.swap(partial_);
            got = line(whole);
        }
        for (auto& p : got) {
            out.push_back(std::move(p));
        }
        bytes.remove_prefix(nl + 1);
    }
    if (partial_.size() + bytes.size() > MAX_STREAM_LINE_BYTES) {
        throw ModelResponseError("A line of the model stream is longer than " + std::to_string(MAX_STREAM_LINE_BYTES) + " bytes");
    }
    partial_.append(bytes);
    return out;
}

std::vector<MessagePiece> OllamaStreamDecoder::finish() {
    std::string rest;
    rest.swap(partial_);
    return line(rest);
}

std::vector<MessagePiece> OllamaStreamDecoder::line(std::string_view l) {
    const std::string text(text::trim(l));
    if (text.empty()) {
        return {};
    }
    const Json obj = _read_object(text, "line");
    if (const Json* done = _member(obj, "done"); done && done->is_boolean() && done->get<bool>()) {
        done_ = true;
    }
    const Json* message = _member(obj, "message");
    if (!message || !message->is_object()) {
        return {};
    }
    MessagePiece piece;
    if (const Json* content = _member(*message, "content"); content && content->is_string()) {
        piece.content = content->get<std::string>();
        content_ += piece.content;
        _count_turn(turn_bytes_, piece.content.size(), calls_.size());
    }
    if (const Json* calls = _member(*message, "tool_calls"); calls && calls->is_array()) {
        for (const auto& entry : *calls) {
            const Json* fn = _member(entry, "function");
            if (!fn || !fn->is_object()) {
                continue;
            }
            // Calls come whole; the arguments are an object here and text everywhere else.
            ToolCall call;
            call.id = _nonempty_string(_member(entry, "id")).value_or(new_tool_call_id());
            call.name = _nonempty_string(_member(*fn, "name")).value_or("");
            if (const Json* args = _member(*fn, "arguments"); args && !args->is_null()) {
                call.arguments = args->is_string() ? args->get<std::string>() : args->dump(-1, ' ', false, Json::error_handler_t::replace);
            }
            ToolCallChunk chunk;
            chunk.id = call.id;
            if (!call.name.empty()) {
                chunk.name = call.name;
            }
            chunk.args = call.arguments;
            chunk.index = static_cast<int>(calls_.size());
            _count_turn(turn_bytes_, call.arguments.size(), calls_.size() + 1);
            if (!call.name.empty()) {
                piece.tool_calls.push_back(call);
            }
            piece.tool_call_chunks.push_back(std::move(chunk));
            calls_.push_back(std::move(call));
        }
    }
    if (piece.content.empty() && piece.tool_call_chunks.empty()) {
        return {};
    }
    std::vector<MessagePiece> out;
    out.push_back(std::move(piece));
    return out;
}

Json OllamaStreamDecoder::message() const { return assistant_message("", content_, calls_); }

}  // namespace vellorin::agents
