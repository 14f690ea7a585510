#include "platform/agents/agent_group.h"

#include "platform/agents/stream_decoder.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <stdexcept>
#include <utility>

namespace vellorin::agents {

namespace {

namespace asio = boost::asio;

std::string _names(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) {
        out += (out.empty() ? "" : ", ") + n;
    }
    return out;
}

bool _is_cancellation(const boost::system::system_error& e) { return e.code() == asio::error::operation_aborted; }

// One call of a model turn, run beside the others. Whatever goes wrong becomes the result the
// model sees, so it can correct itself; only a cancellation leaves the call unanswered.
asio::awaitable<ToolResult> _run_tool(ToolPtr tool, ToolCall call, Json run_config, Json messages, std::vector<std::string> tool_names) {
    if (!tool) {
        co_return ToolResult{"Error: " + call.name + " is not a valid tool, try one of [" + _names(tool_names) + "].", std::nullopt};
    }
    Json args = Json::object();
    bool parsed = true;
    try {
        if (!call.arguments.empty()) {
            args = parse_model_json(call.arguments, "tool arguments");
        }
    } catch (const ModelResponseError&) {
        parsed = false;
    }
    if (!parsed) {
        co_return ToolResult{tool_error_text("the arguments of " + call.name + " are not valid JSON"), std::nullopt};
    }
    std::string error;
    auto valid = validate_arguments(tool->input_schema, args, error);
    if (!valid) {
        co_return ToolResult{tool_error_text(error), std::nullopt};
    }
    std::string failure;
    try {
        co_return co_await tool->body(std::move(*valid), ToolContext{std::move(run_config), call.id, std::move(messages)});
    } catch (const boost::system::system_error& e) {
        if (_is_cancellation(e)) {
            throw;
        }
        failure = e.what();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    co_return ToolResult{tool_error_text(failure), std::nullopt};
}

asio::awaitable<void> _forward_piece(const ItemSink& sink, std::string agent, MessagePiece piece) {
    piece.agent = std::move(agent);
    StreamItem item;
    item.mode = StreamItem::Mode::messages;
    item.piece = std::move(piece);
    co_await sink(std::move(item));
}

asio::awaitable<void> _emit_values(const ItemSink& sink, const Json& messages, const std::string& active) {
    StreamItem item;
    item.mode = StreamItem::Mode::values;
    item.data = Json::object();
    item.data["messages"] = messages;
    item.data["active_agent"] = active;
    co_await sink(std::move(item));
}

// The tool message of a command: the one among its messages that answers the call.
Json _command_tool_message(const Command& c, const std::string& call_id) {
    if (c.messages.is_array()) {
        for (auto it = c.messages.rbegin(); it != c.messages.rend(); ++it) {
            if (it->is_object() && it->value("role", Json()) == "tool" && it->value("tool_call_id", Json()) == call_id) {
                return *it;
            }
        }
    }
    return Json();
}

bool _answers(const Json& messages, const std::string& call_id) {
    for (const auto& m : messages) {
        if (m.is_object() && m.value("role", Json()) == "tool" && m.value("tool_call_id", Json()) == call_id) {
            return true;
        }
    }
    return false;
}

}  // namespace

AgentGroup::AgentGroup(std::vector<Agent> agents, std::string default_active_agent)
    : agents_(std::move(agents)), default_active_(std::move(default_active_agent)) {
    bool found = false;
    for (const auto& a : agents_) {
        if (!a.model) {
            throw std::invalid_argument("agent " + a.name + " has no model");
        }
        found = found || a.name == default_active_;
    }
    if (!found) {
        throw std::invalid_argument("the default active agent " + default_active_ + " is not an agent of the group");
    }
}

asio::awaitable<void> AgentGroup::stream(Json messages, Json run_config, const ItemSink& sink) {
    Json state = messages.is_array() ? std::move(messages) : Json::array();
    std::string active = default_active_;
    std::vector<std::string> agent_names;
    for (const auto& a : agents_) {
        agent_names.push_back(a.name);
    }
    const auto agent_named = [&](const std::string& name) -> const Agent* {
        for (const auto& a : agents_) {
            if (a.name == name) {
                return &a;
            }
        }
        return nullptr;
    };
    int model_calls = 0;
    for (;;) {
        const Agent& agent = *agent_named(active);
        if (model_calls >= MAX_MODEL_CALLS_PER_RUN) {
            throw std::runtime_error("Agent run stopped: " + std::to_string(MAX_MODEL_CALLS_PER_RUN) +
                                     " model calls without a final answer (step limit)");
        }
        ++model_calls;

        Json request = Json::array();
        if (!agent.system_prompt.empty()) {
            request.push_back({{"role", "system"}, {"content", agent.system_prompt}});
        }
        for (const auto& m : state) {
            request.push_back(m);
        }
        std::vector<ToolSpec> specs;
        std::vector<std::string> tool_names;
        for (const auto& t : agent.tools) {
            specs.push_back(ToolSpec{t->name, t->description, t->input_schema});
            tool_names.push_back(t->name);
        }
        const std::string agent_name = agent.name;
        const PieceSink forward = [&sink, agent_name](MessagePiece p) { return _forward_piece(sink, agent_name, std::move(p)); };
        const Json reply = co_await agent.model->stream_turn(request, specs, forward);

        // The message carries its agent's name, placed after the role as stored histories have it.
        Json message = Json::object();
        message["role"] = "assistant";
        message["name"] = agent.name;
        if (reply.is_object()) {
            for (const auto& [k, v] : reply.items()) {
                if (k != "role" && k != "name") {
                    message[k] = v;
                }
            }
        }
        if (!message.contains("content")) {
            message["content"] = "";
        }
        state.push_back(message);
        co_await _emit_values(sink, state, active);

        const std::vector<ToolCall> calls = tool_calls_of(message);
        if (calls.empty()) {
            co_return;
        }

        // Every call of the turn runs at once; cancelling the run cancels each of them.
        const auto ex = co_await asio::this_coro::executor;
        using Op = decltype(asio::co_spawn(ex, _run_tool({}, {}, {}, {}, {}), asio::deferred));
        std::vector<Op> ops;
        for (const auto& call : calls) {
            ToolPtr tool;
            for (const auto& t : agent.tools) {
                if (t->name == call.name) {
                    tool = t;
                    break;
                }
            }
            // Only a handoff asks for the shared state: a copy per call of a conversation holding
            // pictures as data URLs would multiply it by the number of calls running at once.
            Json shared = tool && tool->handoff_destination ? state : Json::array();
            ops.push_back(asio::co_spawn(ex, _run_tool(tool, call, run_config, std::move(shared), tool_names), asio::deferred));
        }
        auto [order, errors, results] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
        (void)order;
        for (const auto& e : errors) {
            if (e) {
                std::rethrow_exception(e);
            }
        }

        std::vector<Json> answered;  // this step's tool messages, so a command cannot drop them
        for (std::size_t i = 0; i < calls.size(); ++i) {
            const ToolCall& call = calls[i];
            ToolResult& result = results[i];
            if (result.command) {
                const Command& c = *result.command;
                if (!agent_named(c.goto_agent)) {
                    result = ToolResult{"Error: " + c.goto_agent + " is not a valid agent, try one of [" + _names(agent_names) + "].",
                                        std::nullopt};
                } else if (!c.messages.is_array()) {
                    result = ToolResult{tool_error_text("the handoff to " + c.goto_agent + " carries no message list"), std::nullopt};
                }
            }
            Json tool_msg;
            if (result.command) {
                tool_msg = _command_tool_message(*result.command, call.id);
            }
            if (tool_msg.is_null()) {
                tool_msg = tool_message(call.name, call.id, result.text);
            }
            StreamItem item;
            item.mode = StreamItem::Mode::messages;
            item.piece.kind = MessagePiece::Kind::tool_result;
            item.piece.agent = agent.name;
            item.piece.message = tool_msg;
            item.piece.tool_call_id = call.id;
            co_await sink(std::move(item));
            if (result.command) {
                state = result.command->messages;
                active = result.command->goto_agent;
                for (const auto& earlier : answered) {
                    if (!_answers(state, earlier.value("tool_call_id", ""))) {
                        state.push_back(earlier);
                    }
                }
                if (!_answers(state, call.id)) {
                    state.push_back(tool_msg);
                }
            } else {
                state.push_back(tool_msg);
            }
            answered.push_back(std::move(tool_msg));
        }
        co_await _emit_values(sink, state, active);
    }
}

}  // namespace vellorin::agents
