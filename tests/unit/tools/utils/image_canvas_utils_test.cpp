#include "tools/utils/image_canvas_utils.h"

#include "unit/tools/utils/media_test_support.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <set>

namespace vellorin::tools {
namespace {

namespace asio = boost::asio;
using testing::Json;
using testing::MediaFixture;

const std::vector<std::string> ELEMENT_KEYS = {"type",
                                               "id",
                                               "x",
                                               "y",
                                               "width",
                                               "height",
                                               "angle",
                                               "fileId",
                                               "strokeColor",
                                               "fillStyle",
                                               "strokeStyle",
                                               "boundElements",
                                               "roundness",
                                               "frameId",
                                               "backgroundColor",
                                               "strokeWidth",
                                               "roughness",
                                               "opacity",
                                               "groupIds",
                                               "seed",
                                               "version",
                                               "versionNonce",
                                               "isDeleted",
                                               "index",
                                               "updated",
                                               "link",
                                               "locked",
                                               "status",
                                               "scale",
                                               "crop"};

std::vector<std::string> keys_of(const Json& obj) {
    std::vector<std::string> keys;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        keys.push_back(it.key());
    }
    return keys;
}

TEST(ImageElement, EveryKeyInOrderWithItsValue) {
    MediaFixture f;
    const Json data = Json::parse(R"({"elements":[{"type":"image","x":0,"y":0,"width":1024,"height":1024}]})");
    Json el = f.run(generate_new_image_element(f.ctx, "c", "im_abcdefgh", Json{{"width", 640}, {"height", 480}}, data));
    EXPECT_EQ(keys_of(el), ELEMENT_KEYS);
    EXPECT_EQ(el["type"], "image");
    EXPECT_EQ(el["id"], "im_abcdefgh");
    EXPECT_EQ(el["fileId"], "im_abcdefgh");
    EXPECT_EQ(el["x"].dump() + "," + el["y"].dump(), "1044,0");
    EXPECT_EQ(el["width"], 640);
    EXPECT_EQ(el["height"], 480);
    for (const char* k : {"seed", "versionNonce"}) {
        ASSERT_TRUE(el[k].is_number_integer()) << k;
        EXPECT_GE(el[k].get<int>(), 0);
        EXPECT_LT(el[k].get<int>(), 1'000'000);
    }
    EXPECT_EQ(el["scale"].dump(), "[1,1]");
    EXPECT_EQ(el["groupIds"].dump(), "[]");
    EXPECT_EQ(el["isDeleted"], false);
    EXPECT_EQ(el["status"], "saved");
    EXPECT_TRUE(el["crop"].is_null());

    // No size given: 0 by 0; no canvas data given: the stored canvas (none here) is read.
    Json bare = f.run(generate_new_image_element(f.ctx, "missing", "im_x", Json::object()));
    EXPECT_EQ(bare["width"], 0);
    EXPECT_EQ(bare["height"], 0);
    EXPECT_EQ(bare["x"], 0);
    EXPECT_EQ(bare["y"], 0);
}

TEST(ImageElement, ElementNumbersAreSpreadOut) {
    std::set<int> seen;
    for (int i = 0; i < 50; ++i) {
        seen.insert(random_element_seed());
    }
    EXPECT_GT(seen.size(), 40u);  // a constant or a badly seeded generator repeats itself
}

// Lock tests: every coroutine runs on the one test loop; posting a turn lets the spawned ones run
// up to their first real wait, so no test orders anything by time.
asio::awaitable<void> yield_turns(int n = 3) {
    for (int i = 0; i < n; ++i) {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
}

asio::awaitable<void> take_and_note(CanvasLockManager& locks, std::string canvas, std::string name, std::vector<std::string>& order) {
    auto scope = co_await locks.lock_canvas(canvas);
    order.push_back(name + "+");
    co_await yield_turns();
    order.push_back(name + "-");
}

TEST(CanvasLockManager, WaitersAreServedInArrivalOrderOneAtATime) {
    CanvasLockManager locks;
    vellorin::testing::LoopRunner loop;
    std::vector<std::string> order;
    loop.run_until_idle([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        std::optional<CanvasLockManager::Scope> first(co_await locks.lock_canvas("c"));
        for (const char* name : {"b", "c", "d"}) {
            asio::co_spawn(ex, take_and_note(locks, "c", name, order), asio::detached);
        }
        co_await yield_turns();
        EXPECT_TRUE(order.empty());  // all queued behind the holder
        first.reset();
        co_await yield_turns(20);
    }());
    EXPECT_EQ(order, (std::vector<std::string>{"b+", "b-", "c+", "c-", "d+", "d-"}));
}

TEST(CanvasLockManager, CancelledWaiterLeavesTheQueue) {
    CanvasLockManager locks;
    vellorin::testing::LoopRunner loop;
    std::vector<std::string> order;
    std::optional<bool> cancelled_got_error;
    loop.run_until_idle([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        std::optional<CanvasLockManager::Scope> first(co_await locks.lock_canvas("c"));
        asio::cancellation_signal signal;
        asio::co_spawn(ex, take_and_note(locks, "c", "b", order), asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                           cancelled_got_error = false;
                           if (e) {
                               try {
                                   std::rethrow_exception(e);
                               } catch (const boost::system::system_error&) {
                                   cancelled_got_error = true;
                               } catch (...) {
                               }
                           }
                       }));
        asio::co_spawn(ex, take_and_note(locks, "c", "c", order), asio::detached);
        co_await yield_turns();
        signal.emit(asio::cancellation_type::terminal);
        co_await yield_turns();
        EXPECT_EQ(cancelled_got_error, std::optional<bool>(true));
        first.reset();
        co_await yield_turns(20);
        // The lock is free again afterwards: a new caller gets it at once.
        auto again = co_await locks.lock_canvas("c");
        order.push_back("again");
    }());
    EXPECT_EQ(order, (std::vector<std::string>{"c+", "c-", "again"}));
}

TEST(CanvasLockManager, DifferentCanvasesDoNotWait) {
    CanvasLockManager locks;
    vellorin::testing::LoopRunner loop;
    std::vector<std::string> order;
    loop.run_until_idle([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        std::optional<CanvasLockManager::Scope> held(co_await locks.lock_canvas("c1"));
        asio::co_spawn(ex, take_and_note(locks, "c1", "same", order), asio::detached);
        asio::co_spawn(ex, take_and_note(locks, "c2", "other", order), asio::detached);
        co_await yield_turns(10);
        EXPECT_EQ(order, (std::vector<std::string>{"other+", "other-"}));
        held.reset();
        co_await yield_turns(10);
    }());
    EXPECT_EQ(order, (std::vector<std::string>{"other+", "other-", "same+", "same-"}));
}

class SaveImageToCanvas : public ::testing::Test {
protected:
    MediaFixture f;
};

TEST_F(SaveImageToCanvas, AddsElementAndRecordStoresAndAnnounces) {
    f.db.create_canvas_sync("c1", "Canvas");
    f.db.save_canvas_data_sync("c1", R"({"elements":[{"type":"text","x":1,"y":2}],"appState":{"zoom":{"value":1}},"files":{}})",
                               std::string("thumb"));
    const std::string url = f.run(save_image_to_canvas(f.ctx, "s1", "c1", "abcdefghij.png", "image/png", 1024, 768));
    EXPECT_EQ(url, "/api/file/abcdefghij.png");
    const std::string url2 = f.run(save_image_to_canvas(f.ctx, "s1", "c1", "bbbbbbbbbb.png", "image/png", 10, 10));

    Json data = f.canvas_data("c1");
    EXPECT_EQ(data["appState"]["zoom"]["value"], 1);  // what the server does not touch is kept
    ASSERT_EQ(data["elements"].size(), 3u);
    const Json& el = data["elements"][1];
    const std::string file_id = el["id"];
    EXPECT_EQ(file_id.substr(0, 3), "im_");
    EXPECT_EQ(file_id.size(), 11u);
    EXPECT_EQ(el["fileId"], file_id);
    EXPECT_EQ(el["x"].dump() + "," + el["y"].dump(), "0,0");
    EXPECT_EQ(el["width"], 1024);
    EXPECT_EQ(data["elements"][2]["x"].dump() + "," + data["elements"][2]["y"].dump(), "1044,0");

    const Json& rec = data["files"][file_id];
    EXPECT_EQ(keys_of(rec), (std::vector<std::string>{"mimeType", "id", "dataURL", "created"}));
    EXPECT_EQ(rec["mimeType"], "image/png");
    EXPECT_EQ(rec["id"], file_id);
    EXPECT_EQ(rec["dataURL"], "/api/file/abcdefghij.png");
    EXPECT_TRUE(rec["created"].is_number_integer());
    EXPECT_GT(rec["created"].get<std::int64_t>(), 1'600'000'000'000);

    auto events = f.events_of("image_generated");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(keys_of(events[0]), (std::vector<std::string>{"canvas_id", "session_id", "type", "element", "file", "image_url"}));
    EXPECT_EQ(events[0]["canvas_id"], "c1");
    EXPECT_EQ(events[0]["session_id"], "s1");
    EXPECT_EQ(events[0]["element"], el);
    EXPECT_EQ(events[0]["file"], rec);
    EXPECT_EQ(events[0]["image_url"], rec["dataURL"]);
    EXPECT_EQ(events[1]["image_url"], url2);
}

TEST_F(SaveImageToCanvas, MissingCanvasStillAnnouncesAtTheOrigin) {
    for (const char* id : {"nope", ""}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(f.run(save_image_to_canvas(f.ctx, "s", id, "x.png", "image/png", 5, 5)), "/api/file/x.png");
        EXPECT_TRUE(f.db.get_canvas_data_sync(id).is_null());
        auto events = f.events_of("image_generated");
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back()["element"]["x"], 0);
        EXPECT_EQ(events.back()["element"]["y"], 0);
    }
}

TEST_F(SaveImageToCanvas, DocumentOfAnotherShapeIsRefusedAndKept) {
    const char* docs[] = {R"([1,2])", R"({"elements":{"a":1}})", R"({"files":[]})"};
    for (const char* doc : docs) {
        SCOPED_TRACE(doc);
        f.db.create_canvas_sync("odd", "Odd");
        f.db.save_canvas_data_sync("odd", doc, std::nullopt);
        EXPECT_THROW(f.run(save_image_to_canvas(f.ctx, "s", "odd", "x.png", "image/png", 5, 5)), std::runtime_error);
        EXPECT_EQ(f.canvas_data("odd"), Json::parse(doc));
        f.db.delete_canvas_sync("odd");
    }
    EXPECT_TRUE(f.events_of("image_generated").empty());
    // The lock was given back on the failure.
    f.db.create_canvas_sync("odd", "Odd");
    EXPECT_NO_THROW(f.run(save_image_to_canvas(f.ctx, "s", "odd", "x.png", "image/png", 5, 5)));
}

}  // namespace
}  // namespace vellorin::tools
