#include "services/migrations/v3_add_comfy_workflow.h"

#include "platform/sqlite/sqlite.h"

namespace vellorin::services::migrations {

void V3AddComfyWorkflow::up(sqlite::Connection& conn) {
    conn.exec(R"sql(
        CREATE TABLE IF NOT EXISTS comfy_workflows (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            name TEXT NOT NULL,
            api_json TEXT,
            description TEXT DEFAULT '',
            inputs TEXT,
            outputs TEXT,
            created_at TEXT DEFAULT (STRFTIME('%Y-%m-%dT%H:%M:%fZ', 'now')),
            updated_at TEXT DEFAULT (STRFTIME('%Y-%m-%dT%H:%M:%fZ', 'now'))
        );
        CREATE INDEX IF NOT EXISTS idx_comfy_workflows_updated_at ON comfy_workflows(updated_at DESC, id DESC);
    )sql");
}

}  // namespace vellorin::services::migrations
