#include "services/model_service.h"

#include "platform/text/text.h"

#include <nlohmann/json.hpp>

namespace vellorin::services {

namespace {

http_client::Request _request(std::string method, std::string url, std::vector<http_client::Header> headers, std::string body = {}) {
    http_client::Request r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.headers = std::move(headers);
    r.body = std::move(body);
    return r;
}

}  // namespace

std::string strip_trailing_slashes(std::string_view url) {
    while (!url.empty() && url.back() == '/') {
        url.remove_suffix(1);
    }
    return std::string(url);
}

std::vector<http_client::Header> openai_headers(std::string_view api_key) {
    std::vector<http_client::Header> h{{"Content-Type", "application/json"}};
    if (auto key = text::trim(api_key); !key.empty()) {
        h.push_back({"Authorization", "Bearer " + std::string(key)});
    }
    return h;
}

boost::asio::awaitable<http_client::Response> ModelService::list_models(std::string base_url, std::string api_key) {
    auto req = _request("GET", strip_trailing_slashes(base_url) + "/models", openai_headers(api_key));
    co_return co_await client_.send(std::move(req));
}

boost::asio::awaitable<http_client::Response> ModelService::test_chat_completion(std::string base_url, std::string api_key,
                                                                                 std::string model) {
    const nlohmann::ordered_json body = {
        {"model", model}, {"messages", {{{"role", "user"}, {"content", "ping"}}}}, {"max_tokens", 1}, {"temperature", 0}};
    auto req = _request("POST", strip_trailing_slashes(base_url) + "/chat/completions", openai_headers(api_key), body.dump());
    co_return co_await client_.send(std::move(req));
}

boost::asio::awaitable<http_client::Response> ModelService::ollama_tags(std::string base_url) {
    auto req = _request("GET", strip_trailing_slashes(base_url) + "/api/tags", {});
    co_return co_await client_.send(std::move(req));
}

boost::asio::awaitable<http_client::Response> ModelService::ollama_generate(std::string base_url, std::string model) {
    const nlohmann::ordered_json body = {{"model", model}, {"prompt", "ping"}, {"stream", false}, {"options", {{"num_predict", 1}}}};
    auto req = _request("POST", strip_trailing_slashes(base_url) + "/api/generate", {{"Content-Type", "application/json"}}, body.dump());
    co_return co_await client_.send(std::move(req));
}

}  // namespace vellorin::services
