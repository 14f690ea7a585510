#include "services/migrations/migration_manager.h"

#include "platform/sqlite/sqlite.h"
#include "services/db_service.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>

namespace vellorin::services {
namespace {

using migrations::table_columns;

std::int64_t _scalar(sqlite::Connection& conn, const std::string& sql) {
    auto stmt = conn.prepare(sql);
    EXPECT_TRUE(stmt.step()) << sql;
    return stmt.column_int(0);
}

std::set<std::string> _names(sqlite::Connection& conn, const std::string& type) {
    auto stmt = conn.prepare("SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%'");
    stmt.bind(1, type);
    std::set<std::string> out;
    while (stmt.step()) {
        out.insert(stmt.column_text(0));
    }
    return out;
}

// The schema as earlier builds left it, one entry per version; each builds on the previous one.
const char* OLD_SCHEMA_STEPS[] = {
    // version 1: sessions without a canvas
    R"sql(CREATE TABLE chat_sessions (id TEXT PRIMARY KEY, created_at TEXT, updated_at TEXT, title TEXT, model TEXT, provider TEXT);
          CREATE INDEX idx_chat_sessions_updated_at ON chat_sessions(updated_at DESC, id DESC);
          CREATE TABLE chat_messages (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT, role TEXT, message TEXT, created_at TEXT, updated_at TEXT);
          CREATE INDEX idx_chat_messages_session_id_id ON chat_messages(session_id, id);
          INSERT INTO chat_sessions (id, title) VALUES ('s-old', 'kept');
          INSERT INTO chat_messages (session_id, role, message) VALUES ('s-old', 'user', '{"role":"user","content":"hi"}');)sql",
    // version 2
    R"sql(CREATE TABLE canvases (id TEXT PRIMARY KEY, name TEXT NOT NULL, data TEXT, description TEXT DEFAULT '', thumbnail TEXT DEFAULT '', created_at TEXT, updated_at TEXT);
          CREATE INDEX idx_canvases_updated_at ON canvases(updated_at DESC, id DESC);
          ALTER TABLE chat_sessions ADD COLUMN canvas_id TEXT REFERENCES canvases(id);
          INSERT INTO canvases (id, name) VALUES ('default', '默认画布');
          UPDATE chat_sessions SET canvas_id = 'default';)sql",
    // version 3
    R"sql(CREATE TABLE comfy_workflows (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, api_json TEXT, description TEXT DEFAULT '', inputs TEXT, outputs TEXT, created_at TEXT, updated_at TEXT);
          CREATE INDEX idx_comfy_workflows_updated_at ON comfy_workflows(updated_at DESC, id DESC);
          INSERT INTO comfy_workflows (name) VALUES ('wf');)sql",
    // version 4
    R"sql(ALTER TABLE comfy_workflows ADD COLUMN ui_schema TEXT; ALTER TABLE comfy_workflows ADD COLUMN list_meta TEXT;)sql",
};

void _build_old_database(const std::filesystem::path& path, int version) {
    sqlite::Connection conn(path, 1000);
    for (int v = 1; v <= version; ++v) {
        conn.exec(OLD_SCHEMA_STEPS[v - 1]);
    }
    conn.exec("CREATE TABLE db_version (version INTEGER PRIMARY KEY)");
    conn.prepare("INSERT INTO db_version VALUES (?)").bind(1, version).run();
}

void _expect_current_schema(sqlite::Connection& conn) {
    EXPECT_EQ(_scalar(conn, "SELECT version FROM db_version"), 5);
    EXPECT_EQ(_scalar(conn, "SELECT COUNT(*) FROM db_version"), 1);
    EXPECT_EQ(_names(conn, "table"), (std::set<std::string>{"db_version", "canvases", "chat_sessions", "chat_messages", "comfy_workflows",
                                                            "image_context_cache"}));
    EXPECT_EQ(_names(conn, "index"),
              (std::set<std::string>{"idx_canvases_updated_at", "idx_chat_sessions_updated_at", "idx_chat_messages_session_id_id",
                                     "idx_comfy_workflows_updated_at", "idx_image_context_cache_updated_at"}));
    const auto wf = table_columns(conn, "comfy_workflows");
    ASSERT_GE(wf.size(), 2u);
    EXPECT_EQ(wf[wf.size() - 2], "ui_schema");
    EXPECT_EQ(wf.back(), "list_meta");
    EXPECT_EQ(_scalar(conn, "SELECT COUNT(*) FROM canvases WHERE id = 'default'"), 1);
}

class Migrations : public ::testing::Test {
protected:
    testing::TempDir dir;
    boost::asio::thread_pool pool{1};
    std::filesystem::path db = dir / "nested" / "vellorin.db";
};

class MigrationsOnExistingFile : public Migrations {
protected:
    MigrationsOnExistingFile() { std::filesystem::create_directories(db.parent_path()); }
};

TEST_F(Migrations, FreshDatabaseHasTheCurrentSchemaAndTheDefaultCanvas) {
    DatabaseService service(db, pool);
    sqlite::Connection conn(db, 1000);
    _expect_current_schema(conn);
    EXPECT_EQ(table_columns(conn, "chat_sessions"),
              (std::vector<std::string>{"id", "canvas_id", "created_at", "updated_at", "title", "model", "provider"}));
    auto stmt = conn.prepare("SELECT id, name, data IS NULL, description, thumbnail, created_at FROM canvases");
    ASSERT_TRUE(stmt.step());
    EXPECT_EQ(stmt.column_text(0), "default");
    EXPECT_EQ(stmt.column_text(1), "默认画布");
    EXPECT_EQ(stmt.column_int(2), 1);
    EXPECT_EQ(stmt.column_text(3), "");
    EXPECT_EQ(stmt.column_text(4), "");
    EXPECT_EQ(stmt.column_text(5).size(), std::string("2026-03-14T12:30:05.123Z").size());
    EXPECT_FALSE(stmt.step());
    auto mode = conn.prepare("PRAGMA journal_mode");
    ASSERT_TRUE(mode.step());
    EXPECT_EQ(mode.column_text(0), "wal");
}

TEST_F(Migrations, OldVersionsUpgradeToTheCurrentSchemaKeepingTheirRows) {
    for (int version = 1; version <= 4; ++version) {
        SCOPED_TRACE("from version " + std::to_string(version));
        std::filesystem::remove_all(db.parent_path());
        std::filesystem::create_directories(db.parent_path());
        _build_old_database(db, version);
        DatabaseService service(db, pool);
        sqlite::Connection conn(db, 1000);
        _expect_current_schema(conn);
        // The old session gains canvas_id (last column when it came from version 1) on "default".
        const auto columns = table_columns(conn, "chat_sessions");
        if (version == 1) {
            EXPECT_EQ(columns.back(), "canvas_id");
        }
        EXPECT_EQ(_scalar(conn, "SELECT COUNT(*) FROM chat_sessions WHERE id = 's-old' AND canvas_id = 'default' AND title = 'kept'"), 1);
        EXPECT_EQ(_scalar(conn, "SELECT COUNT(*) FROM chat_messages"), 1);
        if (version >= 3) {
            EXPECT_EQ(_scalar(conn, "SELECT COUNT(*) FROM comfy_workflows WHERE name = 'wf' AND ui_schema IS NULL"), 1);
        }
    }
}

TEST_F(MigrationsOnExistingFile, NewerVersionIsLeftAlone) {
    {
        sqlite::Connection conn(db, 1000);
        conn.exec("CREATE TABLE db_version (version INTEGER PRIMARY KEY); INSERT INTO db_version VALUES (7); CREATE TABLE future (x)");
    }
    DatabaseService service(db, pool);
    sqlite::Connection conn(db, 1000);
    EXPECT_EQ(_scalar(conn, "SELECT version FROM db_version"), 7);
    EXPECT_EQ(_names(conn, "table"), (std::set<std::string>{"db_version", "future"}));
}

TEST_F(Migrations, SecondStartRunsNoMigration) {
    { DatabaseService first(db, pool); }
    {
        // Migration 2 would put the default canvas back if it ran again.
        sqlite::Connection conn(db, 1000);
        conn.exec("DELETE FROM canvases");
    }
    DatabaseService second(db, pool);
    sqlite::Connection conn(db, 1000);
    EXPECT_EQ(_scalar(conn, "SELECT COUNT(*) FROM canvases"), 0);
    EXPECT_EQ(_scalar(conn, "SELECT version FROM db_version"), 5);
}

TEST_F(Migrations, IdempotentStepsChangeNothingOnTheCurrentSchema) {
    DatabaseService service(db, pool);
    sqlite::Connection conn(db, 1000);
    conn.exec("INSERT INTO chat_sessions (id, canvas_id) VALUES ('s1', 'other')");
    const auto before = table_columns(conn, "chat_sessions");
    migrations::MigrationManager manager;
    for (auto* m : manager.get_migrations_to_apply(0, 5)) {
        m->up(conn);
    }
    if (conn.in_transaction()) {
        conn.exec("COMMIT");
    }
    EXPECT_EQ(table_columns(conn, "chat_sessions"), before);
    EXPECT_EQ(_scalar(conn, "SELECT COUNT(*) FROM canvases"), 1);
    EXPECT_EQ(_scalar(conn, "SELECT COUNT(*) FROM chat_sessions WHERE canvas_id = 'other'"), 1);
    _expect_current_schema(conn);
}

TEST(MigrationManager, SelectsTheRangeInAscendingOrder) {
    struct Case {
        int from, to;
        std::vector<int> want;
    };
    const Case cases[] = {{0, 5, {1, 2, 3, 4, 5}}, {2, 5, {3, 4, 5}}, {4, 5, {5}}, {5, 5, {}}, {7, 5, {}}, {1, 3, {2, 3}}};
    migrations::MigrationManager manager;
    for (const auto& c : cases) {
        std::vector<int> got;
        for (auto* m : manager.get_migrations_to_apply(c.from, c.to)) {
            got.push_back(m->version);
        }
        EXPECT_EQ(got, c.want) << c.from << "->" << c.to;
    }
}

TEST_F(Migrations, FailedStartThrowsNamingTheFileAndKeepsCommittedSteps) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
    };
    const Case cases[] = {
        {"not a database", [&] { std::ofstream(db) << std::string(4096, 'x'); }},
        // A canvases table of an unknown shape makes migration 2's insert fail.
        {"migration fails",
         [&] {
             _build_old_database(db, 1);
             sqlite::Connection conn(db, 1000);
             conn.exec("CREATE TABLE canvases (other TEXT)");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(db.parent_path());
        std::filesystem::create_directories(db.parent_path());
        c.prepare();
        try {
            DatabaseService service(db, pool);
            FAIL() << "start must fail";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(db.string()), std::string::npos) << e.what();
        }
    }
    sqlite::Connection conn(db, 1000);
    EXPECT_EQ(_scalar(conn, "SELECT version FROM db_version"), 1);  // rolled back to the last commit
}

}  // namespace
}  // namespace vellorin::services
