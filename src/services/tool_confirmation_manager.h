#pragma once
// Tool calls parked until the user agrees. A tool awaits request_confirmation; the confirmation
// endpoint answers through confirm_tool or cancel_confirmation. Loop thread only: the registry is
// loop-owned state and takes no lock.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace vellorin::services {

using Json = nlohmann::ordered_json;

struct ToolConfirmationRequest {
    std::string tool_call_id, session_id, tool_name;
    Json arguments;
    std::chrono::system_clock::time_point created_at;
    std::optional<bool> confirmed;  // unset while undecided; false when cancelled or timed out
};

class ToolConfirmationManager {
public:
    // `now` dates the records (the system clock when empty); tests pass a fake to age them.
    using Now = std::function<std::chrono::system_clock::time_point()>;
    explicit ToolConfirmationManager(std::chrono::milliseconds timeout = std::chrono::minutes(5),
                                     std::chrono::milliseconds poll = std::chrono::milliseconds(100), Now now = {});

    // Registers the call (replacing a record with the same id) and waits, polling, until it is
    // decided: true when confirmed, false when cancelled, replaced, removed or not decided within
    // the time-out (the record is then marked cancelled). A cancellation of the caller ends the
    // wait with operation_aborted and marks the record cancelled too, so no later answer is
    // reported as taken.
    boost::asio::awaitable<bool> request_confirmation(std::string tool_call_id, std::string session_id, std::string tool_name,
                                                      Json arguments);
    // False when the id is unknown or already decided.
    bool confirm_tool(const std::string& id);
    bool cancel_confirmation(const std::string& id);
    std::optional<ToolConfirmationRequest> get_pending_request(const std::string& id) const;
    // Removes every record, decided or not, older than the time-out.
    void cleanup_expired();

private:
    struct Entry {
        ToolConfirmationRequest request;
        std::uint64_t generation = 0;  // tells a waiter whether its record was replaced
    };
    bool decide(const std::string& id, bool confirmed);
    // The waiter's own record while it is still registered, else null.
    Entry* own_entry(const std::string& id, std::uint64_t generation);

    std::chrono::milliseconds timeout_;
    std::chrono::milliseconds poll_;
    Now now_;
    std::uint64_t next_generation_ = 0;
    std::map<std::string, Entry, std::less<>> pending_;
};

}  // namespace vellorin::services
