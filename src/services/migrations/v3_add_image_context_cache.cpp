#include "services/migrations/v3_add_image_context_cache.h"

#include "platform/sqlite/sqlite.h"

namespace vellorin::services::migrations {

void V5AddImageContextCache::up(sqlite::Connection& conn) {
    conn.exec(R"sql(
        CREATE TABLE IF NOT EXISTS image_context_cache (
            file_id TEXT PRIMARY KEY,
            summary_text TEXT,
            summary_status TEXT NOT NULL DEFAULT 'unavailable',
            provider TEXT,
            updated_at TEXT NOT NULL DEFAULT (STRFTIME('%Y-%m-%dT%H:%M:%fZ', 'now'))
        );
        CREATE INDEX IF NOT EXISTS idx_image_context_cache_updated_at ON image_context_cache(updated_at DESC);
    )sql");
}

}  // namespace vellorin::services::migrations
