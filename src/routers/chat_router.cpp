#include "routers/chat_router.h"

#include "platform/http/router.h"
#include "routers/request_json.h"
#include "services/chat_run_service.h"
#include "services/chat_service.h"
#include "services/config_service.h"
#include "services/db_service.h"
#include "services/magic_service.h"
#include "services/stream_service.h"

#include <stdexcept>

namespace vellorin::routers {

namespace {

using http::Request;
using http::Response;
using Json = nlohmann::ordered_json;

boost::asio::awaitable<Response> chat(services::ChatService& chat, Request& req) {
    co_return Response::json(co_await chat.handle_chat(parse_request_json(req.body)));
}

boost::asio::awaitable<Response> chat_status(services::ChatRunService& runs, Request& req) {
    const std::string& id = req.path_param("session_id");
    Json state = runs.get_run_state(id);
    co_return Response::json(state.is_null() ? Json{{"session_id", id}, {"status", "not_found"}} : state);
}

std::string _required_text(const Json& body, const char* key) {
    const auto it = body.find(key);
    if (it == body.end() || !it->is_string()) {
        throw std::runtime_error(std::string("request body lacks the text field ") + key);
    }
    return it->get<std::string>();
}

boost::asio::awaitable<Response> create_canvas(services::ChatService& chat, services::ConfigService& config, services::DatabaseService& db,
                                               Request& req) {
    Json body = parse_request_json(req.body);
    if (!body.is_object()) {
        throw std::runtime_error("request body is not a JSON object");
    }
    const std::string canvas_id = _required_text(body, "canvas_id");
    const std::string name = _required_text(body, "name");
    body["text_model"] = config.require_text_model_config(body.contains("text_model") ? body["text_model"] : Json());
    co_await chat.handle_chat(std::move(body));
    co_await db.create_canvas(canvas_id, name);
    co_return Response::json(Json{{"id", canvas_id}});
}

boost::asio::awaitable<Response> cancel_chat(services::ChatService& chat, Request& req) {
    co_return Response::json(chat.cancel_chat(req.path_param("session_id")));
}

boost::asio::awaitable<Response> magic(services::MagicService& magic, Request& req) {
    co_return Response::json(co_await magic.handle_magic(parse_request_json(req.body)));
}

boost::asio::awaitable<Response> cancel_magic(services::StreamService& streams, Request& req) {
    co_return Response::json(Json{{"status", streams.cancel(req.path_param("session_id")) ? "cancelled" : "not_found_or_done"}});
}

}  // namespace

void register_chat_routes(http::Router& router, services::ChatService& chat_service, services::ChatRunService& runs,
                          services::MagicService& magic_service, services::StreamService& streams) {
    router.post("/api/chat", [&chat_service](Request& r) { return chat(chat_service, r); });
    router.get("/api/chat_status/{session_id}", [&runs](Request& r) { return chat_status(runs, r); });
    router.post("/api/cancel/{session_id}", [&chat_service](Request& r) { return cancel_chat(chat_service, r); });
    router.post("/api/magic", [&magic_service](Request& r) { return magic(magic_service, r); });
    router.post("/api/magic/cancel/{session_id}", [&streams](Request& r) { return cancel_magic(streams, r); });
}

void register_canvas_create_route(http::Router& router, services::ChatService& chat, services::ConfigService& config,
                                  services::DatabaseService& db) {
    router.post("/api/canvas/create", [&chat, &config, &db](Request& r) { return create_canvas(chat, config, db, r); });
}

}  // namespace vellorin::routers
