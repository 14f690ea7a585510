#pragma once
// One prompt, with an optional system prompt and images, to the chosen text model; the answer
// comes back in the HTTP response. No agents, no tools, no streaming, nothing stored.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <exception>
#include <string>

namespace vellorin::services {

class AgentService;
class ConfigService;
class SettingsService;

class LlmChatService {
public:
    LlmChatService(ConfigService& config, SettingsService& settings, boost::asio::thread_pool& pool, const AgentService& agents)
        : config_(config), settings_(settings), pool_(pool), agents_(agents) {}

    // `body` is validated already (text_model with provider, model and url; prompt, system_prompt,
    // input_images, temperature). Throws http::HttpError with the answers of the endpoint.
    boost::asio::awaitable<nlohmann::ordered_json> simple_llm_chat(nlohmann::ordered_json body);

    // "{kind}: {message}" for the failure and up to three of its causes, joined by " | ".
    static std::string failure_chain(const std::exception_ptr& e);
    // A model answer's content as text: null is "", a list gives its non-blank text parts.
    static std::string content_text(const nlohmann::ordered_json& content);

private:
    boost::asio::awaitable<std::string> image_data_url(const std::string& ref);
    boost::asio::awaitable<std::string> local_data_url(const std::string& name);

    ConfigService& config_;
    SettingsService& settings_;
    boost::asio::thread_pool& pool_;
    const AgentService& agents_;
};

}  // namespace vellorin::services
