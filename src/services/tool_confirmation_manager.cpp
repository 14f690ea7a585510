#include "services/tool_confirmation_manager.h"

#include "platform/loop/loop.h"

namespace vellorin::services {

ToolConfirmationManager::ToolConfirmationManager(std::chrono::milliseconds timeout, std::chrono::milliseconds poll, Now now)
    : timeout_(timeout), poll_(poll), now_(now ? std::move(now) : Now([] { return std::chrono::system_clock::now(); })) {}

ToolConfirmationManager::Entry* ToolConfirmationManager::own_entry(const std::string& id, std::uint64_t generation) {
    const auto it = pending_.find(id);
    return it != pending_.end() && it->second.generation == generation ? &it->second : nullptr;
}

boost::asio::awaitable<bool> ToolConfirmationManager::request_confirmation(std::string tool_call_id, std::string session_id,
                                                                           std::string tool_name, Json arguments) {
    const std::uint64_t generation = ++next_generation_;
    Entry entry;
    entry.request =
        ToolConfirmationRequest{tool_call_id, std::move(session_id), std::move(tool_name), std::move(arguments), now_(), std::nullopt};
    entry.generation = generation;
    pending_.insert_or_assign(tool_call_id, std::move(entry));

    // The deadline is on the monotonic clock: a wall-clock step must not cut the user's time short.
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    try {
        for (;;) {
            Entry* own = own_entry(tool_call_id, generation);
            if (!own) {
                co_return false;
            }
            if (own->request.confirmed) {
                co_return *own->request.confirmed;
            }
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) {
                own->request.confirmed = false;
                co_return false;
            }
            co_await loop::sleep_for(std::min<std::chrono::steady_clock::duration>(poll_, left));
        }
    } catch (...) {
        // The tool is gone: an answer arriving now must be refused, not reported as taken.
        if (Entry* own = own_entry(tool_call_id, generation); own && !own->request.confirmed) {
            own->request.confirmed = false;
        }
        throw;
    }
}

bool ToolConfirmationManager::decide(const std::string& id, bool confirmed) {
    const auto it = pending_.find(id);
    if (it == pending_.end() || it->second.request.confirmed) {
        return false;
    }
    it->second.request.confirmed = confirmed;
    return true;
}

bool ToolConfirmationManager::confirm_tool(const std::string& id) { return decide(id, true); }

bool ToolConfirmationManager::cancel_confirmation(const std::string& id) { return decide(id, false); }

std::optional<ToolConfirmationRequest> ToolConfirmationManager::get_pending_request(const std::string& id) const {
    const auto it = pending_.find(id);
    if (it == pending_.end()) {
        return std::nullopt;
    }
    return it->second.request;
}

void ToolConfirmationManager::cleanup_expired() {
    const auto cutoff = now_() - timeout_;
    std::erase_if(pending_, [&](const auto& kv) { return kv.second.request.created_at < cutoff; });
}

}  // namespace vellorin::services
