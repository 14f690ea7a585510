#pragma once

#include "services/migrations/migration.h"

namespace vellorin::services::migrations {

class V4AddComfyWorkflowUiSchema : public Migration {
public:
    V4AddComfyWorkflowUiSchema() : Migration(4, "Add comfy workflow ui_schema and list_meta") {}
    void up(sqlite::Connection& conn) override;
};

}  // namespace vellorin::services::migrations
