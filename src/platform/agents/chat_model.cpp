#include "platform/agents/chat_model.h"

#include "platform/agents/stream_decoder.h"
#include "platform/http_client/client.h"
#include "platform/http_client/sse.h"
#include "platform/json/json_bounded.h"
#include "platform/text/text.h"

#include <optional>
#include <utility>

namespace vellorin::agents {

ModelStatusError::ModelStatusError(int status, std::string body, std::string text)
    : ModelError(std::move(text)), status_(status), body_(std::move(body)) {}

namespace {

namespace asio = boost::asio;
using http_client::ErrorKind;
using http_client::Request;
using http_client::ResponseStream;
using http_client::TransferError;

// An error answer is read this far for its text; the rest is not worth holding.
constexpr std::size_t MAX_ERROR_BODY_BYTES = 1 << 20;

std::string _without_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') {
        url.pop_back();
    }
    return url;
}

// The transfer's own message stays in the text: it says what failed (refused, name not resolved,
// certificate), and the error classification reads the words around it.
[[noreturn]] void _throw_model_error(const TransferError& e) {
    switch (e.kind()) {
        case ErrorKind::timeout: throw ModelTimeoutError(std::string("Request timed out. (") + e.what() + ")");
        case ErrorKind::connect:
            throw ModelConnectionError(std::string("Connection error: the model service is unreachable (") + e.what() + ")");
        default: throw ModelConnectionError(std::string("Connection error: ") + e.what());
    }
}

asio::awaitable<ResponseStream> _open(http_client::Client& client, Request request) {
    try {
        co_return co_await client.open(std::move(request));
    } catch (const TransferError& e) {
        _throw_model_error(e);
    }
}

asio::awaitable<std::optional<std::string>> _next(ResponseStream& stream) {
    try {
        co_return co_await stream.next();
    } catch (const TransferError& e) {
        _throw_model_error(e);
    }
}

// A status other than 2xx ends the call with the status and what the service said.
asio::awaitable<void> _check_status(ResponseStream& stream) {
    const int status = stream.status();
    if (status >= 200 && status < 300) {
        co_return;
    }
    std::string body;
    while (body.size() < MAX_ERROR_BODY_BYTES) {
        std::optional<std::string> piece;
        try {
            piece = co_await stream.next();
        } catch (const TransferError&) {
            break;  // the status says enough; keep what arrived
        }
        if (!piece) {
            break;
        }
        body += *piece;
    }
    if (body.size() > MAX_ERROR_BODY_BYTES) {
        body.resize(MAX_ERROR_BODY_BYTES);
    }
    std::string text = "Error code: " + std::to_string(status) + " - " + body;
    throw ModelStatusError(status, std::move(body), std::move(text));
}

// A whole (not streamed) answer, bounded like a streamed line.
asio::awaitable<std::string> _read_bounded(ResponseStream& stream) {
    std::string body;
    while (auto piece = co_await _next(stream)) {
        if (body.size() + piece->size() > MAX_STREAM_LINE_BYTES) {
            throw ModelResponseError("The model's answer is larger than " + std::to_string(MAX_STREAM_LINE_BYTES) + " bytes");
        }
        body += *piece;
    }
    co_return body;
}

// A 2xx answer that still reports an error is treated as the failure it names.
void _throw_if_error(const Json& answer, int status, const std::string& body) {
    if (!answer.is_object()) {
        return;
    }
    const auto it = answer.find("error");
    if (it == answer.end() || it->is_null()) {
        return;
    }
    const int named = error_status(*it) != 0 ? error_status(*it) : status;
    throw ModelStatusError(named, body, "Error code: " + std::to_string(named) + " - " + body);
}

bool _is_json(const ResponseStream& stream) {
    const auto type = stream.header("content-type");
    if (!type) {
        return false;
    }
    return text::ascii_lower(*type).find("application/json") != std::string::npos;
}

// choices[0].message of a whole completion; an error answer throws the failure it names.
asio::awaitable<Json> _whole_message(ResponseStream& stream) {
    const std::string text = co_await _read_bounded(stream);
    const Json answer = parse_model_json(text, "Invalid JSON in the model's answer");
    _throw_if_error(answer, stream.status(), text);
    if (answer.is_object()) {
        if (auto ch = answer.find("choices"); ch != answer.end() && ch->is_array() && !ch->empty() && ch->front().is_object()) {
            if (auto m = ch->front().find("message"); m != ch->front().end() && m->is_object()) {
                co_return *m;
            }
        }
    }
    throw ModelResponseError("The model's answer has no message");
}

Json _tools_json(const std::vector<ToolSpec>& tools) {
    Json list = Json::array();
    for (const auto& t : tools) {
        Json fn = Json::object();
        fn["name"] = t.name;
        fn["description"] = t.description;
        fn["parameters"] = t.parameters.is_null() ? Json{{"type", "object"}, {"properties", Json::object()}} : t.parameters;
        list.push_back({{"type", "function"}, {"function", std::move(fn)}});
    }
    return list;
}

Request _post(std::string url, const Json& body) {
    Request r;
    r.method = "POST";
    r.url = std::move(url);
    r.headers.push_back({"Content-Type", "application/json"});
    r.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    return r;
}

class OpenAiChatModel final : public ChatModel {
public:
    explicit OpenAiChatModel(OpenAiChatSettings s) : settings_(std::move(s)), client_(_transport(settings_)) {
        settings_.base_url = _without_trailing_slashes(settings_.base_url);
    }

    asio::awaitable<Json> stream_turn(const Json& messages, const std::vector<ToolSpec>& tools, const PieceSink& sink) override {
        Json body = Json::object();
        body["model"] = settings_.model;
        body["messages"] = messages;
        body["stream"] = true;
        body["temperature"] = settings_.temperature;
        if (!tools.empty()) {
            body["tools"] = _tools_json(tools);
        }
        ResponseStream stream = co_await _open(client_, request(body));
        co_await _check_status(stream);
        if (_is_json(stream)) {
            co_return co_await whole_turn(stream, sink);
        }
        http_client::SseParser parser;
        OpenAiStreamDecoder decoder;
        std::size_t pending = 0;  // bytes read since the last complete event
        bool any_event = false;
        while (!decoder.done()) {
            auto bytes = co_await _next(stream);
            if (!bytes) {
                // Some services close after the last chunk without "[DONE]"; a stream without a
                // single event is no answer at all.
                if (!any_event) {
                    throw ModelResponseError("The model service ended the stream without an answer");
                }
                break;
            }
            auto events = parser.feed(*bytes);
            any_event = any_event || !events.empty();
            pending = events.empty() ? pending + bytes->size() : 0;
            if (pending > MAX_STREAM_LINE_BYTES) {
                throw ModelResponseError("An event of the model stream is longer than " + std::to_string(MAX_STREAM_LINE_BYTES) + " bytes");
            }
            for (const auto& ev : events) {
                for (auto& piece : decoder.feed_event(ev.data)) {
                    co_await sink(std::move(piece));
                }
                if (decoder.done()) {
                    break;
                }
            }
        }
        co_return decoder.message();
    }

    asio::awaitable<Json> invoke(const Json& messages) override {
        Json body = Json::object();
        body["model"] = settings_.model;
        body["messages"] = messages;
        body["stream"] = false;
        body["temperature"] = settings_.temperature;
        ResponseStream stream = co_await _open(client_, request(body));
        co_await _check_status(stream);
        const Json message = co_await _whole_message(stream);
        co_return message.contains("content") ? message["content"] : Json();
    }

    void set_temperature(double t) override { settings_.temperature = t; }

private:
    // A service that ignores "stream" answers with the whole completion (or its error) as JSON;
    // it becomes one piece.
    static asio::awaitable<Json> whole_turn(ResponseStream& stream, const PieceSink& sink) {
        const Json message = co_await _whole_message(stream);
        MessagePiece piece;
        if (auto c = message.find("content"); c != message.end() && c->is_string()) {
            piece.content = c->get<std::string>();
        }
        piece.tool_calls = tool_calls_of(message);
        for (std::size_t i = 0; i < piece.tool_calls.size(); ++i) {
            auto& call = piece.tool_calls[i];
            if (call.id.empty()) {
                call.id = new_tool_call_id();
            }
            piece.tool_call_chunks.push_back(ToolCallChunk{call.id, call.name, call.arguments, static_cast<int>(i)});
        }
        Json assembled = assistant_message("", piece.content, piece.tool_calls);
        if (!piece.content.empty() || !piece.tool_calls.empty()) {
            co_await sink(std::move(piece));
        }
        co_return assembled;
    }

    static http_client::ClientSettings _transport(const OpenAiChatSettings& s) {
        http_client::ClientSettings t = s.transport;
        t.timeouts = {s.timeout, s.timeout, s.timeout};
        return t;
    }

    Request request(const Json& body) const {
        Request r = _post(settings_.base_url + "/chat/completions", body);
        if (!text::trim(settings_.api_key).empty()) {
            r.headers.push_back({"Authorization", "Bearer " + settings_.api_key});
        }
        return r;
    }

    OpenAiChatSettings settings_;
    http_client::Client client_;
};

// Text of a content value for a service that takes text only: the text parts of a list, one
// per line; pictures are left out.
std::string _text_only(const Json& content) {
    if (content.is_string()) {
        return content.get<std::string>();
    }
    std::string out;
    if (content.is_array()) {
        for (const auto& part : content) {
            const Json* text = nullptr;
            if (part.is_string()) {
                text = &part;
            } else if (part.is_object()) {
                if (auto t = part.find("text"); t != part.end() && t->is_string()) {
                    text = &*t;
                }
            }
            if (text) {
                out += (out.empty() ? "" : "\n") + text->get<std::string>();
            }
        }
    }
    return out;
}

Json _ollama_message(const Json& m) {
    Json out = Json::object();
    const auto role = m.find("role");
    out["role"] = role != m.end() && role->is_string() ? role->get<std::string>() : std::string("user");
    const auto content = m.find("content");
    out["content"] = content != m.end() ? _text_only(*content) : std::string();
    if (out["role"] == "assistant") {
        const auto calls = tool_calls_of(m);
        if (!calls.empty()) {
            Json list = Json::array();
            for (const auto& c : calls) {
                // Ollama takes the arguments as an object; text that is not one stands for none.
                Json args = c.arguments.empty() ? Json::object() : json_bounded::parse_or_discarded(c.arguments);
                if (!args.is_object()) {
                    args = Json::object();
                }
                list.push_back({{"function", {{"name", c.name}, {"arguments", std::move(args)}}}});
            }
            out["tool_calls"] = std::move(list);
        }
    } else if (out["role"] == "tool") {
        if (auto n = m.find("name"); n != m.end() && n->is_string()) {
            out["tool_name"] = *n;
        }
    }
    return out;
}

class OllamaChatModel final : public ChatModel {
public:
    explicit OllamaChatModel(OllamaChatSettings s) : settings_(std::move(s)), client_(settings_.transport) {
        settings_.base_url = _without_trailing_slashes(settings_.base_url);
    }

    asio::awaitable<Json> stream_turn(const Json& messages, const std::vector<ToolSpec>& tools, const PieceSink& sink) override {
        Json body = request_body(messages, true);
        if (!tools.empty()) {
            body["tools"] = _tools_json(tools);
        }
        ResponseStream stream = co_await _open(client_, _post(settings_.base_url + "/api/chat", body));
        co_await _check_status(stream);
        OllamaStreamDecoder decoder;
        while (!decoder.done()) {
            auto bytes = co_await _next(stream);
            std::vector<MessagePiece> pieces = bytes ? decoder.feed(*bytes) : decoder.finish();
            for (auto& piece : pieces) {
                co_await sink(std::move(piece));
            }
            if (!bytes) {
                break;
            }
        }
        co_return decoder.message();
    }

    asio::awaitable<Json> invoke(const Json& messages) override {
        ResponseStream stream = co_await _open(client_, _post(settings_.base_url + "/api/chat", request_body(messages, false)));
        co_await _check_status(stream);
        const std::string text = co_await _read_bounded(stream);
        const Json answer = parse_model_json(text, "Invalid JSON in the model's answer");
        _throw_if_error(answer, stream.status(), text);
        if (!answer.is_object() || !answer.contains("message") || !answer["message"].is_object()) {
            throw ModelResponseError("The model's answer has no message");
        }
        co_return answer["message"].value("content", Json());
    }

    // Sent as the service's option only once set: by default the model's own setting applies.
    void set_temperature(double t) override { temperature_ = t; }

private:
    Json request_body(const Json& messages, bool stream) const {
        Json converted = Json::array();
        if (messages.is_array()) {
            for (const auto& m : messages) {
                if (m.is_object()) {
                    converted.push_back(_ollama_message(m));
                }
            }
        }
        Json body = Json::object();
        body["model"] = settings_.model;
        body["messages"] = std::move(converted);
        body["stream"] = stream;
        if (temperature_) {
            body["options"] = {{"temperature", *temperature_}};
        }
        return body;
    }

    OllamaChatSettings settings_;
    http_client::Client client_;
    std::optional<double> temperature_;
};

}  // namespace

std::unique_ptr<ChatModel> make_openai_chat_model(OpenAiChatSettings settings) {
    return std::make_unique<OpenAiChatModel>(std::move(settings));
}

std::unique_ptr<ChatModel> make_ollama_chat_model(OllamaChatSettings settings) {
    return std::make_unique<OllamaChatModel>(std::move(settings));
}

}  // namespace vellorin::agents
