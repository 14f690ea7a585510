#include "platform/agents/messages.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <random>

namespace vellorin::agents {

Json assistant_message(const std::string& agent_name, const std::string& content, const std::vector<ToolCall>& calls) {
    Json m = Json::object();
    m["role"] = "assistant";
    if (!agent_name.empty()) {
        m["name"] = agent_name;
    }
    m["content"] = content;
    if (!calls.empty()) {
        Json list = Json::array();
        for (const auto& c : calls) {
            Json call = Json::object();
            call["type"] = "function";
            call["id"] = c.id;
            call["function"] = Json::object();
            call["function"]["name"] = c.name;
            // Services refuse an empty arguments text; a call without arguments means {}.
            call["function"]["arguments"] = c.arguments.empty() ? std::string("{}") : c.arguments;
            list.push_back(std::move(call));
        }
        m["tool_calls"] = std::move(list);
    }
    return m;
}

Json tool_message(const std::string& tool_name, const std::string& tool_call_id, const std::string& content) {
    Json m = Json::object();
    m["role"] = "tool";
    m["name"] = tool_name;
    m["tool_call_id"] = tool_call_id;
    m["content"] = content;
    return m;
}

std::vector<ToolCall> tool_calls_of(const Json& message) {
    std::vector<ToolCall> out;
    if (!message.is_object()) {
        return out;
    }
    const auto it = message.find("tool_calls");
    if (it == message.end() || !it->is_array()) {
        return out;
    }
    for (const auto& entry : *it) {
        if (!entry.is_object()) {
            return {};
        }
        const auto fn = entry.find("function");
        if (fn == entry.end() || !fn->is_object()) {
            return {};
        }
        ToolCall c;
        if (auto id = entry.find("id"); id != entry.end() && id->is_string()) {
            c.id = id->get<std::string>();
        }
        if (auto name = fn->find("name"); name != fn->end() && name->is_string()) {
            c.name = name->get<std::string>();
        }
        if (auto args = fn->find("arguments"); args != fn->end()) {
            // Stored histories carry the text; a message built elsewhere may hold the object.
            c.arguments = args->is_string() ? args->get<std::string>() : args->is_null() ? std::string() : args->dump();
        }
        out.push_back(std::move(c));
    }
    return out;
}

std::string new_tool_call_id() {
    // A random start per process and a counter: never repeats within the process, and two
    // processes writing into the same history are very unlikely to meet.
    static const std::uint64_t base = [] {
        std::random_device rd;
        return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    }();
    static std::atomic<std::uint64_t> counter{0};
    const std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%016llx%08llx", static_cast<unsigned long long>(base),
                  static_cast<unsigned long long>(n & 0xffffffffULL));
    return std::string("call_") + buf;
}

}  // namespace vellorin::agents
