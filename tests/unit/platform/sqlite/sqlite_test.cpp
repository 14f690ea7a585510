#include "platform/sqlite/sqlite.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace vellorin::sqlite {
namespace {

TEST(Sqlite, BindsAndReadsNullTextAndIntegers) {
    testing::TempDir dir;
    Connection conn(dir / "t.db", 1000);
    conn.exec("CREATE TABLE t (a TEXT, b INTEGER)");
    conn.prepare("INSERT INTO t VALUES (?, ?)").bind(1, std::string_view("x\0y", 3)).bind(2, 42).run();
    conn.prepare("INSERT INTO t VALUES (?, ?)").bind(1, std::optional<std::string>()).bind(2, std::int64_t{1} << 40).run();
    auto stmt = conn.prepare("SELECT a, b FROM t ORDER BY rowid");
    ASSERT_TRUE(stmt.step());
    EXPECT_EQ(stmt.column_text(0), std::string("x\0y", 3));  // embedded NUL kept: lengths, not C strings
    EXPECT_EQ(stmt.column_int(1), 42);
    ASSERT_TRUE(stmt.step());
    EXPECT_TRUE(stmt.is_null(0));
    EXPECT_EQ(stmt.column_optional_text(0), std::nullopt);
    EXPECT_EQ(stmt.column_int(1), std::int64_t{1} << 40);
    EXPECT_FALSE(stmt.step());
}

TEST(Sqlite, ErrorsCarryCodesAndLockedIsRecognised) {
    testing::TempDir dir;
    Connection a(dir / "t.db", 0);
    Connection b(dir / "t.db", 0);
    a.exec("CREATE TABLE t (x)");
    a.exec("BEGIN EXCLUSIVE");
    try {
        b.exec("INSERT INTO t VALUES (1)");
        FAIL() << "write under an exclusive lock must fail";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), SQLITE_BUSY);
        EXPECT_TRUE(is_locked_error(e));
    }
    try {
        a.prepare("SELECT * FROM missing");
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), SQLITE_ERROR);
        EXPECT_FALSE(is_locked_error(e));
    }
}

TEST(Sqlite, TransactionRollsBackWhenTheBodyThrows) {
    testing::TempDir dir;
    Connection conn(dir / "t.db", 1000);
    conn.exec("CREATE TABLE t (x)");
    EXPECT_THROW(with_transaction(conn,
                                  [&] {
                                      conn.exec("INSERT INTO t VALUES (1)");
                                      throw std::runtime_error("boom");
                                  }),
                 std::runtime_error);
    EXPECT_FALSE(conn.in_transaction());
    auto stmt = conn.prepare("SELECT COUNT(*) FROM t");
    ASSERT_TRUE(stmt.step());
    EXPECT_EQ(stmt.column_int(0), 0);
}

}  // namespace
}  // namespace vellorin::sqlite
