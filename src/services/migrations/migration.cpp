#include "services/migrations/migration.h"

#include "platform/sqlite/sqlite.h"

namespace vellorin::services::migrations {

std::vector<std::string> table_columns(sqlite::Connection& conn, const std::string& table) {
    // The table name is one of ours, never outside input; quoting still keeps odd names intact.
    std::string quoted = "\"";
    for (char c : table) {
        quoted += c;
        if (c == '"') {
            quoted += '"';
        }
    }
    quoted += '"';
    auto stmt = conn.prepare("PRAGMA table_info(" + quoted + ")");
    std::vector<std::string> names;
    while (stmt.step()) {
        names.push_back(stmt.column_text(1));
    }
    return names;
}

void begin_data_change(sqlite::Connection& conn) {
    if (!conn.in_transaction()) {
        conn.exec("BEGIN");
    }
}

}  // namespace vellorin::services::migrations
