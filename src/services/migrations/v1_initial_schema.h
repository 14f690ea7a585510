#pragma once

#include "services/migrations/migration.h"

namespace vellorin::services::migrations {

class V1InitialSchema : public Migration {
public:
    V1InitialSchema() : Migration(1, "Initial schema") {}
    void up(sqlite::Connection& conn) override;
    void down(sqlite::Connection& conn) override;
};

}  // namespace vellorin::services::migrations
