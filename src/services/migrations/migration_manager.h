#pragma once
// The ordered registry of schema migrations and the forward-only runner.

#include "services/migrations/migration.h"

#include <memory>
#include <utility>
#include <vector>

namespace vellorin::services::migrations {

inline constexpr int CURRENT_VERSION = 5;

class MigrationManager {
public:
    MigrationManager();

    // Registry entries with from < version <= to, ascending.
    std::vector<Migration*> get_migrations_to_apply(int current_version, int target_version) const;

    // Applies the selected `up` steps on `conn`, recording each version in db_version. Does nothing
    // when from >= to; there is no downgrade. Leaves the open transaction for the caller to commit.
    void migrate(sqlite::Connection& conn, int from_version, int to_version) const;

private:
    std::vector<std::pair<int, std::unique_ptr<Migration>>> migrations_;
};

}  // namespace vellorin::services::migrations
