#pragma once
// Tool-calling agents sharing one message list, one of them active at a time, and the streamed
// run of the group. A model turn's tool calls run at the same time; their results are appended in
// call order. A handoff tool's command switches the active agent.

#include "platform/agents/chat_model.h"
#include "platform/agents/tool.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vellorin::agents {

struct Agent {
    std::string name;
    ChatModel* model = nullptr;  // owned by the run
    std::vector<ToolPtr> tools;  // business tools first, then handoff tools
    std::string system_prompt;   // sent as the system message on every call of this agent
};

// One item of a streamed run, in the modes the stream processing consumes.
struct StreamItem {
    enum class Mode { messages, custom, values };
    Mode mode = Mode::messages;
    MessagePiece piece;  // messages
    Json data;           // values: {"messages": [...], "active_agent": name}; custom: the tool's value
};
using ItemSink = std::function<boost::asio::awaitable<void>(StreamItem)>;

// A run that goes on for this many model calls without a final answer fails (see README).
inline constexpr int MAX_MODEL_CALLS_PER_RUN = 50;

class AgentGroup {
public:
    AgentGroup(std::vector<Agent> agents, std::string default_active_agent);

    // Runs from `messages` until the active agent answers without tool calls. Items reach `sink`
    // in order: each assistant piece as it streams, each tool result once its tool is done, and
    // a values item after every model turn and after every tools step. Model failures and a
    // failure of `sink` end the run by throwing; a tool's failure becomes its result.
    boost::asio::awaitable<void> stream(Json messages, Json run_config, const ItemSink& sink);

    const std::vector<Agent>& agents() const { return agents_; }

private:
    std::vector<Agent> agents_;
    std::string default_active_;
};

}  // namespace vellorin::agents
