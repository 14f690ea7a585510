#include "services/migrations/v1_initial_schema.h"

#include "platform/sqlite/sqlite.h"

namespace vellorin::services::migrations {

void V1InitialSchema::up(sqlite::Connection& conn) {
    // The reference to canvases is declared before that table exists; SQLite accepts it and
    // the operation connections do not enforce it.
    conn.exec(R"sql(
        CREATE TABLE IF NOT EXISTS chat_sessions (
            id TEXT PRIMARY KEY,
            canvas_id TEXT,
            created_at TEXT DEFAULT (STRFTIME('%Y-%m-%dT%H:%M:%fZ', 'now')),
            updated_at TEXT DEFAULT (STRFTIME('%Y-%m-%dT%H:%M:%fZ', 'now')),
            title TEXT,
            model TEXT,
            provider TEXT,
            FOREIGN KEY (canvas_id) REFERENCES canvases(id)
        );
        CREATE INDEX IF NOT EXISTS idx_chat_sessions_updated_at ON chat_sessions(updated_at DESC, id DESC);
        CREATE TABLE IF NOT EXISTS chat_messages (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            session_id TEXT,
            role TEXT,
            message TEXT,
            created_at TEXT DEFAULT (STRFTIME('%Y-%m-%dT%H:%M:%fZ', 'now')),
            updated_at TEXT DEFAULT (STRFTIME('%Y-%m-%dT%H:%M:%fZ', 'now')),
            FOREIGN KEY (session_id) REFERENCES chat_sessions(id)
        );
        CREATE INDEX IF NOT EXISTS idx_chat_messages_session_id_id ON chat_messages(session_id, id);
    )sql");
}

void V1InitialSchema::down(sqlite::Connection& conn) {
    conn.exec("DROP TABLE IF EXISTS chat_messages; DROP TABLE IF EXISTS chat_sessions;");
}

}  // namespace vellorin::services::migrations
