#include "routers/config_router.h"

#include "services/config_save_validation.h"
#include "services/model_service.h"
#include "services/provider_errors.h"

namespace vellorin::routers {

namespace {

using Json = nlohmann::ordered_json;
using services::ProbeTimeouts;

// Absent or null fields count as empty.
std::string _field(const Json& body, const char* key) {
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Texts of providers and transfers may echo a key: any configured one, and those of the request
// (the body's own `api_key`, or those of the posted sections).
std::vector<std::string> _keys_to_mask(const services::ConfigService& config, const Json& body) {
    auto keys = config.configured_api_keys();
    keys.push_back(_field(body, "api_key"));
    for (const auto& [name, section] : body.items()) {
        if (section.is_object()) {
            keys.push_back(_field(section, "api_key"));
        }
    }
    return keys;
}

Json _masked(Json answer, const std::vector<std::string>& keys) {
    if (auto it = answer.find("message"); it != answer.end() && it->is_string()) {
        *it = services::mask_secrets(it->get_ref<const std::string&>(), keys);
    }
    return answer;
}

boost::asio::awaitable<http::Response> _save(services::ConfigService* config, services::ToolService* tools, ProbeTimeouts timeouts,
                                             Json posted) {
    // Before any model is tested: a configuration that would not load back is refused as it is.
    config->check_storable(posted);
    const auto keys = _keys_to_mask(*config, posted);
    auto refusal = co_await services::validate_config_before_save(posted, config->get_config(), timeouts);
    if (refusal) {
        co_return http::Response::json(_masked(std::move(*refusal), keys));
    }
    const Json result = co_await config->update_config(std::move(posted));
    // Rebuilt even when the store failed, so the registry matches what is in memory.
    co_await tools->initialize();
    co_return http::Response::json(_masked(result, keys));
}

boost::asio::awaitable<http::Response> _test(const services::ConfigService* config, ProbeTimeouts timeouts, Json body) {
    Json models = body.contains("models") && body["models"].is_object() ? body["models"] : Json::object();
    auto result = co_await services::probe_provider_config(_field(body, "provider"), services::strip_trailing_slashes(_field(body, "url")),
                                                           _field(body, "api_key"), std::move(models), timeouts);
    co_return http::Response::json(_masked(result.to_json(), _keys_to_mask(*config, body)));
}

boost::asio::awaitable<http::Response> _test_model(const services::ConfigService* config, ProbeTimeouts timeouts, Json body) {
    std::string type = _field(body, "model_type");
    if (!body.contains("model_type")) {
        type = "text";
    }
    auto result =
        co_await services::validate_provider_model(_field(body, "provider"), services::strip_trailing_slashes(_field(body, "url")),
                                                   _field(body, "api_key"), _field(body, "model_name"), std::move(type), timeouts);
    co_return http::Response::json(_masked(result.to_json(), _keys_to_mask(*config, body)));
}

boost::asio::awaitable<http::Response> _ready(http::Response r) { co_return r; }

// A JSON object body whose listed fields may be absent or null.
http::RouteOptions _body(std::initializer_list<const char*> text_fields, bool with_models) {
    http::BodySchema s;
    for (const char* f : text_fields) {
        s.fields.push_back({f, http::FieldType::string, false, true});
    }
    if (with_models) {
        s.fields.push_back({"models", http::FieldType::object, false, true});
    }
    http::RouteOptions o;
    o.body = std::move(s);
    return o;
}

}  // namespace

void register_config_routes(http::Router& router, services::ConfigService& config, services::ToolService& tools, ProbeTimeouts timeouts) {
    // Plain lambdas handing over to named coroutines that take their arguments by value.
    router.get("/api/config/exists", [&config](http::Request&) {
        return _ready(http::Response::json({{"exists", config.exists_config()}}));
    });
    router.get("/api/config", [&config](http::Request&) { return _ready(http::Response::json(config.get_config())); });
    router.post(
        "/api/config", [&config, &tools, timeouts](http::Request& req) { return _save(&config, &tools, timeouts, req.json); },
        _body({}, false));
    router.post(
        "/api/config/test", [&config, timeouts](http::Request& req) { return _test(&config, timeouts, req.json); },
        _body({"provider", "url", "api_key"}, true));
    router.post(
        "/api/config/test-model", [&config, timeouts](http::Request& req) { return _test_model(&config, timeouts, req.json); },
        _body({"provider", "url", "api_key", "model_name", "model_type"}, false));
}

}  // namespace vellorin::routers
