#include "routers/settings.h"

#include "platform/http/errors.h"
#include "platform/http/router.h"
#include "platform/json/json_bounded.h"
#include "platform/json/json_depth.h"
#include "platform/log/log.h"
#include "platform/loop/loop.h"
#include "platform/text/text.h"
#include "routers/request_json.h"
#include "services/knowledge_service.h"
#include "services/settings_service.h"

namespace vellorin::routers {

using services::list_user_enabled_knowledge;
using services::SettingsService;

namespace {

using http::Request;
using http::Response;
using services::Json;

// The largest settings body accepted. settings.json is read again on every media lookup, so it
// must stay small; knowledge entries with long texts still fit many times over.
constexpr std::size_t MAX_SETTINGS_BODY_BYTES = 4 * 1024 * 1024;

void _check_settings_body_size(const Request& req) {
    if (req.body.size() > MAX_SETTINGS_BODY_BYTES) {
        throw http::HttpError(413, "Settings body is larger than " + std::to_string(MAX_SETTINGS_BODY_BYTES / (1024 * 1024)) + " MiB");
    }
}

struct Ctx {
    SettingsService& settings;
    boost::asio::thread_pool& pool;
};

boost::asio::awaitable<Response> settings_exists(Ctx c, Request& req) {
    const bool exists = co_await c.settings.exists_settings();
    co_return Response::json(Json{{"exists", exists}});
}

boost::asio::awaitable<Response> get_settings(Ctx c, Request& req) { co_return Response::json(co_await c.settings.get_settings()); }

boost::asio::awaitable<Response> update_settings(Ctx c, Request& req) {
    _check_settings_body_size(req);
    Json body = parse_request_json(req.body);
    co_return Response::json(co_await c.settings.update_settings(std::move(body)));
}

boost::asio::awaitable<Response> get_proxy_status(Ctx c, Request& req) {
    const services::ProxyStatus status = co_await c.settings.get_proxy_status();
    co_return Response::json(Json{{"enable", status.enable}, {"configured", status.configured}, {"message", status.message}});
}

boost::asio::awaitable<Response> get_proxy_settings(Ctx c, Request& req) {
    const std::string proxy = co_await c.settings.get_proxy_config();
    co_return Response::json(Json{{"proxy", proxy}});
}

boost::asio::awaitable<Response> update_proxy_settings(Ctx c, Request& req) {
    _check_settings_body_size(req);
    if (!json_depth::within(req.body)) {
        throw http::BadRequest(json_bounded::TooDeep().what());
    }
    const Json body = json_bounded::parse_or_discarded(req.body);
    if (body.is_discarded() || !body.is_object() || !body.contains("proxy")) {
        throw http::BadRequest("Invalid proxy configuration. Expected format: {'proxy': 'value'}");
    }
    const Json& proxy = body["proxy"];
    if (!proxy.is_string()) {
        throw http::BadRequest("Proxy value must be a string");
    }
    std::string value = proxy.get<std::string>();
    if (!services::is_proxy_setting(value)) {
        throw http::BadRequest("Invalid proxy value. Must be 'no_proxy', 'system', or a valid proxy URL");
    }
    co_return Response::json(co_await c.settings.update_proxy(std::move(value)));
}

boost::asio::awaitable<Response> get_enabled_knowledge(Ctx c, Request& req) {
    try {
        const Json data = co_await loop::run_blocking(c.pool, [&] { return list_user_enabled_knowledge(c.settings); });
        co_return Response::json(Json{{"success", true}, {"data", data}, {"count", data.size()}});
    } catch (const std::exception& e) {
        log::error(std::string("Error listing enabled knowledge: ") + e.what());
        co_return Response::json(Json{{"success", false}, {"error", e.what()}, {"data", Json::array()}});
    }
}

boost::asio::awaitable<Response> get_my_assets_dir_path(Ctx c, Request& req) {
    const std::string default_path = c.settings.files_dir().string();
    try {
        const services::AssetsDirState state = co_await c.settings.get_assets_dir_state();
        co_return Response::json(Json{{"success", true},
                                      {"path", state.path},
                                      {"is_default", state.is_default},
                                      {"default_path", default_path},
                                      {"message", "My Assets directory path retrieved successfully"}});
    } catch (const std::exception& e) {
        co_return Response::json(
            Json{{"success", false}, {"error", e.what()}, {"path", ""}, {"is_default", true}, {"default_path", default_path}});
    }
}

boost::asio::awaitable<Response> update_my_assets_dir_path(Ctx c, Request& req) {
    _check_settings_body_size(req);
    services::AssetsDirUpdate result;
    try {
        const Json body = parse_request_json(req.body);
        if (!body.is_object()) {
            throw std::runtime_error("request body is not a JSON object");
        }
        std::string path;
        if (const auto it = body.find("path"); it != body.end() && it->is_string()) {
            path = std::string(text::trim(it->get_ref<const std::string&>()));
        } else if (it != body.end() && !it->is_null()) {
            throw std::runtime_error("path must be a text");
        }
        result = co_await c.settings.update_assets_dir_path(std::move(path));
    } catch (const std::exception& e) {
        throw http::BadRequest(std::string("Failed to update My Assets directory: ") + e.what());
    }
    if (!result.stored) {
        throw http::HttpError(500, result.failure);
    }
    co_return Response::json(Json{{"success", true},
                                  {"path", result.state.path},
                                  {"is_default", result.state.is_default},
                                  {"default_path", c.settings.files_dir().string()},
                                  {"message", "My Assets directory path updated successfully"}});
}

}  // namespace

void register_settings_and_proxy_routes(http::Router& router, SettingsService& settings, boost::asio::thread_pool& pool) {
    const Ctx c{settings, pool};
    router.get("/api/settings/exists", [c](Request& r) { return settings_exists(c, r); });
    router.get("/api/settings", [c](Request& r) { return get_settings(c, r); });
    router.post("/api/settings", [c](Request& r) { return update_settings(c, r); });
    router.get("/api/settings/proxy/status", [c](Request& r) { return get_proxy_status(c, r); });
    router.get("/api/settings/proxy", [c](Request& r) { return get_proxy_settings(c, r); });
    router.post("/api/settings/proxy", [c](Request& r) { return update_proxy_settings(c, r); });
}

void register_knowledge_and_assets_dir_routes(http::Router& router, SettingsService& settings, boost::asio::thread_pool& pool) {
    const Ctx c{settings, pool};
    router.get("/api/settings/knowledge/enabled", [c](Request& r) { return get_enabled_knowledge(c, r); });
    router.get("/api/settings/my_assets_dir_path", [c](Request& r) { return get_my_assets_dir_path(c, r); });
    router.post("/api/settings/my_assets_dir_path", [c](Request& r) { return update_my_assets_dir_path(c, r); });
}

}  // namespace vellorin::routers
