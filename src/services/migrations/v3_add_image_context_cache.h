#pragma once

#include "services/migrations/migration.h"

namespace vellorin::services::migrations {

class V5AddImageContextCache : public Migration {
public:
    V5AddImageContextCache() : Migration(5, "Add image context cache") {}
    void up(sqlite::Connection& conn) override;
};

}  // namespace vellorin::services::migrations
