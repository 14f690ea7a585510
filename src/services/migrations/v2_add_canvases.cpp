#include "services/migrations/v2_add_canvases.h"

#include "platform/sqlite/sqlite.h"

#include <algorithm>

namespace vellorin::services::migrations {

void V2AddCanvases::up(sqlite::Connection& conn) {
    conn.exec(R"sql(
        CREATE TABLE IF NOT EXISTS canvases (
            id TEXT PRIMARY KEY,
            name TEXT NOT NULL,
            data TEXT,
            description TEXT DEFAULT '',
            thumbnail TEXT DEFAULT '',
            created_at TEXT DEFAULT (STRFTIME('%Y-%m-%dT%H:%M:%fZ', 'now')),
            updated_at TEXT DEFAULT (STRFTIME('%Y-%m-%dT%H:%M:%fZ', 'now'))
        );
        CREATE INDEX IF NOT EXISTS idx_canvases_updated_at ON canvases(updated_at DESC, id DESC);
    )sql");
    const auto columns = table_columns(conn, "chat_sessions");
    if (std::find(columns.begin(), columns.end(), "canvas_id") == columns.end()) {
        conn.exec("ALTER TABLE chat_sessions ADD COLUMN canvas_id TEXT REFERENCES canvases(id)");
    }
    begin_data_change(conn);
    conn.exec(
        "INSERT INTO canvases (id, name) SELECT 'default', '默认画布' "
        "WHERE NOT EXISTS (SELECT 1 FROM canvases WHERE id = 'default')");
    conn.exec("UPDATE chat_sessions SET canvas_id = 'default' WHERE canvas_id IS NULL");
}

void V2AddCanvases::down(sqlite::Connection& conn) {
    conn.exec(R"sql(
        CREATE TABLE chat_sessions_new (
            id TEXT PRIMARY KEY,
            created_at TEXT DEFAULT (STRFTIME('%Y-%m-%dT%H:%M:%fZ', 'now')),
            updated_at TEXT DEFAULT (STRFTIME('%Y-%m-%dT%H:%M:%fZ', 'now')),
            title TEXT,
            model TEXT,
            provider TEXT
        );
    )sql");
    begin_data_change(conn);
    conn.exec(R"sql(
        INSERT INTO chat_sessions_new (id, created_at, updated_at, title, model, provider)
            SELECT id, created_at, updated_at, title, model, provider FROM chat_sessions;
        DROP TABLE chat_sessions;
        ALTER TABLE chat_sessions_new RENAME TO chat_sessions;
        DROP TABLE IF EXISTS canvases;
    )sql");
}

}  // namespace vellorin::services::migrations
