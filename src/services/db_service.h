#pragma once
// The one gateway to the SQLite database. Construction opens the file and migrates it
// synchronously (start-up); every later operation runs on the blocking pool with a connection of
// its own. Each asynchronous operation has a blocking core (`*_sync`) with the same meaning, which
// runs on the calling thread; the cores are what the pool runs and what tests call directly.

#include "services/migrations/migration_manager.h"
#include "services/session_title.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vellorin::sqlite {
class Connection;
}

namespace vellorin::services {

using Json = nlohmann::ordered_json;

inline constexpr const char* DATABASE_FILE_NAME = "vellorin.db";

// Lock waits of the operation connections and the pause between workflow-write attempts.
struct DatabaseTimings {
    int write_open_timeout_ms = 30000;
    int write_busy_timeout_ms = 10000;
    int read_busy_timeout_ms = 5000;
    std::chrono::milliseconds retry_step{150};  // attempt n waits retry_step * (n + 1)
    // How the blocking cores' workflow-write retry waits; tests replace it to observe the schedule.
    std::function<void(std::chrono::milliseconds)> sleep;
    // The asynchronous operations wait for a lock in slices: a pool thread waits at most
    // `lock_slice_ms` inside SQLite, then gives the thread back and the loop waits `lock_pause`
    // before the next try, until the operation's whole lock wait above is spent.
    int lock_slice_ms = 50;
    std::chrono::milliseconds lock_pause{20};
};

class DatabaseService {
public:
    // Creates the parent directory, opens `db_path` and migrates it to CURRENT_VERSION. Throws
    // std::runtime_error with a message naming the file when that fails; nothing is served then.
    DatabaseService(std::filesystem::path db_path, boost::asio::thread_pool& pool, DatabaseTimings timings = {});

    const std::filesystem::path& db_path() const { return db_path_; }

    // Canvases.
    boost::asio::awaitable<void> create_canvas(std::string id, std::string name);
    boost::asio::awaitable<Json> list_canvases();
    boost::asio::awaitable<Json> get_canvas_data(std::string id);  // null when absent
    // False when there is no canvas with that id (nothing is stored then).
    boost::asio::awaitable<bool> save_canvas_data(std::string id, std::string data, std::optional<std::string> thumbnail = std::nullopt);
    boost::asio::awaitable<void> rename_canvas(std::string id, std::string name);
    boost::asio::awaitable<void> delete_canvas(std::string id);

    // Chat sessions and messages.
    boost::asio::awaitable<void> create_chat_session(std::string id, std::optional<std::string> model, std::optional<std::string> provider,
                                                     std::optional<std::string> canvas_id, std::optional<std::string> title = std::nullopt);
    boost::asio::awaitable<void> create_message(std::string session_id, std::string role, std::string message);
    boost::asio::awaitable<Json> get_chat_history(std::string session_id);
    boost::asio::awaitable<Json> list_sessions(std::string canvas_id = {});

    // Image summaries.
    boost::asio::awaitable<void> upsert_image_context_cache(std::string file_id, std::optional<std::string> summary_text,
                                                            std::string summary_status, std::optional<std::string> provider = std::nullopt);
    boost::asio::awaitable<Json> get_image_context_cache(std::string file_id);  // null when absent

    // ComfyUI workflows; the JSON columns are kept as text.
    struct WorkflowFields {
        std::string name;
        std::optional<std::string> api_json;
        std::optional<std::string> description;
        std::optional<std::string> inputs;
        std::optional<std::string> outputs;
        std::optional<std::string> ui_schema;
        std::optional<std::string> list_meta;
    };
    boost::asio::awaitable<void> create_comfy_workflow(WorkflowFields fields);
    boost::asio::awaitable<void> update_comfy_workflow(std::int64_t id, WorkflowFields fields);
    boost::asio::awaitable<void> delete_comfy_workflow(std::int64_t id);
    boost::asio::awaitable<Json> list_comfy_workflows();
    boost::asio::awaitable<Json> get_comfy_workflow_record(std::int64_t id);  // null when absent
    boost::asio::awaitable<std::optional<std::int64_t>> get_comfy_workflow_id_by_name(std::string name);
    // The parsed api_json; throws std::runtime_error for a missing row or unparsable text.
    boost::asio::awaitable<Json> get_comfy_workflow(std::int64_t id);

    // The canvas as stored, without parsing its document: `data` is the stored JSON text (empty
    // when never saved). For handing the document back unchanged; nullopt when there is no such
    // canvas.
    struct CanvasDocumentText {
        std::string data;
        Json name;
        Json sessions;
    };
    std::optional<CanvasDocumentText> get_canvas_document_text_sync(const std::string& id);

    // Blocking cores.
    void create_canvas_sync(const std::string& id, const std::string& name);
    Json list_canvases_sync();
    Json get_canvas_data_sync(const std::string& id);
    bool save_canvas_data_sync(const std::string& id, const std::string& data, const std::optional<std::string>& thumbnail);
    void rename_canvas_sync(const std::string& id, const std::string& name);
    void delete_canvas_sync(const std::string& id);
    void create_chat_session_sync(const std::string& id, const std::optional<std::string>& model,
                                  const std::optional<std::string>& provider, const std::optional<std::string>& canvas_id,
                                  const std::optional<std::string>& title);
    void create_message_sync(const std::string& session_id, const std::string& role, const std::string& message);
    Json get_chat_history_sync(const std::string& session_id);
    Json list_sessions_sync(const std::string& canvas_id);
    // The same listing as its JSON text (the wire form), written without building a document.
    std::string list_sessions_text_sync(const std::string& canvas_id);
    void upsert_image_context_cache_sync(const std::string& file_id, const std::optional<std::string>& summary_text,
                                         const std::string& summary_status, const std::optional<std::string>& provider);
    Json get_image_context_cache_sync(const std::string& file_id);
    void create_comfy_workflow_sync(const WorkflowFields& fields);
    void update_comfy_workflow_sync(std::int64_t id, const WorkflowFields& fields);
    void delete_comfy_workflow_sync(std::int64_t id);
    Json list_comfy_workflows_sync();
    Json get_comfy_workflow_record_sync(std::int64_t id);
    std::optional<std::int64_t> get_comfy_workflow_id_by_name_sync(const std::string& name);
    Json get_comfy_workflow_sync(std::int64_t id);

private:
    void initialize();
    sqlite::Connection open_writer() const;
    sqlite::Connection open_reader() const;
    struct SessionRow {
        std::string id;
        std::optional<std::string> title, model, provider, created_at, updated_at;
    };
    std::vector<SessionRow> read_sessions(sqlite::Connection& conn, const std::string& canvas_id);
    Json list_sessions_on(sqlite::Connection& conn, const std::string& canvas_id);
    template <class Fn>
    void with_lock_retry(Fn&& fn);
    // Runs `op` (a blocking core) on the pool, waiting for a lock as DatabaseTimings describes.
    boost::asio::awaitable<void> run_waiting(std::function<void()> op, int lock_wait_ms);
    boost::asio::awaitable<void> write_waiting(std::function<void()> op) {
        return run_waiting(std::move(op), timings_.write_busy_timeout_ms);
    }
    boost::asio::awaitable<void> read_waiting(std::function<void()> op) {
        return run_waiting(std::move(op), timings_.read_busy_timeout_ms);
    }
    // The workflow-write retry with its pauses on the loop; `attempt` opens its own connection.
    boost::asio::awaitable<void> retry_workflow_write(std::function<void(sqlite::Connection&)> attempt);

    std::filesystem::path db_path_;
    boost::asio::thread_pool& pool_;
    DatabaseTimings timings_;
    migrations::MigrationManager migration_manager_;
};

}  // namespace vellorin::services
