#include "services/migrations/migration_manager.h"

#include "platform/log/log.h"
#include "platform/sqlite/sqlite.h"
#include "services/migrations/v1_initial_schema.h"
#include "services/migrations/v2_add_canvases.h"
#include "services/migrations/v3_add_comfy_workflow.h"
#include "services/migrations/v3_add_image_context_cache.h"
#include "services/migrations/v4_add_comfy_workflow_ui_schema.h"

#include <string>

namespace vellorin::services::migrations {

MigrationManager::MigrationManager() {
    migrations_.emplace_back(1, std::make_unique<V1InitialSchema>());
    migrations_.emplace_back(2, std::make_unique<V2AddCanvases>());
    migrations_.emplace_back(3, std::make_unique<V3AddComfyWorkflow>());
    migrations_.emplace_back(4, std::make_unique<V4AddComfyWorkflowUiSchema>());
    migrations_.emplace_back(5, std::make_unique<V5AddImageContextCache>());
}

std::vector<Migration*> MigrationManager::get_migrations_to_apply(int current_version, int target_version) const {
    std::vector<Migration*> selected;
    for (const auto& [version, migration] : migrations_) {
        if (version > current_version && version <= target_version) {
            selected.push_back(migration.get());
        }
    }
    return selected;
}

void MigrationManager::migrate(sqlite::Connection& conn, int from_version, int to_version) const {
    if (from_version >= to_version) {
        return;
    }
    log::info("Applying migrations forward from " + std::to_string(from_version) + " to " + std::to_string(to_version));
    const auto selected = get_migrations_to_apply(from_version, to_version);
    std::string listing;
    for (const auto* m : selected) {
        listing += (listing.empty() ? "" : ", ") + std::to_string(m->version);
    }
    log::info("Migrations to apply: [" + listing + "]");
    for (auto* m : selected) {
        log::info("Applying migration " + std::to_string(m->version) + ": " + m->description);
        m->up(conn);
        begin_data_change(conn);
        conn.prepare("UPDATE db_version SET version = ?").bind(1, m->version).run();
    }
}

}  // namespace vellorin::services::migrations
