#include "routers/test_hooks.h"

#include "platform/http/errors.h"
#include "platform/http/multipart.h"
#include "platform/http/router.h"
#include "utils/http_client.h"

#include <memory>

namespace vellorin::routers {

using http::Field;
using http::FieldType;
using http::Request;
using http::Response;

namespace {

boost::asio::awaitable<Response> _broadcast(std::shared_ptr<TestHooks> hooks, Request& req) {
    const auto& body = req.json;
    std::optional<std::string> canvas_id;
    if (body.contains("canvas_id") && body["canvas_id"].is_string()) {
        canvas_id = body["canvas_id"].get<std::string>();
    }
    if (!body["event"].contains("type")) {
        throw http::BadRequest("event needs a type");
    }
    co_await hooks->broadcast(body["session_id"].get<std::string>(), canvas_id, body["event"]);
    co_return Response::json({{"ok", true}});
}

// What arrived, part by part: the upload benchmark and the pipeline tests check sizes and where
// file parts were spooled, not the bytes.
boost::asio::awaitable<Response> _upload(Request& req) {
    nlohmann::ordered_json parts = nlohmann::ordered_json::array();
    for (const auto& p : req.form->parts) {
        nlohmann::ordered_json part{{"name", p.name}, {"size", p.size}, {"spooled", p.file != nullptr}};
        if (p.filename) {
            part["filename"] = *p.filename;
        }
        parts.push_back(std::move(part));
    }
    co_return Response::json({{"parts", std::move(parts)}});
}

boost::asio::awaitable<std::string> _test_fetch(nlohmann::ordered_json args) {
    auto client = HttpClient::create({.timeout = std::chrono::seconds(30)});
    auto response = co_await client.send(http_client::Request{.method = "GET", .url = args.value("url", std::string())});
    co_return "fetched " + std::to_string(response.status) + ": " + response.body;
}

}  // namespace

services::ToolInfo make_test_fetch_tool() {
    auto f = std::make_shared<services::ToolFunction>();
    f->name = "test_fetch";
    f->description = "Fetch a URL (test tool).";
    f->input_schema = {{"type", "object"}, {"properties", {{"url", {{"type", "string"}, {"title", "Url"}}}}}, {"required", {"url"}}};
    f->body = [](nlohmann::ordered_json args, nlohmann::ordered_json, std::string) { return _test_fetch(std::move(args)); };
    return services::ToolInfo{f, "system", std::string("Test fetch"), std::string("image")};
}

void register_test_hook_routes(http::Router& router, TestHooks hooks) {
    auto shared = std::make_shared<TestHooks>(std::move(hooks));
    router.post(
        "/api/__test/broadcast", [shared](Request& req) { return _broadcast(shared, req); },
        http::RouteOptions{.body = http::BodySchema{{
                               Field{"session_id", FieldType::string},
                               Field{"canvas_id", FieldType::string, false, true},
                               Field{"event", FieldType::object},
                           }}});
    // Large enough for the 200 MB benchmark upload; the upload endpoint proper keeps its own limits.
    constexpr std::size_t UPLOAD_BYTES = 1100ull * 1024 * 1024;
    router.post(
        "/api/__test/upload", _upload,
        http::RouteOptions{
            .multipart = true, .multipart_limits = http::MultipartLimits{.max_file_bytes = UPLOAD_BYTES}, .max_body_bytes = UPLOAD_BYTES});
    router.post("/api/__test/close_all", [shared](Request&) -> boost::asio::awaitable<Response> {
        shared->close_all();
        co_return Response::json({{"ok", true}});
    });
}

}  // namespace vellorin::routers
