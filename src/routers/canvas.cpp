#include "routers/canvas.h"

#include "platform/http/errors.h"
#include "platform/http/router.h"
#include "platform/json/json_bounded.h"
#include "platform/json/json_depth.h"
#include "platform/json/json_scan.h"
#include "platform/loop/loop.h"
#include "routers/request_json.h"
#include "services/db_service.h"

#include <stdexcept>

namespace vellorin::routers {

using services::DatabaseService;

namespace {

using http::Request;
using http::Response;
using services::Json;

// The canvas routes read their own bodies: a body that is not a JSON object, or a required
// member that is missing, is a server error (500), not a validation answer.
Json _body_object(const Request& req) {
    Json body = parse_request_json(req.body);
    if (!body.is_object()) {
        throw std::runtime_error("request body is not a JSON object");
    }
    return body;
}

std::string _required_text(const Json& body, const char* key) {
    const auto it = body.find(key);
    if (it == body.end() || !it->is_string()) {
        throw std::runtime_error(std::string("request body lacks the text field ") + key);
    }
    return it->get<std::string>();
}

std::optional<std::string> _optional_text(const Json& obj, const char* key) {
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) {
        return std::nullopt;
    }
    return it->is_string() ? it->get<std::string>() : it->dump();
}

bool _is_empty_value(const Json& v) {
    return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) || (v.is_array() && v.empty()) ||
           (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v == 0);
}

Response _id_answer(const std::string& id) { return Response::json(Json{{"id", id}}); }

boost::asio::awaitable<Response> create_canvas_empty(DatabaseService& db, Request& req) {
    const Json body = _body_object(req);
    const std::string canvas_id = _required_text(body, "canvas_id");
    const std::string name = _required_text(body, "name");
    co_await db.create_canvas(canvas_id, name);

    const auto session_id = body.find("session_id");
    if (session_id != body.end() && session_id->is_string() && !session_id->get_ref<const std::string&>().empty()) {
        const Json text_model = body.contains("text_model") ? body["text_model"] : Json();
        if (text_model.is_object() || _is_empty_value(text_model)) {
            const Json model = text_model.is_object() ? text_model : Json::object();
            co_await db.create_chat_session(session_id->get<std::string>(), _optional_text(model, "model"),
                                            _optional_text(model, "provider"), canvas_id, std::string("新建聊天"));
        }
    }
    co_return _id_answer(canvas_id);
}

struct Ctx {
    DatabaseService& db;
    boost::asio::thread_pool& pool;
};

// The document is handed back as stored, after a validating scan: parsing and re-serialising
// several MiB on every open costs far more than the scan, and what was stored is what the
// client saved. A stored text that is not JSON still fails the request.
http::Response _canvas_answer(const std::optional<DatabaseService::CanvasDocumentText>& canvas) {
    if (!canvas) {
        return Response::json(nullptr);
    }
    std::string_view document = canvas->data;
    if (document.empty()) {
        document = "{}";
    } else if (!json_scan::is_valid(document)) {
        throw std::runtime_error("stored canvas document is not valid JSON");
    }
    std::string body;
    const std::string name = http::dump_json(canvas->name);
    const std::string sessions = http::dump_json(canvas->sessions);
    body.reserve(document.size() + name.size() + sessions.size() + 32);
    body += "{\"data\":";
    body += document;
    body += ",\"name\":";
    body += name;
    body += ",\"sessions\":";
    body += sessions;
    body += '}';
    return Response::text(std::move(body), "application/json");
}

// Thumbnails make the listing large; it is serialised on the pool with the query.
boost::asio::awaitable<Response> list_canvases(Ctx c, Request& req) {
    std::string body = co_await loop::run_blocking(c.pool, [&] { return http::dump_json(c.db.list_canvases_sync()); });
    co_return Response::text(std::move(body), "application/json");
}

boost::asio::awaitable<Response> get_canvas(Ctx c, Request& req) {
    const std::string id = req.path_param("id");
    co_return co_await loop::run_blocking(c.pool, [&] { return _canvas_answer(c.db.get_canvas_document_text_sync(id)); });
}

bool _key_is(const json_scan::Member& m, std::string_view name) {
    if (m.key.find('\\') == std::string_view::npos) {
        return m.key.size() == name.size() + 2 && m.key.substr(1, name.size()) == name;
    }
    return Json::parse(m.key).get<std::string>() == name;
}

struct _SaveBody {
    std::string data;
    std::optional<std::string> thumbnail;
};

// The body's `data` is stored as the client wrote it (validated, not re-serialised). Every later
// reader parses it, so it is held to the nesting bound of all outside JSON.
_SaveBody _read_save_body(const std::string& body) {
    if (!json_depth::within(body)) {
        throw http::BadRequest(json_bounded::TooDeep().what());
    }
    const auto members = json_scan::object_members(body);
    if (!members) {
        throw std::runtime_error("request body is not a JSON object");
    }
    const json_scan::Member* data = nullptr;
    const json_scan::Member* thumb = nullptr;
    for (const auto& m : *members) {
        if (_key_is(m, "data")) {
            data = &m;
        } else if (_key_is(m, "thumbnail")) {
            thumb = &m;
        }
    }
    if (!data || !thumb) {
        throw std::runtime_error("save body needs data and thumbnail");
    }
    std::optional<std::string> thumbnail;
    if (thumb->value != "null") {
        const Json t = Json::parse(thumb->value);
        if (!t.is_string()) {
            throw std::runtime_error("thumbnail must be a text");
        }
        thumbnail = t.get<std::string>();
    }
    return {std::string(data->value), std::move(thumbnail)};
}

// A tab may still save a canvas that was deleted elsewhere; answering success would lose every
// later save without a trace.
boost::asio::awaitable<Response> save_canvas(Ctx c, Request& req) {
    const std::string id = req.path_param("id");
    _SaveBody body = co_await loop::run_blocking(c.pool, [&] { return _read_save_body(req.body); });
    if (!co_await c.db.save_canvas_data(id, std::move(body.data), std::move(body.thumbnail))) {
        throw http::NotFound("Canvas not found");
    }
    co_return _id_answer(id);
}

boost::asio::awaitable<Response> rename_canvas(DatabaseService& db, Request& req) {
    const std::string id = req.path_param("id");
    const Json body = _body_object(req);
    co_await db.rename_canvas(id, _required_text(body, "name"));
    co_return _id_answer(id);
}

boost::asio::awaitable<Response> delete_canvas(DatabaseService& db, Request& req) {
    const std::string id = req.path_param("id");
    co_await db.delete_canvas(id);
    co_return _id_answer(id);
}

}  // namespace

void register_canvas_list_route(http::Router& router, DatabaseService& db, boost::asio::thread_pool& pool) {
    // The fixed path comes before /api/canvas/{id}, so "list" is never taken for a canvas id.
    const Ctx c{db, pool};
    router.get("/api/canvas/list", [c](Request& r) { return list_canvases(c, r); });
}

void register_canvas_document_routes(http::Router& router, DatabaseService& db, boost::asio::thread_pool& pool) {
    const Ctx c{db, pool};
    router.post("/api/canvas/create_empty", [&db](Request& r) { return create_canvas_empty(db, r); });
    router.get("/api/canvas/{id}", [c](Request& r) { return get_canvas(c, r); });
    router.post("/api/canvas/{id}/save", [c](Request& r) { return save_canvas(c, r); });
    router.post("/api/canvas/{id}/rename", [&db](Request& r) { return rename_canvas(db, r); });
    router.del("/api/canvas/{id}/delete", [&db](Request& r) { return delete_canvas(db, r); });
}

void register_canvas_routes(http::Router& router, DatabaseService& db, boost::asio::thread_pool& pool) {
    register_canvas_list_route(router, db, pool);
    register_canvas_document_routes(router, db, pool);
}

}  // namespace vellorin::routers
