#include "fakes/fake_model_server.h"

namespace vellorin::fakes {

using Json = nlohmann::ordered_json;

FakeModelServer::FakeModelServer(Flavor flavor, std::vector<std::string> models)
    : flavor_(flavor), models_(std::move(models)), server_([this](const FakeRequest& r) { return answer(r); }) {}

std::string FakeModelServer::base_url() const { return flavor_ == Flavor::openai ? server_.base_url() + "/v1" : server_.base_url(); }

std::vector<FakeRequest> FakeModelServer::requests_to(const std::string& path) const {
    std::vector<FakeRequest> out;
    for (auto& r : server_.requests()) {
        if (r.path == path) {
            out.push_back(r);
        }
    }
    return out;
}

void FakeModelServer::on(const std::string& method, const std::string& path, FakeReply reply) {
    std::lock_guard lock(mu_);
    overrides_[method + " " + path] = std::move(reply);
}

void FakeModelServer::set_models(std::vector<std::string> models) {
    std::lock_guard lock(mu_);
    models_ = std::move(models);
}

FakeReply FakeModelServer::openai_models(const std::vector<std::string>& ids) {
    Json data = Json::array();
    for (const auto& id : ids) {
        data.push_back({{"id", id}, {"object", "model"}, {"created", 1700000000}, {"owned_by", "fake"}});
    }
    return FakeReply::json(200, {{"object", "list"}, {"data", data}});
}

FakeReply FakeModelServer::openai_completion(const std::string& model, const std::string& text) {
    return FakeReply::json(
        200, {{"id", "chatcmpl-fake"},
              {"object", "chat.completion"},
              {"created", 1700000000},
              {"model", model},
              {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", text}}}, {"finish_reason", "length"}}}},
              {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", 2}}}});
}

FakeReply FakeModelServer::openai_stream(const std::string& model, const std::vector<std::string>& pieces, Millis gap) {
    std::vector<Json> events;
    for (const auto& p : pieces) {
        events.push_back({{"id", "chatcmpl-fake"},
                          {"object", "chat.completion.chunk"},
                          {"created", 1700000000},
                          {"model", model},
                          {"choices", {{{"index", 0}, {"delta", {{"content", p}}}, {"finish_reason", nullptr}}}}});
    }
    return FakeReply::sse(events, gap);
}

FakeReply FakeModelServer::ollama_tags(const std::vector<std::string>& names) {
    Json models = Json::array();
    for (const auto& n : names) {
        models.push_back({{"name", n}, {"model", n}, {"size", 1000}, {"details", {{"family", "fake"}}}});
    }
    return FakeReply::json(200, {{"models", models}});
}

FakeReply FakeModelServer::ollama_generate(const std::string& model, const std::string& text) {
    return FakeReply::json(200, {{"model", model}, {"created_at", "2024-01-01T00:00:00Z"}, {"response", text}, {"done", true}});
}

Json FakeModelServer::openai_chunk(const std::string& model, const Json& delta, const Json& finish_reason) {
    return {{"id", "chatcmpl-fake"},
            {"object", "chat.completion.chunk"},
            {"created", 1700000000},
            {"model", model},
            {"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", finish_reason}}}}};
}

FakeReply FakeModelServer::openai_tool_stream(const std::string& model, const std::vector<std::string>& text_pieces,
                                              const std::vector<ScriptedCall>& calls, Millis gap) {
    std::vector<Json> events;
    events.push_back(openai_chunk(model, {{"role", "assistant"}, {"content", ""}}));
    for (const auto& p : text_pieces) {
        events.push_back(openai_chunk(model, {{"content", p}}));
    }
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const auto& c = calls[i];
        events.push_back(openai_chunk(
            model,
            {{"tool_calls", {{{"index", i}, {"id", c.id}, {"type", "function"}, {"function", {{"name", c.name}, {"arguments", ""}}}}}}}));
        for (const auto& a : c.argument_pieces) {
            events.push_back(openai_chunk(model, {{"tool_calls", {{{"index", i}, {"function", {{"arguments", a}}}}}}}));
        }
    }
    events.push_back(openai_chunk(model, Json::object(), calls.empty() ? "stop" : "tool_calls"));
    return FakeReply::sse(events, gap);
}

FakeReply FakeModelServer::ollama_chat_stream(const std::string& model, const std::vector<Json>& message_pieces, Millis gap) {
    FakeReply r;
    r.status = 200;
    r.headers.emplace_back("Content-Type", "application/x-ndjson");
    r.chunked = true;
    const auto line = [&](const Json& message, bool done) {
        Json l = {{"model", model}, {"created_at", "2024-01-01T00:00:00Z"}, {"message", message}, {"done", done}};
        if (done) {
            l["done_reason"] = "stop";
        }
        return l.dump() + "\n";
    };
    for (const auto& m : message_pieces) {
        Json message = {{"role", "assistant"}, {"content", m.value("content", "")}};
        if (m.contains("tool_calls")) {
            message["tool_calls"] = m["tool_calls"];
        }
        r.pieces.push_back({line(message, false), gap});
    }
    r.pieces.push_back({line({{"role", "assistant"}, {"content", ""}}, true), gap});
    return r;
}

FakeReply FakeModelServer::answer(const FakeRequest& r) {
    std::vector<std::string> models;
    {
        std::lock_guard lock(mu_);
        if (auto it = overrides_.find(r.method + " " + r.path); it != overrides_.end()) {
            return it->second;
        }
        models = models_;
    }
    if (flavor_ == Flavor::openai) {
        if (r.method == "GET" && r.path == "/v1/models") {
            return openai_models(models);
        }
        if (r.method == "POST" && r.path == "/v1/chat/completions") {
            const Json body = Json::parse(r.body, nullptr, false);
            const std::string model = body.is_object() ? body.value("model", "") : "";
            if (std::find(models.begin(), models.end(), model) == models.end()) {
                return FakeReply::json(404, {{"error",
                                              {{"message", "The model `" + model + "` does not exist"},
                                               {"type", "invalid_request_error"},
                                               {"code", "model_not_found"}}}});
            }
            if (body.value("stream", false)) {
                return openai_stream(model, {"p", "o", "ng"}, Millis(0));
            }
            return openai_completion(model, "pong");
        }
    } else {
        if (r.method == "GET" && r.path == "/api/tags") {
            return ollama_tags(models);
        }
        if (r.method == "POST" && r.path == "/api/generate") {
            const Json body = Json::parse(r.body, nullptr, false);
            const std::string model = body.is_object() ? body.value("model", "") : "";
            if (std::find(models.begin(), models.end(), model) == models.end()) {
                return FakeReply::json(404, {{"error", "model '" + model + "' not found"}});
            }
            return ollama_generate(model, "pong");
        }
        if (r.method == "POST" && r.path == "/api/chat") {
            const Json body = Json::parse(r.body, nullptr, false);
            const std::string model = body.is_object() ? body.value("model", "") : "";
            if (std::find(models.begin(), models.end(), model) == models.end()) {
                return FakeReply::json(404, {{"error", "model '" + model + "' not found"}});
            }
            // Ollama streams unless told not to.
            if (body.value("stream", true)) {
                return ollama_chat_stream(model, {{{"content", "p"}}, {{"content", "o"}}, {{"content", "ng"}}});
            }
            return FakeReply::json(200, {{"model", model},
                                         {"created_at", "2024-01-01T00:00:00Z"},
                                         {"message", {{"role", "assistant"}, {"content", "pong"}}},
                                         {"done", true}});
        }
    }
    return FakeReply::text(404, "404 page not found");
}

}  // namespace vellorin::fakes
