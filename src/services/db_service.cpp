#include "services/db_service.h"

#include "platform/json/json_bounded.h"
#include "platform/json/json_text.h"
#include "platform/log/log.h"
#include "platform/loop/loop.h"
#include "platform/sqlite/sqlite.h"
#include "platform/text/text.h"
#include "services/file_io.h"
#include "services/session_title.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace vellorin::services {

namespace {

constexpr int WORKFLOW_WRITE_ATTEMPTS = 8;

// Set on a pool thread while an asynchronous operation runs there: its connections wait for a lock
// this long at most (milliseconds), so the thread is never held for the operation's whole wait.
thread_local int t_lock_slice_ms = -1;

// SQLite creates the WAL and shared-memory files with the database file's mode, so creating the
// database owner-only keeps all three private; files made by an earlier version are narrowed too.
void _make_owner_only(const std::filesystem::path& db) {
    const int fd = ::open(db.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR);
    if (fd >= 0) {
        ::fchmod(fd, S_IRUSR | S_IWUSR);
        ::close(fd);
    }
    for (const char* suffix : {"-wal", "-shm"}) {
        const auto side = db.string() + suffix;
        ::chmod(side.c_str(), S_IRUSR | S_IWUSR);
    }
}

struct _LockSliceScope {
    explicit _LockSliceScope(int ms) { t_lock_slice_ms = ms; }
    ~_LockSliceScope() { t_lock_slice_ms = -1; }
    _LockSliceScope(const _LockSliceScope&) = delete;
    _LockSliceScope& operator=(const _LockSliceScope&) = delete;
};

int _lock_wait(int full_ms) { return t_lock_slice_ms >= 0 ? std::min(t_lock_slice_ms, full_ms) : full_ms; }

Json _optional_text(const sqlite::Statement& stmt, int column) {
    if (stmt.is_null(column)) {
        return nullptr;
    }
    return stmt.column_text(column);
}

// Rows may have been written by other programs. A text nested beyond the bound of all outside
// JSON counts as one that does not parse: the answers built from it are serialised recursively.
Json _parse_stored(std::string_view text) { return json_bounded::parse_or_discarded(text); }

Json _parse_stored_or_throw(std::string_view text, const char* what) {
    try {
        return json_bounded::parse(text);
    } catch (const json_bounded::TooDeep& e) {
        throw std::runtime_error(std::string(what) + " is not valid JSON: " + e.what());
    } catch (const Json::parse_error& e) {
        throw std::runtime_error(std::string(what) + " is not valid JSON: " + e.what());
    }
}

Json _parse_document(std::string_view text) {
    if (text.empty()) {
        return Json::object();
    }
    return _parse_stored_or_throw(text, "Stored canvas document");
}

Json _workflow_row(const sqlite::Statement& stmt) {
    Json row = Json::object();
    row["id"] = stmt.column_int(0);
    const char* names[] = {"name", "description", "api_json", "inputs", "outputs", "ui_schema", "list_meta"};
    for (int i = 0; i < 7; ++i) {
        row[names[i]] = _optional_text(stmt, i + 1);
    }
    return row;
}

// Parameters 1 to 7 of the workflow insert and update, in column order.
void _bind_workflow_fields(sqlite::Statement& stmt, const DatabaseService::WorkflowFields& f) {
    stmt.bind(1, f.name)
        .bind(2, f.api_json)
        .bind(3, f.description)
        .bind(4, f.inputs)
        .bind(5, f.outputs)
        .bind(6, f.ui_schema)
        .bind(7, f.list_meta);
}

constexpr const char* WORKFLOW_COLUMNS = "id, name, description, api_json, inputs, outputs, ui_schema, list_meta";

}  // namespace

DatabaseService::DatabaseService(std::filesystem::path db_path, boost::asio::thread_pool& pool, DatabaseTimings timings)
    : db_path_(std::move(db_path)), pool_(pool), timings_(std::move(timings)) {
    if (!timings_.sleep) {
        timings_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    }
    try {
        if (db_path_.has_parent_path()) {
            file_io::create_private_directories(db_path_.parent_path());
        }
        _make_owner_only(db_path_);
        initialize();
    } catch (const std::exception& e) {
        throw std::runtime_error("Failed to open or migrate the database " + db_path_.string() + ": " + e.what());
    }
}

void DatabaseService::initialize() {
    sqlite::Connection conn(db_path_, 10000);
    // A pragma that fails leaves the later ones out, and the start goes on without them.
    try {
        conn.exec("PRAGMA journal_mode=WAL");
        conn.exec("PRAGMA synchronous=NORMAL");
        conn.exec("PRAGMA busy_timeout=10000");
        conn.exec("PRAGMA foreign_keys=ON");
    } catch (const sqlite::Error& e) {
        log::error(std::string("Database pragma failed: ") + e.what());
    }
    try {
        conn.exec("CREATE TABLE IF NOT EXISTS db_version (version INTEGER PRIMARY KEY)");
        std::optional<std::int64_t> stored;
        {
            auto stmt = conn.prepare("SELECT version FROM db_version");
            if (stmt.step()) {
                stored = stmt.column_int(0);
            }
        }
        log::info("local db version " + (stored ? std::to_string(*stored) : std::string("None")) + " latest version " +
                  std::to_string(migrations::CURRENT_VERSION));
        if (!stored) {
            migrations::begin_data_change(conn);
            conn.exec("INSERT INTO db_version (version) VALUES (0)");
            migration_manager_.migrate(conn, 0, migrations::CURRENT_VERSION);
        } else if (*stored < migrations::CURRENT_VERSION) {
            log::info("Migrating database from version " + std::to_string(*stored) + " to " + std::to_string(migrations::CURRENT_VERSION));
            migration_manager_.migrate(conn, static_cast<int>(*stored), migrations::CURRENT_VERSION);
        }
        if (conn.in_transaction()) {
            conn.exec("COMMIT");
        }
    } catch (...) {
        conn.rollback_if_open();
        throw;
    }
}

// Each operation has a fresh connection and so a cold page cache; reading through a memory map
// spares one system call per page of a multi-MiB canvas document.
constexpr const char* MMAP_PRAGMA = "PRAGMA mmap_size=268435456";

sqlite::Connection DatabaseService::open_writer() const {
    sqlite::Connection conn(db_path_, _lock_wait(timings_.write_open_timeout_ms));
    conn.set_busy_timeout(_lock_wait(timings_.write_busy_timeout_ms));
    conn.exec(MMAP_PRAGMA);
    // WAL with NORMAL: a commit is in the WAL file (the OS page cache) before it returns, so it
    // survives the process being killed; only an OS crash or power loss can lose the last commits,
    // and even then the database stays consistent.
    conn.exec("PRAGMA synchronous=NORMAL");
    return conn;
}

sqlite::Connection DatabaseService::open_reader() const {
    sqlite::Connection conn(db_path_, _lock_wait(timings_.read_busy_timeout_ms));
    conn.exec(MMAP_PRAGMA);
    return conn;
}

// ---- canvases ----

void DatabaseService::create_canvas_sync(const std::string& id, const std::string& name) {
    auto conn = open_writer();
    conn.prepare(
            "INSERT INTO canvases (id, name, created_at, updated_at) VALUES (?, ?, STRFTIME('%Y-%m-%dT%H:%M:%fZ', 'now'), "
            "STRFTIME('%Y-%m-%dT%H:%M:%fZ', 'now'))")
        .bind(1, id)
        .bind(2, name)
        .run();
}

Json DatabaseService::list_canvases_sync() {
    auto conn = open_reader();
    auto stmt =
        conn.prepare("SELECT id, name, description, thumbnail, created_at, updated_at FROM canvases ORDER BY updated_at DESC, id DESC");
    Json out = Json::array();
    while (stmt.step()) {
        Json row = Json::object();
        row["id"] = stmt.column_text(0);
        row["name"] = _optional_text(stmt, 1);
        row["description"] = _optional_text(stmt, 2);
        row["thumbnail"] = _optional_text(stmt, 3);
        row["created_at"] = _optional_text(stmt, 4);
        row["updated_at"] = _optional_text(stmt, 5);
        out.push_back(std::move(row));
    }
    return out;
}

Json DatabaseService::get_canvas_data_sync(const std::string& id) {
    auto conn = open_reader();
    Json result = Json::object();
    {
        auto stmt = conn.prepare("SELECT data, name FROM canvases WHERE id = ?");
        stmt.bind(1, id);
        if (!stmt.step()) {
            return nullptr;
        }
        result["data"] = _parse_document(stmt.column_view(0));
        result["name"] = _optional_text(stmt, 1);
    }
    result["sessions"] = list_sessions_on(conn, id);
    return result;
}

std::optional<DatabaseService::CanvasDocumentText> DatabaseService::get_canvas_document_text_sync(const std::string& id) {
    auto conn = open_reader();
    CanvasDocumentText result;
    {
        auto stmt = conn.prepare("SELECT data, name FROM canvases WHERE id = ?");
        stmt.bind(1, id);
        if (!stmt.step()) {
            return std::nullopt;
        }
        result.data = stmt.column_text(0);
        result.name = _optional_text(stmt, 1);
    }
    result.sessions = list_sessions_on(conn, id);
    return result;
}

bool DatabaseService::save_canvas_data_sync(const std::string& id, const std::string& data, const std::optional<std::string>& thumbnail) {
    auto conn = open_writer();
    // The document can be several MiB; SQLite reads it in place instead of copying it.
    conn.prepare("UPDATE canvases SET data = ?, thumbnail = ?, updated_at = STRFTIME('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE id = ?")
        .bind_static(1, data)
        .bind(2, thumbnail)
        .bind(3, id)
        .run();
    return conn.changes() > 0;
}

void DatabaseService::rename_canvas_sync(const std::string& id, const std::string& name) {
    auto conn = open_writer();
    conn.prepare("UPDATE canvases SET name = ? WHERE id = ?").bind(1, name).bind(2, id).run();
}

void DatabaseService::delete_canvas_sync(const std::string& id) {
    auto conn = open_writer();
    conn.prepare("DELETE FROM canvases WHERE id = ?").bind(1, id).run();
}

// ---- sessions and messages ----

void DatabaseService::create_chat_session_sync(const std::string& id, const std::optional<std::string>& model,
                                               const std::optional<std::string>& provider, const std::optional<std::string>& canvas_id,
                                               const std::optional<std::string>& title) {
    auto conn = open_writer();
    conn.prepare("INSERT OR IGNORE INTO chat_sessions (id, model, provider, canvas_id, title) VALUES (?, ?, ?, ?, ?)")
        .bind(1, id)
        .bind(2, model)
        .bind(3, provider)
        .bind(4, canvas_id)
        .bind(5, title)
        .run();
}

void DatabaseService::create_message_sync(const std::string& session_id, const std::string& role, const std::string& message) {
    auto conn = open_writer();
    conn.prepare("INSERT INTO chat_messages (session_id, role, message) VALUES (?, ?, ?)")
        .bind(1, session_id)
        .bind(2, role)
        .bind(3, message)
        .run();
}

Json DatabaseService::get_chat_history_sync(const std::string& session_id) {
    auto conn = open_reader();
    auto stmt = conn.prepare("SELECT role, message, id FROM chat_messages WHERE session_id = ? ORDER BY id ASC");
    stmt.bind(1, session_id);
    Json out = Json::array();
    while (stmt.step()) {
        const auto text = stmt.column_view(1);
        if (text.empty()) {
            continue;
        }
        Json parsed = _parse_stored(text);
        if (parsed.is_discarded()) {
            continue;
        }
        out.push_back(std::move(parsed));
    }
    return out;
}

Json DatabaseService::list_sessions_sync(const std::string& canvas_id) {
    auto conn = open_reader();
    return list_sessions_on(conn, canvas_id);
}

std::vector<DatabaseService::SessionRow> DatabaseService::read_sessions(sqlite::Connection& conn, const std::string& canvas_id) {
    std::vector<SessionRow> rows;
    {
        constexpr const char* COLUMNS = "SELECT id, title, model, provider, created_at, updated_at FROM chat_sessions";
        auto stmt = canvas_id.empty() ? conn.prepare(std::string(COLUMNS) + " ORDER BY updated_at DESC, id DESC")
                                      : conn.prepare(std::string(COLUMNS) + " WHERE canvas_id = ? ORDER BY updated_at DESC, id DESC");
        if (!canvas_id.empty()) {
            stmt.bind(1, canvas_id);
        }
        while (stmt.step()) {
            rows.push_back(SessionRow{stmt.column_text(0), stmt.column_optional_text(1), stmt.column_optional_text(2),
                                      stmt.column_optional_text(3), stmt.column_optional_text(4), stmt.column_optional_text(5)});
        }
    }

    bool updated = false;
    try {
        std::optional<sqlite::Statement> first_message;
        std::optional<sqlite::Statement> set_title;
        for (auto& row : rows) {
            if (has_visible_session_title(row.title)) {
                continue;
            }
            if (!first_message) {
                first_message.emplace(conn.prepare("SELECT message FROM chat_messages WHERE session_id = ? ORDER BY id ASC LIMIT 1"));
            }
            first_message->reset();
            first_message->bind(1, row.id);
            if (!first_message->step()) {
                continue;
            }
            const auto text = first_message->column_view(0);
            if (text.empty()) {
                continue;
            }
            const Json parsed = _parse_stored(text);
            if (parsed.is_discarded()) {
                continue;
            }
            std::string title = _extract_session_title_from_message(parsed);
            if (title.empty()) {
                continue;
            }
            if (!updated) {
                conn.exec("BEGIN");
                updated = true;
                set_title.emplace(
                    conn.prepare("UPDATE chat_sessions SET title = ?, updated_at = STRFTIME('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE id = ?"));
            }
            set_title->reset();
            set_title->bind(1, title).bind(2, row.id).run();
            row.title = std::move(title);
        }
        if (updated) {
            set_title.reset();
            first_message.reset();
            conn.exec("COMMIT");
        }
    } catch (...) {
        conn.rollback_if_open();
        throw;
    }
    return rows;
}

Json DatabaseService::list_sessions_on(sqlite::Connection& conn, const std::string& canvas_id) {
    auto optional_json = [](std::optional<std::string>& v) { return v ? Json(std::move(*v)) : Json(nullptr); };
    Json out = Json::array();
    for (auto& row : read_sessions(conn, canvas_id)) {
        Json item = Json::object();
        item["id"] = std::move(row.id);
        item["title"] = optional_json(row.title);
        item["model"] = optional_json(row.model);
        item["provider"] = optional_json(row.provider);
        item["created_at"] = optional_json(row.created_at);
        item["updated_at"] = optional_json(row.updated_at);
        out.push_back(std::move(item));
    }
    return out;
}

std::string DatabaseService::list_sessions_text_sync(const std::string& canvas_id) {
    auto conn = open_reader();
    const auto rows = read_sessions(conn, canvas_id);
    std::string out;
    out.reserve(rows.size() * 200 + 2);
    out += '[';
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        out += i ? ",{\"id\":" : "{\"id\":";
        json_text::append_string(out, row.id);
        out += ",\"title\":";
        json_text::append_optional_string(out, row.title);
        out += ",\"model\":";
        json_text::append_optional_string(out, row.model);
        out += ",\"provider\":";
        json_text::append_optional_string(out, row.provider);
        out += ",\"created_at\":";
        json_text::append_optional_string(out, row.created_at);
        out += ",\"updated_at\":";
        json_text::append_optional_string(out, row.updated_at);
        out += '}';
    }
    out += ']';
    return out;
}

// ---- image summaries ----

void DatabaseService::upsert_image_context_cache_sync(const std::string& file_id, const std::optional<std::string>& summary_text,
                                                      const std::string& summary_status, const std::optional<std::string>& provider) {
    auto conn = open_writer();
    conn.prepare(
            "INSERT INTO image_context_cache (file_id, summary_text, summary_status, provider, updated_at) "
            "VALUES (?, ?, ?, ?, STRFTIME('%Y-%m-%dT%H:%M:%fZ', 'now')) "
            "ON CONFLICT(file_id) DO UPDATE SET summary_text = excluded.summary_text, summary_status = excluded.summary_status, "
            "provider = excluded.provider, updated_at = excluded.updated_at")
        .bind(1, file_id)
        .bind(2, summary_text)
        .bind(3, summary_status)
        .bind(4, provider)
        .run();
}

Json DatabaseService::get_image_context_cache_sync(const std::string& file_id) {
    auto conn = open_reader();
    auto stmt =
        conn.prepare("SELECT file_id, summary_text, summary_status, provider, updated_at FROM image_context_cache WHERE file_id = ?");
    stmt.bind(1, file_id);
    if (!stmt.step()) {
        return nullptr;
    }
    Json row = Json::object();
    row["file_id"] = stmt.column_text(0);
    row["summary_text"] = _optional_text(stmt, 1);
    row["summary_status"] = _optional_text(stmt, 2);
    row["provider"] = _optional_text(stmt, 3);
    row["updated_at"] = _optional_text(stmt, 4);
    return row;
}

// ---- workflows ----

template <class Fn>
void DatabaseService::with_lock_retry(Fn&& fn) {
    for (int attempt = 0;; ++attempt) {
        try {
            auto conn = open_writer();
            fn(conn);
            return;
        } catch (const sqlite::Error& e) {
            if (!sqlite::is_locked_error(e) || attempt >= WORKFLOW_WRITE_ATTEMPTS - 1) {
                throw;
            }
            timings_.sleep(timings_.retry_step * (attempt + 1));
        }
    }
}

namespace {

void _insert_workflow(sqlite::Connection& conn, const DatabaseService::WorkflowFields& f) {
    auto stmt = conn.prepare(
        "INSERT INTO comfy_workflows (name, api_json, description, inputs, outputs, ui_schema, list_meta) VALUES (?, ?, ?, ?, ?, ?, ?)");
    _bind_workflow_fields(stmt, f);
    stmt.run();
}

void _update_workflow(sqlite::Connection& conn, std::int64_t id, const DatabaseService::WorkflowFields& f) {
    auto stmt = conn.prepare(
        "UPDATE comfy_workflows SET name = ?, api_json = ?, description = ?, inputs = ?, outputs = ?, ui_schema = ?, list_meta = ? "
        "WHERE id = ?");
    _bind_workflow_fields(stmt, f);
    stmt.bind(8, id).run();
}

void _delete_workflow(sqlite::Connection& conn, std::int64_t id) {
    conn.prepare("DELETE FROM comfy_workflows WHERE id = ?").bind(1, id).run();
}

}  // namespace

void DatabaseService::create_comfy_workflow_sync(const WorkflowFields& f) {
    with_lock_retry([&](sqlite::Connection& conn) { _insert_workflow(conn, f); });
}

void DatabaseService::update_comfy_workflow_sync(std::int64_t id, const WorkflowFields& f) {
    with_lock_retry([&](sqlite::Connection& conn) { _update_workflow(conn, id, f); });
}

void DatabaseService::delete_comfy_workflow_sync(std::int64_t id) {
    with_lock_retry([&](sqlite::Connection& conn) { _delete_workflow(conn, id); });
}

Json DatabaseService::list_comfy_workflows_sync() {
    auto conn = open_writer();
    auto stmt = conn.prepare(std::string("SELECT ") + WORKFLOW_COLUMNS + " FROM comfy_workflows ORDER BY id DESC");
    Json out = Json::array();
    while (stmt.step()) {
        out.push_back(_workflow_row(stmt));
    }
    return out;
}

Json DatabaseService::get_comfy_workflow_record_sync(std::int64_t id) {
    auto conn = open_reader();
    auto stmt = conn.prepare(std::string("SELECT ") + WORKFLOW_COLUMNS + " FROM comfy_workflows WHERE id = ?");
    stmt.bind(1, id);
    if (!stmt.step()) {
        return nullptr;
    }
    return _workflow_row(stmt);
}

std::optional<std::int64_t> DatabaseService::get_comfy_workflow_id_by_name_sync(const std::string& name) {
    auto conn = open_reader();
    auto stmt = conn.prepare("SELECT id FROM comfy_workflows WHERE name = ? LIMIT 1");
    stmt.bind(1, name);
    if (!stmt.step()) {
        return std::nullopt;
    }
    return stmt.column_int(0);
}

Json DatabaseService::get_comfy_workflow_sync(std::int64_t id) {
    auto conn = open_reader();
    auto stmt = conn.prepare("SELECT api_json FROM comfy_workflows WHERE id = ?");
    stmt.bind(1, id);
    if (!stmt.step()) {
        throw std::runtime_error("Workflow not found: " + std::to_string(id));
    }
    return _parse_stored_or_throw(stmt.column_view(0), "Stored workflow api_json");
}

// ---- asynchronous operations: each one is its blocking core on the pool ----
// The cores capture this frame's parameters by reference: the frame stays suspended, and so alive,
// until the pool has finished, and the closures carried into the pool own nothing.

// A lock held by another connection (the desktop shell's tools, a second server) would otherwise
// hold a pool thread for the whole wait, and a few such waits freeze every database and file
// endpoint. Each try waits one slice inside SQLite; between tries the loop waits, not the pool.
boost::asio::awaitable<void> DatabaseService::run_waiting(std::function<void()> op, int lock_wait_ms) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(lock_wait_ms);
    for (;;) {
        bool locked = false;
        try {
            co_await loop::run_blocking(pool_, [&] {
                _LockSliceScope slice(timings_.lock_slice_ms);
                op();
            });
            co_return;
        } catch (const sqlite::Error& e) {
            if (!sqlite::is_locked_error(e) || std::chrono::steady_clock::now() >= give_up) {
                throw;
            }
            locked = true;
        }
        if (locked) {
            co_await loop::sleep_for(timings_.lock_pause);
        }
    }
}

boost::asio::awaitable<void> DatabaseService::retry_workflow_write(std::function<void(sqlite::Connection&)> attempt) {
    for (int n = 0;; ++n) {
        try {
            co_await write_waiting([&] {
                auto conn = open_writer();
                attempt(conn);
            });
            co_return;
        } catch (const sqlite::Error& e) {
            if (!sqlite::is_locked_error(e) || n >= WORKFLOW_WRITE_ATTEMPTS - 1) {
                throw;
            }
        }
        co_await loop::sleep_for(timings_.retry_step * (n + 1));
    }
}

boost::asio::awaitable<void> DatabaseService::create_canvas(std::string id, std::string name) {
    co_await write_waiting([&] { create_canvas_sync(id, name); });
}
boost::asio::awaitable<Json> DatabaseService::list_canvases() {
    Json out;
    co_await read_waiting([&] { out = list_canvases_sync(); });
    co_return out;
}
boost::asio::awaitable<Json> DatabaseService::get_canvas_data(std::string id) {
    Json out;
    co_await read_waiting([&] { out = get_canvas_data_sync(id); });
    co_return out;
}
boost::asio::awaitable<bool> DatabaseService::save_canvas_data(std::string id, std::string data, std::optional<std::string> thumbnail) {
    bool saved = false;
    co_await write_waiting([&] { saved = save_canvas_data_sync(id, data, thumbnail); });
    co_return saved;
}
boost::asio::awaitable<void> DatabaseService::rename_canvas(std::string id, std::string name) {
    co_await write_waiting([&] { rename_canvas_sync(id, name); });
}
boost::asio::awaitable<void> DatabaseService::delete_canvas(std::string id) {
    co_await write_waiting([&] { delete_canvas_sync(id); });
}
boost::asio::awaitable<void> DatabaseService::create_chat_session(std::string id, std::optional<std::string> model,
                                                                  std::optional<std::string> provider, std::optional<std::string> canvas_id,
                                                                  std::optional<std::string> title) {
    co_await write_waiting([&] { create_chat_session_sync(id, model, provider, canvas_id, title); });
}
boost::asio::awaitable<void> DatabaseService::create_message(std::string session_id, std::string role, std::string message) {
    co_await write_waiting([&] { create_message_sync(session_id, role, message); });
}
boost::asio::awaitable<Json> DatabaseService::get_chat_history(std::string session_id) {
    Json out;
    co_await read_waiting([&] { out = get_chat_history_sync(session_id); });
    co_return out;
}
boost::asio::awaitable<Json> DatabaseService::list_sessions(std::string canvas_id) {
    Json out;
    co_await read_waiting([&] { out = list_sessions_sync(canvas_id); });
    co_return out;
}
boost::asio::awaitable<void> DatabaseService::upsert_image_context_cache(std::string file_id, std::optional<std::string> summary_text,
                                                                         std::string summary_status, std::optional<std::string> provider) {
    co_await write_waiting([&] { upsert_image_context_cache_sync(file_id, summary_text, summary_status, provider); });
}
boost::asio::awaitable<Json> DatabaseService::get_image_context_cache(std::string file_id) {
    Json out;
    co_await read_waiting([&] { out = get_image_context_cache_sync(file_id); });
    co_return out;
}
boost::asio::awaitable<void> DatabaseService::create_comfy_workflow(WorkflowFields fields) {
    co_await retry_workflow_write([&](sqlite::Connection& conn) { _insert_workflow(conn, fields); });
}
boost::asio::awaitable<void> DatabaseService::update_comfy_workflow(std::int64_t id, WorkflowFields fields) {
    co_await retry_workflow_write([&](sqlite::Connection& conn) { _update_workflow(conn, id, fields); });
}
boost::asio::awaitable<void> DatabaseService::delete_comfy_workflow(std::int64_t id) {
    co_await retry_workflow_write([&](sqlite::Connection& conn) { _delete_workflow(conn, id); });
}
boost::asio::awaitable<Json> DatabaseService::list_comfy_workflows() {
    Json out;
    co_await write_waiting([&] { out = list_comfy_workflows_sync(); });
    co_return out;
}
boost::asio::awaitable<Json> DatabaseService::get_comfy_workflow_record(std::int64_t id) {
    Json out;
    co_await read_waiting([&] { out = get_comfy_workflow_record_sync(id); });
    co_return out;
}
boost::asio::awaitable<std::optional<std::int64_t>> DatabaseService::get_comfy_workflow_id_by_name(std::string name) {
    std::optional<std::int64_t> out;
    co_await read_waiting([&] { out = get_comfy_workflow_id_by_name_sync(name); });
    co_return out;
}
boost::asio::awaitable<Json> DatabaseService::get_comfy_workflow(std::int64_t id) {
    Json out;
    co_await read_waiting([&] { out = get_comfy_workflow_sync(id); });
    co_return out;
}

}  // namespace vellorin::services
