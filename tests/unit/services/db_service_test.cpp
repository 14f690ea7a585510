#include "services/db_service.h"

#include "platform/sqlite/sqlite.h"
#include "platform/loop/loop.h"
#include "support/loop_runner.h"
#include "support/temp_dir.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vellorin::services {
namespace {

class Store : public ::testing::Test {
protected:
    testing::TempDir dir;
    boost::asio::thread_pool pool{2};
    std::filesystem::path path = dir / "vellorin.db";
    DatabaseService db{path, pool};

    // Pins a timestamp so that ordering does not depend on the millisecond clock.
    void set_updated_at(const std::string& table, const std::string& id, const std::string& ts) {
        sqlite::Connection conn(path, 1000);
        conn.prepare("UPDATE " + table + " SET updated_at = ? WHERE id = ?").bind(1, ts).bind(2, id).run();
    }
    std::string column(const std::string& sql) {
        sqlite::Connection conn(path, 1000);
        auto stmt = conn.prepare(sql);
        EXPECT_TRUE(stmt.step());
        return stmt.is_null(0) ? "<null>" : stmt.column_text(0);
    }
};

Json _user(const Json& content) { return Json{{"role", "user"}, {"content", content}}; }

TEST_F(Store, CanvasListingOrderFollowsSavesNotRenames) {
    db.create_canvas_sync("a", "A");
    db.create_canvas_sync("b", "B");
    set_updated_at("canvases", "default", "2020-01-01T00:00:00.000Z");
    set_updated_at("canvases", "a", "2021-01-01T00:00:00.000Z");
    set_updated_at("canvases", "b", "2022-01-01T00:00:00.000Z");
    auto ids = [&] {
        std::vector<std::string> out;
        for (const auto& c : db.list_canvases_sync()) {
            out.push_back(c["id"]);
        }
        return out;
    };
    EXPECT_EQ(ids(), (std::vector<std::string>{"b", "a", "default"}));
    db.rename_canvas_sync("default", "renamed");
    EXPECT_EQ(ids(), (std::vector<std::string>{"b", "a", "default"}));
    db.save_canvas_data_sync("default", R"({"elements":[]})", std::nullopt);
    EXPECT_EQ(ids(), (std::vector<std::string>{"default", "b", "a"}));

    const Json first = db.list_canvases_sync()[0];
    EXPECT_EQ(first["name"], "renamed");
    EXPECT_TRUE(first["thumbnail"].is_null());  // a save without thumbnail clears it
    std::vector<std::string> keys;
    for (const auto& [k, v] : first.items()) {
        keys.push_back(k);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "thumbnail", "created_at", "updated_at"}));
    EXPECT_THROW(db.create_canvas_sync("a", "again"), sqlite::Error);
}

TEST_F(Store, CanvasDataReadsBackAndMissingOrUnsavedCanvasesHaveTheirForms) {
    EXPECT_TRUE(db.get_canvas_data_sync("nope").is_null());
    db.create_canvas_sync("c1", "One");
    db.create_chat_session_sync("s1", "m", "p", "c1", "t");
    db.create_chat_session_sync("s2", "m", "p", "other", "t");
    Json got = db.get_canvas_data_sync("c1");
    EXPECT_EQ(got["data"], Json::object());
    EXPECT_EQ(got["name"], "One");
    ASSERT_EQ(got["sessions"].size(), 1u);
    EXPECT_EQ(got["sessions"][0]["id"], "s1");

    db.save_canvas_data_sync("c1", R"({"elements":[{"id":"e"}],"files":{},"appState":{"z":1,"a":2}})", std::string("thumb"));
    got = db.get_canvas_data_sync("c1");
    EXPECT_EQ(got["data"]["elements"][0]["id"], "e");
    EXPECT_EQ(got["data"]["appState"].begin().key(), "z");  // document key order kept
    EXPECT_EQ(column("SELECT thumbnail FROM canvases WHERE id = 'c1'"), "thumb");

    db.save_canvas_data_sync("missing", "{}", std::nullopt);  // no row, no error
    db.delete_canvas_sync("c1");
    EXPECT_TRUE(db.get_canvas_data_sync("c1").is_null());
    EXPECT_EQ(db.list_sessions_sync("c1").size(), 1u);  // sessions outlive their canvas

    db.create_canvas_sync("bad", "Bad");
    {
        sqlite::Connection conn(path, 1000);
        conn.exec("UPDATE canvases SET data = '{broken' WHERE id = 'bad'");
    }
    EXPECT_ANY_THROW(db.get_canvas_data_sync("bad"));
}

TEST_F(Store, SessionInsertIsIgnoredWhenTheIdExists) {
    db.create_chat_session_sync("s", "m1", "p1", "c1", std::nullopt);
    db.create_chat_session_sync("s", "m2", "p2", "c2", std::string("other"));
    const Json rows = db.list_sessions_sync("");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["model"], "m1");
    EXPECT_EQ(rows[0]["provider"], "p1");
    EXPECT_EQ(column("SELECT canvas_id FROM chat_sessions WHERE id = 's'"), "c1");
}

TEST_F(Store, HistoryKeepsStorageOrderAndSkipsEmptyAndBrokenRows) {
    db.create_message_sync("s", "user", _user("one").dump());
    db.create_message_sync("s", "assistant", "{not json");
    db.create_message_sync("s", "assistant", "");
    // Another program may have written a row that would overflow the stack once served.
    db.create_message_sync("s", "assistant", std::string(100000, '[') + std::string(100000, ']'));
    db.create_message_sync("s", "assistant", Json{{"role", "assistant"}, {"content", "two"}}.dump());
    db.create_message_sync("other", "user", _user("x").dump());
    const Json history = db.get_chat_history_sync("s");
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0]["content"], "one");
    EXPECT_EQ(history[1]["content"], "two");
    EXPECT_EQ(db.get_chat_history_sync("nobody"), Json::array());
}

TEST(SessionTitle, ExtractionFromMessageForms) {
    struct Case {
        const char* name;
        Json message;
        std::string want;
    };
    const std::string long_line(250, 'x');
    const std::string chinese_long = [] {
        std::string s;
        for (int i = 0; i < 210; ++i)
            s += "画";
        return s;
    }();
    const Case cases[] = {
        {"plain text", _user("hello"), "hello"},
        {"blank first line", _user("\n   some words here  \nsecond line"), "some words here"},
        {"crlf lines", _user("first\r\nsecond"), "first"},
        {"ideographic spaces", _user("\u3000标题\u3000\n下一行"), "标题"},
        {"list image then text",
         _user(
             Json::array({{{"type", "image_url"}, {"image_url", {{"url", "x"}}}}, {{"type", "text"}, {"text", "  from text part\nmore"}}})),
         "from text part"},
        {"list text not a string", _user(Json::array({{{"type", "text"}, {"text", 5}}, {{"type", "text"}, {"text", "ok"}}})), "ok"},
        {"object content", _user(Json{{"text", "obj text"}}), "obj text"},
        {"number content", _user(5), ""},
        {"only blanks", _user(" \n\t \n"), ""},
        {"no content", Json{{"role", "user"}}, ""},
        {"not an object", Json::array(), ""},
        {"cut at 200", _user(long_line), std::string(200, 'x')},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_extract_session_title_from_message(c.message), c.want) << c.name;
    }
    // 200 characters, not bytes: a multi-byte text is never cut inside a character.
    const std::string cut = _extract_session_title_from_message(_user(chinese_long));
    EXPECT_EQ(cut.size(), 200u * 3u);
}

TEST_F(Store, ListingTitlesUntitledSessionsFromTheirFirstMessage) {
    db.create_chat_session_sync("untitled", "m", "p", "c", std::nullopt);
    db.create_chat_session_sync("blank", "m", "p", "c", std::string("  "));
    db.create_chat_session_sync("titled", "m", "p", "c", std::string("Keep"));
    db.create_chat_session_sync("broken", "m", "p", "c", std::nullopt);
    db.create_chat_session_sync("empty", "m", "p", "c", std::nullopt);
    db.create_message_sync("untitled", "user", _user("\n  first words \nsecond").dump());
    db.create_message_sync("untitled", "user", _user("later").dump());
    db.create_message_sync("blank", "user", _user("from blank").dump());
    db.create_message_sync("titled", "user", _user("ignored").dump());
    db.create_message_sync("broken", "user", "{oops");
    const char* order[] = {"untitled", "blank", "titled", "broken", "empty"};
    for (int i = 0; i < 5; ++i) {
        set_updated_at("chat_sessions", order[i], "2020-01-0" + std::to_string(9 - i) + "T00:00:00.000Z");
    }

    const Json first = db.list_sessions_sync("c");
    std::vector<std::string> ids;
    for (const auto& s : first) {
        ids.push_back(s["id"]);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"untitled", "blank", "titled", "broken", "empty"}));
    EXPECT_EQ(first[0]["title"], "first words");
    EXPECT_EQ(first[0]["updated_at"], "2020-01-09T00:00:00.000Z");  // this answer still shows the old time
    EXPECT_EQ(first[1]["title"], "from blank");
    EXPECT_EQ(first[2]["title"], "Keep");
    EXPECT_TRUE(first[3]["title"].is_null());
    EXPECT_TRUE(first[4]["title"].is_null());

    EXPECT_EQ(column("SELECT title FROM chat_sessions WHERE id = 'untitled'"), "first words");
    EXPECT_GT(column("SELECT updated_at FROM chat_sessions WHERE id = 'untitled'"), "2025");
    EXPECT_EQ(column("SELECT updated_at FROM chat_sessions WHERE id = 'broken'"), "2020-01-06T00:00:00.000Z");
    EXPECT_EQ(column("SELECT updated_at FROM chat_sessions WHERE id = 'titled'"), "2020-01-07T00:00:00.000Z");
    EXPECT_EQ(db.list_sessions_sync("elsewhere"), Json::array());

    // The text form is the wire form of the same listing.
    db.create_chat_session_sync("odd", std::nullopt, "p\"q\\", "c", std::string("tab\tline\n画"));
    EXPECT_EQ(db.list_sessions_text_sync("c"), db.list_sessions_sync("c").dump());
    EXPECT_EQ(db.list_sessions_text_sync(""), db.list_sessions_sync("").dump());
    EXPECT_EQ(db.list_sessions_text_sync("elsewhere"), "[]");
}

TEST_F(Store, ImageContextCacheUpserts) {
    EXPECT_TRUE(db.get_image_context_cache_sync("f.png").is_null());
    db.upsert_image_context_cache_sync("f.png", std::nullopt, "unavailable", std::nullopt);
    db.upsert_image_context_cache_sync("f.png", std::string("a cat"), "ready", std::string("qwen"));
    const Json row = db.get_image_context_cache_sync("f.png");
    EXPECT_EQ(row["summary_text"], "a cat");
    EXPECT_EQ(row["summary_status"], "ready");
    EXPECT_EQ(row["provider"], "qwen");
    EXPECT_EQ(row.size(), 5u);
}

TEST_F(Store, WorkflowsRoundTrip) {
    db.create_comfy_workflow_sync({"first", R"({"1":{}})", "d", "[]", "[]", std::nullopt, std::nullopt});
    db.create_comfy_workflow_sync({"second", "not json", "", "[]", "[]", std::string("{}"), std::string("{}")});
    const Json all = db.list_comfy_workflows_sync();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]["name"], "second");  // newest first
    const auto first_id = db.get_comfy_workflow_id_by_name_sync("first");
    ASSERT_TRUE(first_id);
    EXPECT_EQ(db.get_comfy_workflow_sync(*first_id), Json::parse(R"({"1":{}})"));
    EXPECT_EQ(db.get_comfy_workflow_id_by_name_sync("none"), std::nullopt);
    const auto second_id = *db.get_comfy_workflow_id_by_name_sync("second");
    try {
        db.get_comfy_workflow_sync(second_id);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Stored workflow api_json is not valid JSON: ", 0), 0u);
    }
    EXPECT_ANY_THROW(db.get_comfy_workflow_sync(999));
    db.update_comfy_workflow_sync(*first_id, {"renamed", "{}", "", "[]", "[]", std::nullopt, std::string("{\"x\":1}")});
    EXPECT_EQ(db.get_comfy_workflow_record_sync(*first_id)["list_meta"], "{\"x\":1}");
    db.delete_comfy_workflow_sync(*first_id);
    EXPECT_TRUE(db.get_comfy_workflow_record_sync(*first_id).is_null());
}

// A second connection really holds the database locked; the write must wait and retry.
TEST(StoreLockRetry, WorkflowWriteRetriesWhileAnotherConnectionHoldsTheLock) {
    testing::TempDir dir;
    boost::asio::thread_pool pool{1};
    const auto path = dir / "vellorin.db";
    std::vector<std::chrono::milliseconds> waits;
    std::size_t release_after = 3;
    auto holder = std::make_unique<sqlite::Connection>(path, 0);
    DatabaseTimings timings;
    timings.write_busy_timeout_ms = 1;
    timings.sleep = [&](std::chrono::milliseconds d) {
        waits.push_back(d);
        if (waits.size() == release_after) {
            holder->exec("COMMIT");
        }
    };
    DatabaseService db(path, pool, timings);
    holder->exec("BEGIN EXCLUSIVE");
    db.create_comfy_workflow_sync({"wf", "{}", "", "[]", "[]", std::nullopt, std::nullopt});
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(150), std::chrono::milliseconds(300),
                                                             std::chrono::milliseconds(450)}));
    EXPECT_TRUE(db.get_comfy_workflow_id_by_name_sync("wf"));

    // Held for good: eight attempts, seven waits, then the error reaches the caller.
    waits.clear();
    holder->exec("BEGIN EXCLUSIVE");
    release_after = 0;
    EXPECT_THROW(db.delete_comfy_workflow_sync(1), sqlite::Error);
    EXPECT_EQ(waits.size(), 7u);
    EXPECT_EQ(waits.back(), std::chrono::milliseconds(1050));
}

// Writes that wait for a lock held elsewhere give the pool back between tries: other pool work
// (here a trivial job on the only thread) finishes while they wait, and they all land once the
// lock is released.
TEST(StoreLockWait, AsyncWritesWaitOnTheLoopNotInThePool) {
    testing::TempDir dir;
    boost::asio::thread_pool pool{1};
    const auto path = dir / "vellorin.db";
    DatabaseService db(path, pool);
    db.create_canvas_sync("c", "C");
    sqlite::Connection holder(path, 0);
    holder.exec("BEGIN EXCLUSIVE");

    boost::asio::io_context ioc;
    bool released = false;
    bool other_work_done_while_locked = false;
    int saved = 0;
    for (int i = 0; i < 3; ++i) {
        boost::asio::co_spawn(
            ioc,
            [&, i]() -> boost::asio::awaitable<void> {
                if (co_await db.save_canvas_data("c", "{\"n\":" + std::to_string(i) + "}", std::nullopt)) {
                    ++saved;
                }
            },
            boost::asio::detached);
    }
    boost::asio::co_spawn(
        ioc,
        [&]() -> boost::asio::awaitable<void> {
            co_await loop::sleep_for(std::chrono::milliseconds(100));
            co_await loop::run_blocking(pool, [] { return 0; });
            other_work_done_while_locked = !released;
            co_await loop::sleep_for(std::chrono::milliseconds(200));
            released = true;
            holder.exec("COMMIT");
        },
        boost::asio::detached);
    ioc.run();
    EXPECT_TRUE(other_work_done_while_locked);
    EXPECT_EQ(saved, 3);
}

TEST_F(Store, SavingAMissingCanvasStoresNothingAndSaysSo) {
    EXPECT_FALSE(db.save_canvas_data_sync("gone", "{}", std::nullopt));
    EXPECT_FALSE(testing::run_sync(db.save_canvas_data("gone", "{}", std::nullopt)));
    EXPECT_TRUE(db.get_canvas_data_sync("gone").is_null());
    EXPECT_TRUE(db.save_canvas_data_sync("default", "{}", std::nullopt));
}

TEST(StorePermissions, DatabaseFilesAndTheFolderMadeForThemAreOwnerOnly) {
    testing::TempDir dir;
    boost::asio::thread_pool pool{1};
    const auto path = dir / "made" / "vellorin.db";
    DatabaseService db(path, pool);
    db.create_canvas_sync("p", "P");
    auto mode = [](const std::filesystem::path& p) { return std::filesystem::status(p).permissions() & std::filesystem::perms::all; };
    using std::filesystem::perms;
    EXPECT_EQ(mode(path.parent_path()), perms::owner_all);
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const std::filesystem::path file = path.string() + suffix;
        if (std::filesystem::exists(file)) {
            SCOPED_TRACE(file.string());
            EXPECT_EQ(mode(file), perms::owner_read | perms::owner_write);
        }
    }
}

// The process is killed (SIGKILL) the moment the save returns; the next open must see the save.
TEST_F(Store, SaveSurvivesAKillRightAfterItReturns) {
    std::string big(5 * 1024 * 1024, 'x');
    const std::string document = R"({"elements":[{"id":"e","data":")" + big + R"("}],"files":{}})";
    for (int round = 0; round < 3; ++round) {
        const std::string id = "kill" + std::to_string(round);
        db.create_canvas_sync(id, "K");
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            DatabaseService child(path, pool);
            child.save_canvas_data_sync(id, document, std::string("thumb"));
            ::kill(::getpid(), SIGKILL);
            ::_exit(3);  // not reached
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        DatabaseService reopened(path, pool);
        const Json got = reopened.get_canvas_data_sync(id);
        ASSERT_FALSE(got.is_null());
        EXPECT_EQ(got["data"]["elements"][0]["data"].get_ref<const std::string&>().size(), big.size());
        EXPECT_EQ(column("SELECT thumbnail FROM canvases WHERE id = '" + id + "'"), "thumb");
    }
}

TEST_F(Store, AsyncOperationsRunOnThePoolAndResumeOnTheLoop) {
    boost::asio::io_context io;
    auto loop_thread = std::this_thread::get_id();
    auto fut = boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<Json> {
            co_await db.create_canvas("async", "Async");
            co_await db.save_canvas_data("async", R"({"elements":[1]})", std::string("t"));
            EXPECT_EQ(std::this_thread::get_id(), loop_thread);
            co_return co_await db.get_canvas_data("async");
        },
        boost::asio::use_future);
    io.run();
    EXPECT_EQ(fut.get()["data"]["elements"][0], 1);
}

}  // namespace
}  // namespace vellorin::services
