#pragma once
// A thin RAII layer over the SQLite C API: one connection, prepared statements with typed binds
// and columns, and one exception type that keeps SQLite's result code. A Connection is used by one
// thread at a time; every store operation opens its own.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

struct sqlite3;
struct sqlite3_stmt;

namespace vellorin::sqlite {

class Error : public std::runtime_error {
public:
    Error(int code, const std::string& message);
    int code() const { return code_; }  // primary result code (SQLITE_BUSY, SQLITE_LOCKED, ...)
    int extended_code() const { return extended_code_; }
    void set_extended_code(int c) { extended_code_ = c; }

private:
    int code_;
    int extended_code_;
};

// True for the "database is locked" / "database table is locked" family that callers may retry.
bool is_locked_error(const Error& e);

class Statement;

class Connection {
public:
    // Opens (creating if needed) the database file. `busy_timeout_ms` is how long a statement waits
    // for a lock held by another connection before failing with SQLITE_BUSY.
    Connection(const std::filesystem::path& path, int busy_timeout_ms);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;

    // Runs one or more statements without results.
    void exec(std::string_view sql);
    Statement prepare(std::string_view sql);
    void set_busy_timeout(int ms);
    // Rows changed by the most recent INSERT/UPDATE/DELETE.
    int changes() const;
    std::int64_t last_insert_rowid() const;
    bool in_transaction() const;  // false while SQLite is in autocommit mode
    // Rolls back an open transaction, if any; for clean-up paths, so it never throws.
    void rollback_if_open() noexcept;

    sqlite3* handle() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

class Statement {
public:
    Statement(Connection& conn, std::string_view sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement(Statement&& other) noexcept;

    // Parameters are 1-based, as in SQLite.
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, const std::optional<std::string>& text);
    Statement& bind_null(int index);
    // Binds text without copying it; `text` must stay alive and unchanged until the statement
    // has run (or is reset).
    Statement& bind_static(int index, std::string_view text);

    // Advances to the next row; false when the statement is done.
    bool step();
    // Runs a statement that returns no rows (or whose rows are not wanted).
    void run();
    void reset();

    bool is_null(int column) const;
    std::string column_text(int column) const;
    std::optional<std::string> column_optional_text(int column) const;
    // The text of a column without copying; valid until the next step/reset.
    std::string_view column_view(int column) const;
    std::int64_t column_int(int column) const;
    int column_count() const;

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// Runs `fn` inside BEGIN IMMEDIATE ... COMMIT, rolling back when it throws.
template <class Fn>
auto with_transaction(Connection& conn, Fn&& fn) {
    conn.exec("BEGIN IMMEDIATE");
    try {
        if constexpr (std::is_void_v<decltype(fn())>) {
            fn();
            conn.exec("COMMIT");
        } else {
            auto result = fn();
            conn.exec("COMMIT");
            return result;
        }
    } catch (...) {
        conn.rollback_if_open();
        throw;
    }
}

}  // namespace vellorin::sqlite
