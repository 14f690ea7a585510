#pragma once
// Tools as the agents call them: a name, a description and a JSON Schema of the arguments, and
// a body that receives the validated arguments plus the values the model never sees.

#include "platform/agents/messages.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vellorin::agents {

// What a body receives besides its arguments.
struct ToolContext {
    Json run_config;  // {"configurable": {"canvas_id", "session_id", "tool_list"}}
    std::string tool_call_id;
    // The shared state's messages when the call was made (OpenAI form), for the tools that ask
    // for them: the handoff tools. Every other tool gets an empty list.
    Json messages;
};

// A move of control to another agent of the group, with the state's messages replaced.
struct Command {
    std::string goto_agent;
    Json messages;
};

// A tool's result: the text of its tool message, or a command (whose messages carry the tool
// message themselves).
struct ToolResult {
    std::string text;
    std::optional<Command> command;
};

struct Tool {
    using Body = std::function<boost::asio::awaitable<ToolResult>(Json args, ToolContext ctx)>;
    std::string name;
    std::string description;
    Json input_schema;  // JSON Schema (type object, properties, required, default, anyOf, items, enum)
    Body body;
    // Set on handoff tools: the agent they move control to.
    std::optional<std::string> handoff_destination;
};
using ToolPtr = std::shared_ptr<const Tool>;

// Checks `args` against `schema` and fills defaults (recursively in objects and array items).
// On a mismatch returns nullopt and sets `error` to a text naming the field and the reason, which
// becomes the tool's error result for the model to fix.
std::optional<Json> validate_arguments(const Json& schema, const Json& args, std::string& error);

// The tool message content when a tool fails or its arguments do not validate.
std::string tool_error_text(const std::string& what);

}  // namespace vellorin::agents
