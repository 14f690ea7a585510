#pragma once
// The direct calls made to language-model services: OpenAI-compatible endpoints (every provider
// except `ollama`) and Ollama. Each call returns whatever the service answered, any status; the
// callers judge it. Transport failures throw http_client::TransferError; the time-outs, redirect
// and trust rules are those of the client passed in.

#include "platform/http_client/client.h"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace vellorin::services {

// The configured base URL as the calls use it: trailing slashes removed.
std::string strip_trailing_slashes(std::string_view url);

// Content-Type JSON, plus a bearer token when the key is not blank.
std::vector<http_client::Header> openai_headers(std::string_view api_key);

class ModelService {
public:
    explicit ModelService(http_client::Client& client) : client_(client) {}

    // GET base/models.
    boost::asio::awaitable<http_client::Response> list_models(std::string base_url, std::string api_key);
    // POST base/chat/completions: one "ping" from the user, one token, temperature 0.
    boost::asio::awaitable<http_client::Response> test_chat_completion(std::string base_url, std::string api_key, std::string model);
    // GET base/api/tags.
    boost::asio::awaitable<http_client::Response> ollama_tags(std::string base_url);
    // POST base/api/generate: prompt "ping", not streamed, one token.
    boost::asio::awaitable<http_client::Response> ollama_generate(std::string base_url, std::string model);

private:
    http_client::Client& client_;
};

}  // namespace vellorin::services
