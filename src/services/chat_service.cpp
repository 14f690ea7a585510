#include "services/chat_service.h"

#include "common.h"
#include "platform/http/errors.h"
#include "platform/log/log.h"
#include "platform/loop/loop.h"
#include "platform/text/text.h"
#include "services/chat_context_service.h"
#include "services/chat_message_normalization_service.h"
#include "services/chat_run_service.h"
#include "services/config_service.h"
#include "services/db_service.h"
#include "services/image_context_service.h"
#include "services/provider_errors.h"
#include "services/session_title.h"
#include "services/stream_service.h"
#include "services/websocket_service.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace vellorin::services {

namespace {

using Json = nlohmann::ordered_json;

int _whole_number_env(const char* name, int fallback) {
    auto v = env_value(name);
    if (!v) {
        return fallback;
    }
    const auto t = text::trim(*v);
    int out = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    if (t.empty() || ec != std::errc() || p != t.data() + t.size()) {
        throw std::runtime_error(std::string(name) + " is not a whole number");
    }
    return out;
}

// A field of the body, or its default when absent or null; any other type is a failed request.
template <class T>
T _field(const Json& body, const char* key, T fallback) {
    const auto it = body.find(key);
    if (it == body.end() || it->is_null()) {
        return fallback;
    }
    try {
        return it->get<T>();
    } catch (const std::exception&) {
        throw std::runtime_error(std::string("chat request field ") + key + " has the wrong type");
    }
}

Json _part_types(const Json& content) {
    Json out = Json::array();
    if (content.is_string()) {
        if (!text::trim(content.get_ref<const std::string&>()).empty()) {
            out.push_back("text");
        }
    } else if (content.is_array()) {
        for (const auto& part : content) {
            if (!part.is_object()) {
                continue;
            }
            const auto t = part.find("type");
            if (t != part.end() && t->is_string()) {
                const auto trimmed = text::trim(t->get_ref<const std::string&>());
                if (!trimmed.empty()) {
                    out.push_back(std::string(trimmed));
                }
            }
        }
    }
    return out;
}

bool _has_image_ref_part(const Json& messages) {
    for (const auto& m : messages) {
        const auto c = m.find("content");
        if (c == m.end() || !c->is_array()) {
            continue;
        }
        for (const auto& part : *c) {
            if (part.is_object() && part.value("type", Json()) == "image_ref") {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

ChatSettings ChatSettings::from_env() {
    ChatSettings s;
    s.run_timeout_sec = _whole_number_env("CHAT_RUN_TIMEOUT_SEC", 1200);
    s.context_max_user_turns = _whole_number_env("CHAT_CONTEXT_MAX_USER_TURNS", 5);
    s.context_v2_enabled = env_flag("CHAT_CONTEXT_V2_ENABLED", true);
    return s;
}

ChatService::ChatService(ChatServiceDeps deps, ChatSettings settings) : d_(deps), settings_(settings) {}

Json ChatService::_build_request_debug(const Json& received, const Json& normalized) {
    int users = 0;
    int legacy = 0;
    std::set<std::string> reasons;
    const Json* last_user = nullptr;
    for (const auto& m : normalized) {
        if (m.value("role", Json()) == "user") {
            ++users;
            last_user = &m;
        }
        if (m.value(LEGACY_IMAGE_COMPAT_FLAG, Json()) == true) {
            ++legacy;
            const auto r = m.find(LEGACY_IMAGE_COMPAT_REASON);
            if (r != m.end() && r->is_string()) {
                const auto t = text::trim(r->get_ref<const std::string&>());
                if (!t.empty()) {
                    reasons.insert(std::string(t));
                }
            }
        }
    }
    Json types = last_user && last_user->contains("content") ? _part_types((*last_user)["content"]) : Json::array();
    const auto has = [&types](const char* t) { return std::find(types.begin(), types.end(), t) != types.end(); };
    return Json{{"message_count", received.size()},
                {"normalized_message_count", normalized.size()},
                {"user_message_count", users},
                {"legacy_compat_count", legacy},
                {"legacy_compat_reasons", Json(std::vector<std::string>(reasons.begin(), reasons.end()))},
                {"latest_user_content_types", types},
                {"latest_user_has_image_url", has("image_url")},
                {"latest_user_has_image_ref", has("image_ref")}};
}

boost::asio::awaitable<Json> ChatService::handle_chat(Json body) {
    if (!body.is_object()) {
        throw std::runtime_error("chat request body is not a JSON object");
    }
    const Json received = _field<Json>(body, "messages", Json::array());
    if (!received.is_array()) {
        throw std::runtime_error("chat request field messages is not a list");
    }
    for (const auto& m : received) {
        if (!m.is_object()) {
            throw std::runtime_error("chat request message is not a JSON object");
        }
    }
    const std::string session_id = _field<std::string>(body, "session_id", "");
    const std::string canvas_id = _field<std::string>(body, "canvas_id", "");
    const Json raw_model = _field<Json>(body, "text_model", Json::object());
    const Json tool_list = _field<Json>(body, "tool_list", Json::array());
    std::optional<std::string> system_prompt;
    if (body.contains("system_prompt") && !body["system_prompt"].is_null()) {
        system_prompt = _field<std::string>(body, "system_prompt", "");
    }
    const Json normalized = normalize_chat_messages(received);

    if (!session_id.empty() && (d_.streams.is_busy(session_id) || in_intake_.contains(session_id))) {
        throw http::HttpError(
            409, Json{{"error_code", "session_busy"}, {"message", "当前会话仍有请求在处理中，请等待完成后重试，或新建聊天再试。"}});
    }
    const Json text_model = d_.config.require_text_model_config(raw_model);

    Json debug = _build_request_debug(received, normalized);
    d_.runs.accept_run(session_id, debug);
    if (!session_id.empty()) {
        in_intake_.insert(session_id);
    }
    struct IntakeMark {
        std::set<std::string, std::less<>>& set;
        std::string id;
        ~IntakeMark() { set.erase(id); }
    } mark{in_intake_, session_id};

    std::exception_ptr failure;
    try {
        if (debug["legacy_compat_count"].get<int>() > 0) {
            Json line = {{"session_id", session_id}, {"canvas_id", canvas_id}};
            line.update(debug);
            log::info("chat_legacy_compat_debug " + line.dump(-1, ' ', false, Json::error_handler_t::replace));
        }
        if (normalized.size() == 1) {
            std::string title = _extract_session_title_from_message(normalized[0]);
            co_await d_.db.create_chat_session(session_id, _field<std::string>(text_model, "model", ""),
                                               _field<std::string>(text_model, "provider", ""), canvas_id,
                                               title.empty() ? std::string("New Chat") : title);
        }
        if (!normalized.empty()) {
            const Json& last = normalized.back();
            const auto role = last.find("role");
            co_await d_.db.create_message(session_id, role != last.end() && role->is_string() ? role->get<std::string>() : "user",
                                          StreamProcessor::message_row_text(last));
        }
        Json runtime = co_await _runtime_messages(session_id, received, normalized);

        AgentRunRequest request{.messages = std::move(runtime),
                                .canvas_id = canvas_id,
                                .session_id = session_id,
                                .text_model = text_model,
                                .tool_list = tool_list,
                                .system_prompt = system_prompt};
        auto ex = co_await boost::asio::this_coro::executor;
        d_.streams.add_stream_task(session_id, loop::spawn_task(ex, _run_chat_stream_task(std::move(request)), "chat " + session_id));
    } catch (...) {
        if (loop::is_cancellation(std::current_exception())) {
            throw;
        }
        failure = std::current_exception();
    }
    if (failure) {
        auto [code, message] = classify_chat_runtime_error(failure);
        const std::string text = loop::failure_text(failure);
        d_.runs.mark_failed(session_id, code, text.empty() ? message : text);
        std::rethrow_exception(failure);
    }
    co_return Json{{"status", "accepted"}, {"session_id", session_id}};
}

boost::asio::awaitable<Json> ChatService::_runtime_messages(const std::string& session_id, const Json& received, const Json& normalized) {
    const bool v2 = settings_.context_v2_enabled;
    if (!v2 && !_has_image_ref_part(normalized)) {
        co_return received;
    }
    int limit = settings_.context_max_user_turns;
    SummaryLookup lookup;
    if (v2) {
        lookup = [this](std::string file_id) { return d_.image_context.get_cached_summary(std::move(file_id)); };
    } else {
        limit = 0;
        for (const auto& m : normalized) {
            limit += m.value("role", Json()) == "user" ? 1 : 0;
        }
        limit = std::max(limit, 1);
    }
    FileLoader loader = [this](std::string file_id) { return load_file_as_data_url(d_.settings, d_.pool, std::move(file_id)); };
    std::string error;
    try {
        ModelContext ctx = co_await build_model_context(normalized, limit, lookup, loader);
        d_.runs.merge_request_debug(session_id, Json{{"context_debug", ctx.debug}});
        log::info(std::string(v2 ? "chat_context_v2_debug " : "chat_context_legacy_adapter_debug ") + ctx.debug.dump());
        co_return std::move(ctx.messages);
    } catch (...) {
        if (loop::is_cancellation(std::current_exception())) {
            throw;
        }
        error = loop::failure_text(std::current_exception());
    }
    d_.runs.merge_request_debug(session_id, Json{{"context_debug_error", error}});
    log::error("chat_context_v2_fallback " + error);
    co_return received;
}

boost::asio::awaitable<void> ChatService::_emit_runtime_error(const std::string& session_id, const std::string& raw,
                                                              const std::string& code) {
    const std::string text = raw.empty() ? provider_error_message(code) : raw;
    co_await d_.websocket.send_to_websocket(session_id, Json{{"type", "error"}, {"error", text}, {"error_code", code}});
}

boost::asio::awaitable<void> ChatService::_run_chat_stream_task(AgentRunRequest request) {
    const std::string session_id = request.session_id;
    d_.runs.mark_started(session_id);
    EventSender tracked = [this](std::string sid, Json event) -> boost::asio::awaitable<void> {
        const auto type = event.find("type");
        d_.runs.mark_event(sid,
                           type != event.end() && type->is_string() ? std::optional<std::string>(type->get<std::string>()) : std::nullopt);
        co_await d_.websocket.send_to_websocket(std::move(sid), std::move(event));
    };

    std::optional<std::pair<std::string, std::string>> error;  // code, text for the error event
    try {
        const bool finished = co_await loop::run_with_timeout(d_.agents.run_agent_team(std::move(request), tracked),
                                                              std::chrono::seconds(settings_.run_timeout_sec));
        if (finished) {
            d_.runs.mark_completed(session_id);
        } else {
            const std::string message = "Chat run timed out after " + std::to_string(settings_.run_timeout_sec) + "s.";
            d_.runs.mark_failed(session_id, "runtime_timeout", message);
            error = {"runtime_timeout", message};
        }
    } catch (const ChatRuntimeError& e) {
        d_.runs.mark_failed(session_id, e.error_code, e.raw_error);
        error = {e.error_code, e.raw_error};
    } catch (...) {
        const auto failure = std::current_exception();
        if (loop::is_cancellation(failure)) {
            d_.runs.mark_cancelled(session_id);
            log::info("🛑Session " + session_id + " cancelled during stream");
        } else {
            auto [code, message] = classify_chat_runtime_error(failure);
            const std::string text = loop::failure_text(failure);
            d_.runs.mark_failed(session_id, code, text);
            error = {code, text};
        }
    }
    // A cancelled task still owes the UI its "done".
    co_await loop::clear_cancellation();
    if (error) {
        co_await _emit_runtime_error(session_id, error->second, error->first);
    }
    d_.streams.remove_stream_task(session_id);
    co_await d_.websocket.send_to_websocket(session_id, Json{{"type", "done"}});
}

Json ChatService::cancel_chat(const std::string& session_id) const {
    return Json{{"status", d_.streams.cancel(session_id) ? "cancelled" : "not_found_or_done"}};
}

}  // namespace vellorin::services
