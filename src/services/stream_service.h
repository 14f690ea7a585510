#pragma once
// The per-session task registry `stream_tasks`: the background task working for a session right
// now (a chat run, a render job, a magic request). It makes the session busy and lets
// /api/cancel stop it. Loop thread only.

#include "platform/loop/loop.h"

#include <map>
#include <string>

namespace vellorin::services {

class StreamService {
public:
    // Sets the session's entry, replacing any previous one.
    void add_stream_task(const std::string& session_id, loop::TaskHandle task) { stream_tasks_[session_id] = std::move(task); }
    void remove_stream_task(const std::string& session_id) { stream_tasks_.erase(session_id); }
    // The entry, or an empty handle.
    loop::TaskHandle get_stream_task(const std::string& session_id) const {
        auto it = stream_tasks_.find(session_id);
        return it == stream_tasks_.end() ? loop::TaskHandle{} : it->second;
    }
    // True when the session has a registered task that has not finished.
    bool is_busy(const std::string& session_id) const {
        auto t = get_stream_task(session_id);
        return t && !t.done();
    }
    // Asks the session's unfinished task to stop; false when there is none. Does not wait.
    bool cancel(const std::string& session_id) const {
        auto t = get_stream_task(session_id);
        if (!t || t.done()) {
            return false;
        }
        t.cancel();
        return true;
    }

    // Stops every unfinished task (the server is stopping).
    void cancel_all() const {
        for (const auto& [id, task] : stream_tasks_) {
            task.cancel();
        }
    }

private:
    std::map<std::string, loop::TaskHandle, std::less<>> stream_tasks_;
};

}  // namespace vellorin::services
