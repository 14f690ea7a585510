#include "routers/comfyui_workflows.h"

#include "platform/http/errors.h"
#include "platform/http/router.h"
#include "services/comfyui_dependency_service.h"
#include "services/comfyui_proxy_service.h"
#include "services/config_service.h"
#include "services/db_service.h"
#include "services/seed_service.h"
#include "services/tool_service.h"

#include <boost/system/system_error.hpp>

#include <charconv>

namespace vellorin::routers {

namespace {

using http::Field;
using http::FieldType;
using http::Request;
using http::Response;
using services::DatabaseService;
using services::Json;

// Same fields for create and update; the first four must be there with their types.
http::BodySchema _workflow_body() {
    return http::BodySchema{{
        Field{"name", FieldType::string},
        Field{"api_json", FieldType::object},
        Field{"description", FieldType::string},
        Field{"inputs", FieldType::array},
        Field{"outputs", FieldType::string, false, true},
        Field{"ui_schema", FieldType::object, false, true},
        Field{"list_meta", FieldType::object, false, true},
    }};
}

std::int64_t _workflow_id(const Request& req) {
    const std::string& text = req.path_param("id");
    std::int64_t id = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data() + (!text.empty() && text[0] == '+'), end, id);
    if (text.empty() || ec != std::errc() || ptr != end) {
        throw http::ValidationError(Json::array({{{"type", "int_parsing"},
                                                  {"loc", {"path", "id"}},
                                                  {"msg", "Input should be a valid integer, unable to parse string as an integer"},
                                                  {"input", text}}}));
    }
    return id;
}

void _check_workflow_fields(const Json& body) {
    if (body["name"].get_ref<const std::string&>().empty()) {
        throw http::BadRequest("Name is required");
    }
    if (body["api_json"].empty()) {
        throw http::BadRequest("API JSON is required");
    }
    if (body["description"].get_ref<const std::string&>().empty()) {
        throw http::BadRequest("Description is required");
    }
    if (body["inputs"].empty()) {
        throw http::BadRequest("Inputs are required");
    }
}

// Stored as the endpoints have always written it: non-ASCII characters as \u escapes.
std::string _stored_text(const Json& value) { return value.dump(-1, ' ', true, Json::error_handler_t::replace); }

DatabaseService::WorkflowFields _fields_of(const Json& body, std::string name) {
    DatabaseService::WorkflowFields f;
    f.name = std::move(name);
    f.api_json = _stored_text(body["api_json"]);
    f.description = body["description"].get<std::string>();
    f.inputs = _stored_text(body["inputs"]);
    f.outputs = _stored_text(body.contains("outputs") ? body["outputs"] : Json(nullptr));
    for (auto [key, slot] : {std::pair{"ui_schema", &f.ui_schema}, std::pair{"list_meta", &f.list_meta}}) {
        if (body.contains(key) && !body[key].is_null()) {
            *slot = _stored_text(body[key]);
        }
    }
    return f;
}

Json _with_builtin_flag(services::SeedService& seeds, Json row) {
    const bool builtin = row["name"].is_string() && seeds.is_builtin(row["name"].get<std::string>());
    row["is_builtin"] = builtin;
    return row;
}

void _refuse_reserved_name(services::SeedService& seeds, const std::string& name) {
    if (seeds.is_builtin(name)) {
        throw http::Forbidden("Built-in workflow name is reserved");
    }
}

// Called inside a catch: the answers of the earlier steps go out as they are; anything else becomes
// the step's 400 with its text.
[[noreturn]] void _rethrow_as_bad_request(const std::string& prefix) {
    try {
        throw;
    } catch (const http::HttpError&) {
        throw;
    } catch (const boost::system::system_error&) {
        throw;  // a cancellation
    } catch (const std::exception& e) {
        throw http::BadRequest(prefix + e.what());
    }
}

boost::asio::awaitable<Response> create_workflow(ComfyuiRouteServices s, Request& req) {
    _check_workflow_fields(req.json);
    try {
        std::string name = services::normalize_workflow_name(req.json["name"]);
        _refuse_reserved_name(s.seeds, name);
        co_await s.db.create_comfy_workflow(_fields_of(req.json, std::move(name)));
        co_await s.tools.initialize();
    } catch (...) {
        _rethrow_as_bad_request("Failed to create workflow: ");
    }
    co_return Response::json(Json{{"success", true}});
}

boost::asio::awaitable<Response> update_workflow(ComfyuiRouteServices s, Request& req) {
    const std::int64_t id = _workflow_id(req);
    _check_workflow_fields(req.json);
    try {
        const Json row = co_await s.db.get_comfy_workflow_record(id);
        if (row.is_null()) {
            throw http::NotFound("Workflow not found");
        }
        if (row["name"].is_string() && s.seeds.is_builtin(row["name"].get<std::string>())) {
            throw http::Forbidden("Built-in workflow is read-only");
        }
        std::string name = services::normalize_workflow_name(req.json["name"]);
        _refuse_reserved_name(s.seeds, name);
        co_await s.db.update_comfy_workflow(id, _fields_of(req.json, std::move(name)));
        co_await s.tools.initialize();
    } catch (...) {
        _rethrow_as_bad_request("Failed to update workflow: ");
    }
    co_return Response::json(Json{{"success", true}});
}

boost::asio::awaitable<Response> list_workflows(ComfyuiRouteServices s, Request&) {
    Json rows = co_await s.db.list_comfy_workflows();
    Json out = Json::array();
    for (auto& row : rows) {
        out.push_back(_with_builtin_flag(s.seeds, std::move(row)));
    }
    co_return Response::json(out);
}

boost::asio::awaitable<Response> get_workflow(ComfyuiRouteServices s, Request& req) {
    const std::int64_t id = _workflow_id(req);
    Json row = co_await s.db.get_comfy_workflow_record(id);
    if (row.is_null()) {
        throw http::NotFound("Workflow not found");
    }
    co_return Response::json(_with_builtin_flag(s.seeds, std::move(row)));
}

boost::asio::awaitable<Response> list_maintained_comfyui_plugins(ComfyuiRouteServices s, Request&) {
    co_return Response::json(services::list_maintained_comfyui_plugins(s.dependencies.catalog()));
}

boost::asio::awaitable<Response> analyze_workflow_dependencies(ComfyuiRouteServices s, Request& req) {
    const Json mode = req.json.contains("mode") ? req.json["mode"] : Json("cache");
    co_return Response::json(co_await s.dependencies.analyze_workflow_dependencies(
        req.json["api_url"].get<std::string>(), req.json["api_json"], mode.is_string() ? mode.get<std::string>() : "cache"));
}

boost::asio::awaitable<Response> delete_workflow(ComfyuiRouteServices s, Request& req) {
    const std::int64_t id = _workflow_id(req);
    const Json row = co_await s.db.get_comfy_workflow_record(id);
    if (row.is_null()) {
        throw http::NotFound("Workflow not found");
    }
    if (row["name"].is_string() && s.seeds.is_builtin(row["name"].get<std::string>())) {
        throw http::Forbidden("Built-in workflow is read-only");
    }
    co_await s.db.delete_comfy_workflow(id);
    co_await s.tools.initialize();
    co_return Response::json(nullptr);
}

boost::asio::awaitable<Response> sync_builtin_workflows(ComfyuiRouteServices s, Request&) {
    s.seeds.clear_default_comfy_workflow_names_cache();
    Json result = co_await s.seeds.seed_default_comfy_workflows();
    // Read anew at the next use, so a file changed since the start counts from now on.
    s.seeds.clear_default_comfy_workflow_names_cache();
    co_await s.tools.initialize();
    co_return Response::json(result);
}

boost::asio::awaitable<Response> comfyui_proxy(ComfyuiRouteServices s, Request& req) { return s.proxy.comfyui_proxy(req.body); }

boost::asio::awaitable<Response> comfyui_proxy_upload(ComfyuiRouteServices s, Request& req) {
    co_return co_await s.proxy.comfyui_proxy_upload(*req.form);
}

std::string _local_start_url(const services::ConfigService& config) {
    const auto& c = config.get_config();
    const auto comfy = c.find("comfyui");
    if (comfy == c.end() || !comfy->is_object()) {
        return {};
    }
    const auto url = comfy->find("local_start_url");
    return url != comfy->end() && url->is_string() ? url->get<std::string>() : std::string();
}

boost::asio::awaitable<Response> enable_local_comfyui_unknown_node(ComfyuiRouteServices s, Request& req) {
    co_return Response::json(co_await s.proxy.enable_local_comfyui_unknown_node(req.body, _local_start_url(s.config)));
}

}  // namespace

void register_comfyui_settings_routes(http::Router& router, ComfyuiRouteServices s) {
    const std::string p = "/api/settings/comfyui";
    router.post(
        p + "/create_workflow", [s](Request& r) { return create_workflow(s, r); }, http::RouteOptions{.body = _workflow_body()});
    router.put(
        p + "/update_workflow/{id}", [s](Request& r) { return update_workflow(s, r); }, http::RouteOptions{.body = _workflow_body()});
    router.get(p + "/list_workflows", [s](Request& r) { return list_workflows(s, r); });
    router.get(p + "/workflow/{id}", [s](Request& r) { return get_workflow(s, r); });
    router.get(p + "/plugin_manager/maintained_plugins", [s](Request& r) { return list_maintained_comfyui_plugins(s, r); });
    router.post(
        p + "/workflow/analyze_dependencies", [s](Request& r) { return analyze_workflow_dependencies(s, r); },
        http::RouteOptions{.body = http::BodySchema{{
                               Field{"api_url", FieldType::string},
                               Field{"api_json", FieldType::object},
                               Field{"mode", FieldType::string, false},
                           }}});
    router.del(p + "/delete_workflow/{id}", [s](Request& r) { return delete_workflow(s, r); });
    router.post(p + "/sync_builtin_workflows", [s](Request& r) { return sync_builtin_workflows(s, r); });
    router.post(p + "/proxy", [s](Request& r) { return comfyui_proxy(s, r); });
    router.post(
        p + "/proxy/upload", [s](Request& r) { return comfyui_proxy_upload(s, r); }, http::RouteOptions{.multipart = true});
    router.post(p + "/local-node/enable", [s](Request& r) { return enable_local_comfyui_unknown_node(s, r); });
}

void register_comfyui_object_info_route(http::Router& router, services::ComfyuiProxyService& proxy) {
    router.post("/api/comfyui/object_info", [&proxy](Request& r) { return proxy.get_object_info(r.body); });
}

}  // namespace vellorin::routers
