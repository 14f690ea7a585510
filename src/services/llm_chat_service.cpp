#include "services/llm_chat_service.h"

#include "platform/agents/chat_model.h"
#include "platform/http/errors.h"
#include "platform/loop/loop.h"
#include "platform/mime/mime.h"
#include "platform/text/base64.h"
#include "platform/text/text.h"
#include "services/agents/agent_service.h"
#include "services/chat_context_service.h"
#include "services/config_service.h"
#include "services/provider_errors.h"
#include "utils/http_client.h"

#include <typeinfo>

namespace vellorin::services {

namespace {

using Json = nlohmann::ordered_json;

// The largest picture fetched from a link for one prompt.
constexpr std::size_t MAX_REMOTE_IMAGE_BYTES = 32u * 1024 * 1024;

std::string _text_field(const Json& body, const char* key) {
    const auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string _file_name_after(std::string_view ref, std::string_view marker) {
    auto rest = ref.substr(ref.find(marker) + marker.size());
    return std::string(rest.substr(0, rest.find('?')));
}

std::string _kind_of(const std::exception& e) {
    if (const auto* m = dynamic_cast<const agents::ModelError*>(&e)) {
        return m->kind();
    }
    if (dynamic_cast<const http_client::TransferError*>(&e)) {
        return "TransferError";
    }
    if (dynamic_cast<const std::runtime_error*>(&e)) {
        return "RuntimeError";
    }
    return "Exception";
}

void _append_chain(std::string& out, const std::exception& e, int depth) {
    const std::string message = e.what();
    if (!out.empty()) {
        out += " | ";
    }
    out += _kind_of(e) + (message.empty() ? "" : ": " + message);
    if (depth + 1 >= 4) {
        return;
    }
    try {
        std::rethrow_if_nested(e);
    } catch (const std::exception& cause) {
        if (&cause != &e) {
            _append_chain(out, cause, depth + 1);
        }
    } catch (...) {
    }
}

}  // namespace

std::string LlmChatService::failure_chain(const std::exception_ptr& e) {
    std::string out;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        _append_chain(out, ex, 0);
    } catch (...) {
        out = "Exception";
    }
    return out;
}

std::string LlmChatService::content_text(const Json& content) {
    if (content.is_null()) {
        return {};
    }
    if (content.is_string()) {
        return content.get<std::string>();
    }
    if (!content.is_array()) {
        return content.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    std::string out;
    for (const auto& part : content) {
        std::string piece;
        if (part.is_string()) {
            piece = part.get<std::string>();
        } else if (part.is_object() && part.contains("text") && part["text"].is_string()) {
            piece = part["text"].get<std::string>();
        }
        if (!text::trim(piece).empty()) {
            out += (out.empty() ? "" : "\n") + piece;
        }
    }
    return out;
}

boost::asio::awaitable<std::string> LlmChatService::local_data_url(const std::string& name) {
    auto url = co_await load_file_as_data_url(settings_, pool_, name);
    if (!url) {
        throw http::NotFound("Image not found: " + name);
    }
    co_return std::move(*url);
}

boost::asio::awaitable<std::string> LlmChatService::image_data_url(const std::string& ref) {
    if (ref.empty()) {
        throw http::BadRequest("Empty image reference");
    }
    if (ref.starts_with("data:")) {
        co_return ref;
    }
    if (ref.starts_with("/api/file/") || ref.starts_with("api/file/")) {
        co_return co_await local_data_url(_file_name_after(ref, "api/file/"));
    }
    if (ref.starts_with("http://") || ref.starts_with("https://")) {
        // A link to one of our own stored files is read from disk, whatever its host says.
        if (ref.find("/api/file/") != std::string::npos) {
            co_return co_await local_data_url(_file_name_after(ref, "/api/file/"));
        }
        auto settings = HttpClient::primary_settings({.timeout = std::chrono::seconds(20)});
        settings.max_body_bytes = MAX_REMOTE_IMAGE_BYTES;
        http_client::Client client(settings);
        auto response = co_await client.send(http_client::Request{.method = "GET", .url = ref});
        if (response.status != 200) {
            throw http::BadRequest("Failed to fetch image url: " + ref + " (" + std::to_string(response.status) + ")");
        }
        std::string mime;
        if (auto ct = response.header("Content-Type"); ct && !text::trim(*ct).empty()) {
            mime = std::string(text::trim(*ct));
        } else {
            mime = mime::guess_type(ref.substr(0, ref.find('?'))).value_or("application/octet-stream");
        }
        co_return "data:" + mime + ";base64," + text::encode_base64(response.body);
    }
    co_return co_await local_data_url(ref);
}

boost::asio::awaitable<Json> LlmChatService::simple_llm_chat(Json body) {
    const Json text_model = config_.require_text_model_config(body["text_model"]);
    const std::string provider = _text_field(text_model, "provider");
    const Json images = body.contains("input_images") && body["input_images"].is_array() ? body["input_images"] : Json::array();
    if (provider == "ollama" && !images.empty()) {
        throw http::BadRequest("Ollama 暂不支持图片输入，请换一个模型试试");
    }
    auto model = agents_._create_text_model(text_model);
    if (body.contains("temperature") && body["temperature"].is_number()) {
        model->set_temperature(body["temperature"].get<double>());
    }
    const std::string prompt = _text_field(body, "prompt");
    Json user_content;
    if (provider == "ollama") {
        user_content = prompt;
    } else {
        user_content = Json::array({{{"type", "text"}, {"text", prompt}}});
        for (const auto& ref : images) {
            const std::string r = ref.is_string() ? ref.get<std::string>() : std::string();
            user_content.push_back({{"type", "image_url"}, {"image_url", {{"url", co_await image_data_url(r)}}}});
        }
    }
    Json messages = Json::array();
    if (const std::string system = _text_field(body, "system_prompt"); !system.empty()) {
        messages.push_back({{"role", "system"}, {"content", system}});
    }
    messages.push_back({{"role", "user"}, {"content", std::move(user_content)}});

    Json content;
    std::exception_ptr failure;
    try {
        content = co_await model->invoke(messages);
    } catch (...) {
        if (loop::is_cancellation(std::current_exception())) {
            throw;
        }
        failure = std::current_exception();
    }
    if (failure) {
        const std::string chain = mask_secrets(failure_chain(failure), config_.configured_api_keys());
        bool transport = false;
        try {
            std::rethrow_exception(failure);
        } catch (const agents::ModelConnectionError&) {
            transport = true;
        } catch (const agents::ModelTimeoutError&) {
            transport = true;
        } catch (const http_client::TransferError&) {
            transport = true;
        } catch (...) {
        }
        if (transport) {
            throw http::HttpError(502, "LLM request failed: " + chain);
        }
        throw http::HttpError(500, "LLM call failed: " + chain);
    }
    co_return Json{
        {"success", true}, {"provider", provider}, {"model", _text_field(text_model, "model")}, {"content", content_text(content)}};
}

}  // namespace vellorin::services
