#include "services/magic_service.h"

#include "platform/log/log.h"
#include "platform/loop/loop.h"
#include "platform/text/text.h"
#include "services/agents/stream_processor.h"
#include "services/db_service.h"
#include "services/stream_service.h"
#include "services/websocket_service.h"

#include <boost/asio/deferred.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/experimental/channel.hpp>

#include <stdexcept>

namespace vellorin::services {

namespace {

using Json = nlohmann::ordered_json;

std::string _text(const Json& body, const char* key) {
    const auto it = body.find(key);
    if (it == body.end() || it->is_null()) {
        return {};
    }
    if (!it->is_string()) {
        throw std::runtime_error(std::string("magic request field ") + key + " is not text");
    }
    return it->get<std::string>();
}

boost::asio::awaitable<void> _send_notice(DatabaseService& db, WebsocketService& ws, std::string session_id, Json messages) {
    const Json notice = MagicService::notice_message();
    co_await db.create_message(session_id, "assistant", StreamProcessor::message_row_text(notice));
    messages.push_back(notice);
    co_await ws.send_to_websocket(session_id, Json{{"type", "all_messages"}, {"messages", std::move(messages)}});
}

// The task ends the request's work itself, so the registry entry goes and "done" is sent even when
// the client that asked has gone away meanwhile.
boost::asio::awaitable<void> _magic_task(DatabaseService& db, StreamService& streams, WebsocketService& ws, std::string session_id,
                                         Json messages) {
    std::exception_ptr failure;
    try {
        co_await _send_notice(db, ws, session_id, std::move(messages));
    } catch (...) {
        failure = std::current_exception();
    }
    if (loop::is_cancellation(failure)) {
        log::info("🛑Magic generation session " + session_id + " cancelled");
        failure = nullptr;
        co_await loop::clear_cancellation();
    }
    streams.remove_stream_task(session_id);
    co_await ws.send_to_websocket(session_id, Json{{"type", "done"}});
    if (failure) {
        std::rethrow_exception(failure);
    }
}

}  // namespace

Json MagicService::notice_message() {
    return Json{
        {"role", "assistant"},
        {"content", Json::array({{{"type", "text"},
                                  {"text", "Magic 功能已从该 fork 中移除（原本依赖云端服务）。请改用普通对话 + 选用图像工具生成。"}}})}};
}

boost::asio::awaitable<Json> MagicService::handle_magic(Json body) {
    if (!body.is_object()) {
        throw std::runtime_error("magic request body is not a JSON object");
    }
    Json messages = body.contains("messages") && !body["messages"].is_null() ? body["messages"] : Json::array();
    if (!messages.is_array()) {
        throw std::runtime_error("magic request field messages is not a list");
    }
    const std::string session_id = _text(body, "session_id");
    const std::string canvas_id = _text(body, "canvas_id");

    if (messages.size() == 1) {
        const Json& first = messages[0];
        std::string title;
        if (first.is_object() && first.contains("content") && first["content"].is_string()) {
            title = std::string(text::utf8_prefix(first["content"].get_ref<const std::string&>(), 200));
        }
        co_await db_.create_chat_session(session_id, std::string("magic"), std::string("local"), canvas_id, title);
    }
    if (!messages.empty()) {
        const Json& last = messages.back();
        std::string role = "user";
        if (last.is_object() && last.contains("role") && last["role"].is_string()) {
            role = last["role"].get<std::string>();
        }
        co_await db_.create_message(session_id, role, StreamProcessor::message_row_text(last));
    }

    // Registered like a chat run, so /api/magic/cancel can stop it; the request waits for it
    // through a one-slot channel that its completion fills.
    auto ex = co_await boost::asio::this_coro::executor;
    auto finished = std::make_shared<boost::asio::experimental::channel<void(boost::system::error_code, std::exception_ptr)>>(ex, 1);
    streams_.add_stream_task(
        session_id, loop::spawn_task(ex, _magic_task(db_, streams_, websocket_, session_id, std::move(messages)), "magic " + session_id,
                                     [finished](std::exception_ptr e) { finished->try_send(boost::system::error_code(), e); }));
    const std::exception_ptr outcome = co_await finished->async_receive(boost::asio::use_awaitable);
    if (outcome) {
        std::rethrow_exception(outcome);
    }
    co_return Json{{"status", "done"}};
}

}  // namespace vellorin::services
