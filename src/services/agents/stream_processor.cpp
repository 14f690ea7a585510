#include "services/agents/stream_processor.h"

#include "platform/log/log.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace vellorin::services {

namespace {

using Json = nlohmann::ordered_json;

}  // namespace

StreamProcessor::StreamProcessor(std::string session_id, MessageStore store, EventSender sender)
    : session_id_(std::move(session_id)), store_(std::move(store)), sender_(std::move(sender)) {}

std::string StreamProcessor::message_row_text(const Json& message) { return message.dump(-1, ' ', true, Json::error_handler_t::replace); }

boost::asio::awaitable<void> StreamProcessor::send(Json event) { co_await sender_(session_id_, std::move(event)); }

boost::asio::awaitable<void> StreamProcessor::process_stream(agents::AgentGroup& group, Json messages, Json run_config) {
    begin(messages.is_array() ? messages.size() : 0);
    co_await group.stream(std::move(messages), std::move(run_config),
                          [this](agents::StreamItem item) -> boost::asio::awaitable<void> { co_await handle_item(item); });
}

boost::asio::awaitable<void> StreamProcessor::handle_item(const agents::StreamItem& item) {
    switch (item.mode) {
        case agents::StreamItem::Mode::values: co_await handle_values(item.data); break;
        case agents::StreamItem::Mode::messages:
            // One bad piece must not end the run; a cancellation still does.
            try {
                co_await handle_piece(item.piece);
            } catch (const boost::system::system_error& e) {
                if (e.code() == boost::asio::error::operation_aborted) {
                    throw;
                }
                log::error(std::string("🟠error ") + e.what());
            } catch (const std::exception& e) {
                log::error(std::string("🟠error ") + e.what());
            }
            break;
        case agents::StreamItem::Mode::custom: break;
    }
}

boost::asio::awaitable<void> StreamProcessor::handle_values(const Json& state) {
    Json messages = Json::array();
    if (state.is_object()) {
        auto it = state.find("messages");
        if (it != state.end()) {
            if (it->is_array()) {
                messages = *it;
            } else if (it->is_object()) {
                messages.push_back(*it);
            }
        }
    }
    co_await send(Json{{"type", "all_messages"}, {"messages", messages}});
    for (long i = last_saved_message_index_ + 1; i < static_cast<long>(messages.size()); ++i) {
        const Json& m = messages[static_cast<std::size_t>(i)];
        std::string role = "user";
        if (m.is_object()) {
            auto r = m.find("role");
            if (r != m.end() && r->is_string()) {
                role = r->get<std::string>();
            }
        }
        co_await store_(session_id_, role, message_row_text(m));
        last_saved_message_index_ = i;
    }
}

boost::asio::awaitable<void> StreamProcessor::handle_piece(const agents::MessagePiece& piece) {
    if (piece.kind == agents::MessagePiece::Kind::tool_result) {
        co_await send(Json{{"type", "tool_call_result"}, {"id", piece.tool_call_id}, {"message", piece.message}});
        co_return;
    }
    if (!piece.content.empty()) {
        co_await send(Json{{"type", "delta"}, {"text", piece.content}});
    } else if (!piece.tool_calls.empty() && !piece.tool_calls.front().name.empty()) {
        co_await handle_tool_calls(piece.tool_calls);
    }
    co_await handle_chunks(piece.tool_call_chunks);
}

boost::asio::awaitable<void> StreamProcessor::handle_tool_calls(const std::vector<agents::ToolCall>& calls) {
    tool_calls_.clear();
    for (const auto& c : calls) {
        if (!c.name.empty()) {
            tool_calls_.push_back(c);
        }
    }
    for (const auto& c : tool_calls_) {
        if (TOOLS_REQUIRING_CONFIRMATION.contains(c.name)) {
            log::info("🔄 Tool " + c.name + " requires confirmation, skipping StreamProcessor event");
            continue;
        }
        co_await send(Json{{"type", "tool_call"}, {"id", c.id}, {"name", c.name}, {"arguments", "{}"}});
    }
}

boost::asio::awaitable<void> StreamProcessor::handle_chunks(const std::vector<agents::ToolCallChunk>& chunks) {
    for (const auto& chunk : chunks) {
        if (chunk.id && !chunk.id->empty()) {
            last_streaming_tool_call_id_ = *chunk.id;
        } else if (last_streaming_tool_call_id_) {
            co_await send(Json{{"type", "tool_call_arguments"}, {"id", *last_streaming_tool_call_id_}, {"text", chunk.args}});
        } else {
            log::info("🟠no last_streaming_tool_call_id " + Json{{"args", chunk.args}, {"index", chunk.index}}.dump());
        }
    }
}

}  // namespace vellorin::services
