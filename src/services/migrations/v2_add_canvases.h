#pragma once

#include "services/migrations/migration.h"

namespace vellorin::services::migrations {

class V2AddCanvases : public Migration {
public:
    V2AddCanvases() : Migration(2, "Add canvases") {}
    void up(sqlite::Connection& conn) override;
    void down(sqlite::Connection& conn) override;
};

}  // namespace vellorin::services::migrations
