#pragma once

#include "services/migrations/migration.h"

namespace vellorin::services::migrations {

class V3AddComfyWorkflow : public Migration {
public:
    V3AddComfyWorkflow() : Migration(3, "Add comfy workflow") {}
    void up(sqlite::Connection& conn) override;
};

}  // namespace vellorin::services::migrations
