#include "services/agents/agent_service.h"

#include "platform/agents/agent_group.h"
#include "platform/log/log.h"
#include "platform/loop/loop.h"
#include "platform/text/text.h"
#include "services/agents/agent_manager.h"
#include "services/config_service.h"
#include "services/provider_errors.h"
#include "services/tool_service.h"
#include "utils/http_client.h"

#include <algorithm>
#include <set>

namespace vellorin::services {

namespace {

using Json = nlohmann::ordered_json;

std::string _text_of(const Json& obj, const char* key) {
    const auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool _has_content(const Json& m) {
    const auto it = m.find("content");
    if (it == m.end() || it->is_null()) {
        return false;
    }
    if (it->is_string()) {
        return !it->get_ref<const std::string&>().empty();
    }
    // empty() is false for every scalar, so only containers are asked.
    return !(it->is_array() || it->is_object()) || !it->empty();
}

}  // namespace

std::pair<std::string, std::string> classify_chat_runtime_error(const std::exception_ptr& error) {
    auto c = classify_provider_exception(error);
    return {std::move(c.error_code), std::move(c.message)};
}

Json _fix_chat_history(const Json& messages) {
    if (!messages.is_array() || messages.empty()) {
        return messages;
    }
    std::set<std::string, std::less<>> answered;
    for (const auto& m : messages) {
        if (m.is_object() && m.value("role", Json()) == "tool") {
            auto id = _text_of(m, "tool_call_id");
            if (!id.empty()) {
                answered.insert(std::move(id));
            }
        }
    }
    Json out = Json::array();
    std::vector<std::string> removed;
    for (const auto& m : messages) {
        const auto calls = m.is_object() && m.value("role", Json()) == "assistant" ? m.find("tool_calls") : m.end();
        if (!m.is_object() || calls == m.end() || !calls->is_array() || calls->empty()) {
            out.push_back(m);
            continue;
        }
        Json kept = Json::array();
        for (const auto& call : *calls) {
            const std::string id = call.is_object() ? _text_of(call, "id") : std::string();
            if (!id.empty() && answered.contains(id)) {
                kept.push_back(call);
            } else if (!id.empty()) {
                removed.push_back(id);
            }
        }
        if (!kept.empty()) {
            Json copy = m;
            copy["tool_calls"] = std::move(kept);
            out.push_back(std::move(copy));
        } else if (_has_content(m)) {
            Json copy = m;
            copy.erase("tool_calls");
            out.push_back(std::move(copy));
        }
    }
    if (!removed.empty()) {
        std::string ids;
        for (const auto& id : removed) {
            ids += (ids.empty() ? "" : ", ") + id;
        }
        log::info("🔧 修复消息历史：移除了 " + std::to_string(removed.size()) + " 个不完整的工具调用: [" + ids + "]");
    }
    return out;
}

AgentService::AgentService(const ConfigService& config, const ToolService& tools, MessageStore store)
    : config_(config), tools_(tools), store_(std::move(store)) {}

std::unique_ptr<agents::ChatModel> AgentService::_create_text_model(const Json& text_model) const {
    const std::string provider = _text_of(text_model, "provider");
    const std::string model = _text_of(text_model, "model");
    const std::string url = _text_of(text_model, "url");
    if (provider == "ollama") {
        return agents::make_ollama_chat_model({.model = model, .base_url = url, .transport = HttpClient::primary_settings()});
    }
    std::string key;
    const auto& config = config_.get_config();
    const auto section = config.find(provider);
    if (section != config.end() && section->is_object()) {
        key = std::string(text::trim(_text_of(*section, "api_key")));
    }
    return agents::make_openai_chat_model({.model = model,
                                           .api_key = std::move(key),
                                           .base_url = url,
                                           .timeout = std::chrono::seconds(300),
                                           .temperature = 0.0,
                                           .transport = HttpClient::primary_settings()});
}

boost::asio::awaitable<void> AgentService::run_agent_team(AgentRunRequest request, EventSender sender) const {
    std::exception_ptr failure;
    try {
        Json messages = _fix_chat_history(request.messages);
        auto model = _create_text_model(request.text_model);
        AgentManager manager(tools_);
        auto team = manager.create_agents(*model, request.tool_list, request.system_prompt);
        std::vector<std::string> names;
        for (const auto& a : team) {
            names.push_back(a.name);
        }
        const std::string start = AgentManager::get_last_active_agent(messages, names).value_or(names.front());
        agents::AgentGroup group(std::move(team), start);
        const Json run_config = {
            {"configurable", {{"canvas_id", request.canvas_id}, {"session_id", request.session_id}, {"tool_list", request.tool_list}}}};
        StreamProcessor processor(request.session_id, store_, std::move(sender));
        co_await processor.process_stream(group, std::move(messages), run_config);
    } catch (...) {
        if (loop::is_cancellation(std::current_exception())) {
            throw;
        }
        failure = std::current_exception();
    }
    if (!failure) {
        co_return;
    }
    std::string raw = loop::failure_text(failure, "unknown failure");
    // The text reaches the UI and the log; a provider may echo the key it was sent.
    raw = mask_secrets(raw, config_.configured_api_keys());
    log::error("❌ Agent run failed for session " + request.session_id + ": " + raw);
    auto [code, message] = classify_chat_runtime_error(failure);
    throw ChatRuntimeError(code, message, raw);
}

}  // namespace vellorin::services
