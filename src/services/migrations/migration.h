#pragma once
// One numbered schema step. `up` must be idempotent: a start after a failed start repeats every
// migration above the last committed version.

#include <string>
#include <vector>

namespace vellorin::sqlite {
class Connection;
}

namespace vellorin::services::migrations {

class Migration {
public:
    Migration(int version, std::string description) : version(version), description(std::move(description)) {}
    virtual ~Migration() = default;
    virtual void up(sqlite::Connection& conn) = 0;
    virtual void down(sqlite::Connection& conn) {}

    const int version;
    const std::string description;
};

// Column names of `table` in column order; empty when the table does not exist.
std::vector<std::string> table_columns(sqlite::Connection& conn, const std::string& table);

// Schema statements run in autocommit mode until the first data change of the run; from that
// change on, everything belongs to one transaction that the caller commits at the end.
void begin_data_change(sqlite::Connection& conn);

}  // namespace vellorin::services::migrations
