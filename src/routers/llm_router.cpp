#include "routers/llm_router.h"

#include "platform/http/errors.h"
#include "platform/http/router.h"
#include "services/llm_chat_service.h"

namespace vellorin::routers {

namespace {

using http::Field;
using http::FieldType;
using http::Request;
using http::Response;
using Json = nlohmann::ordered_json;

// The model's three fields are required texts; problems are reported in the declared-body form.
void _check_text_model(const Json& text_model) {
    Json problems = Json::array();
    for (const char* key : {"provider", "model", "url"}) {
        const auto it = text_model.find(key);
        if (it == text_model.end()) {
            problems.push_back(
                {{"type", "missing"}, {"loc", {"body", "text_model", key}}, {"msg", "Field required"}, {"input", text_model}});
        } else if (!it->is_string()) {
            problems.push_back(
                {{"type", "string_type"}, {"loc", {"body", "text_model", key}}, {"msg", "Input should be a valid string"}, {"input", *it}});
        }
    }
    if (!problems.empty()) {
        throw http::ValidationError(std::move(problems));
    }
}

boost::asio::awaitable<Response> simple_llm_chat(services::LlmChatService& llm, Request& req) {
    _check_text_model(req.json["text_model"]);
    for (const auto& image : req.json.value("input_images", Json::array())) {
        if (!image.is_string()) {
            throw http::ValidationError(Json::array({{{"type", "string_type"},
                                                      {"loc", {"body", "input_images"}},
                                                      {"msg", "Input should be a valid string"},
                                                      {"input", image}}}));
        }
    }
    co_return Response::json(co_await llm.simple_llm_chat(req.json));
}

}  // namespace

void register_llm_routes(http::Router& router, services::LlmChatService& llm) {
    router.post(
        "/api/llm/chat", [&llm](Request& r) { return simple_llm_chat(llm, r); },
        http::RouteOptions{.body = http::BodySchema{{
                               Field{"text_model", FieldType::object},
                               Field{"prompt", FieldType::string, false},
                               Field{"system_prompt", FieldType::string, false},
                               Field{"input_images", FieldType::array, false},
                               Field{"temperature", FieldType::number, false, true},
                           }}});
}

}  // namespace vellorin::routers
