#include "services/migrations/v4_add_comfy_workflow_ui_schema.h"

#include "platform/sqlite/sqlite.h"

#include <algorithm>

namespace vellorin::services::migrations {

void V4AddComfyWorkflowUiSchema::up(sqlite::Connection& conn) {
    auto has = [&](const char* name) {
        const auto columns = table_columns(conn, "comfy_workflows");
        return std::find(columns.begin(), columns.end(), name) != columns.end();
    };
    if (!has("ui_schema")) {
        conn.exec("ALTER TABLE comfy_workflows ADD COLUMN ui_schema TEXT");
    }
    if (!has("list_meta")) {
        conn.exec("ALTER TABLE comfy_workflows ADD COLUMN list_meta TEXT");
    }
}

}  // namespace vellorin::services::migrations
