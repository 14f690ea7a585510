#include "services/tool_confirmation_manager.h"

#include "platform/loop/loop.h"
#include "support/loop_runner.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace vellorin::services {
namespace {

using namespace std::chrono_literals;

// Long enough that no test here ever reaches it unless it means to.
constexpr auto NEVER = std::chrono::milliseconds(std::chrono::hours(1));

// Registers a call and runs `answer` on the loop once the waiter has suspended on its first poll.
bool answered(ToolConfirmationManager& m, const std::function<void(ToolConfirmationManager&)>& answer) {
    vellorin::testing::LoopRunner loop;
    auto both = [](ToolConfirmationManager& m, std::function<void(ToolConfirmationManager&)> answer) -> boost::asio::awaitable<bool> {
        auto ex = co_await boost::asio::this_coro::executor;
        boost::asio::post(ex, [&m, answer] { answer(m); });
        co_return co_await m.request_confirmation("call-1", "s1", "generate_video", Json{{"prompt", "a cat"}});
    };
    return loop.run(both(m, answer));
}

TEST(ToolConfirmationManager, AnUnknownIdIsRefused) {
    ToolConfirmationManager m;
    EXPECT_FALSE(m.confirm_tool("nope"));
    EXPECT_FALSE(m.cancel_confirmation("nope"));
    EXPECT_FALSE(m.get_pending_request("nope"));
}

TEST(ToolConfirmationManager, TheAnswerEndsTheWaitAndASecondAnswerIsRefused) {
    struct Case {
        const char* name;
        std::function<void(ToolConfirmationManager&)> answer;
        bool want;
    };
    const Case cases[] = {
        {"confirmed", [](ToolConfirmationManager& m) { EXPECT_TRUE(m.confirm_tool("call-1")); }, true},
        {"cancelled", [](ToolConfirmationManager& m) { EXPECT_TRUE(m.cancel_confirmation("call-1")); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ToolConfirmationManager m(NEVER, 1ms);
        EXPECT_EQ(answered(m, c.answer), c.want);
        const auto rec = m.get_pending_request("call-1");
        ASSERT_TRUE(rec);
        EXPECT_EQ(rec->confirmed, c.want);
        EXPECT_EQ(rec->session_id, "s1");
        EXPECT_EQ(rec->tool_name, "generate_video");
        EXPECT_EQ(rec->arguments, (Json{{"prompt", "a cat"}}));
        EXPECT_FALSE(m.confirm_tool("call-1"));
        EXPECT_FALSE(m.cancel_confirmation("call-1"));
    }
}

TEST(ToolConfirmationManager, ARecordRemovedWhileWaitingEndsTheWait) {
    auto now = std::chrono::system_clock::now();
    ToolConfirmationManager m(NEVER, 1ms, [&now] { return now; });
    EXPECT_FALSE(answered(m, [&now](ToolConfirmationManager& m) {
        now += std::chrono::hours(2);
        m.cleanup_expired();
    }));
    EXPECT_FALSE(m.get_pending_request("call-1"));
}

TEST(ToolConfirmationManager, NobodyAnsweringTimesOutAsCancelled) {
    ToolConfirmationManager m(20ms, 2ms);
    vellorin::testing::LoopRunner loop;
    EXPECT_FALSE(loop.run(m.request_confirmation("call-1", "s1", "t", Json::object())));
    const auto rec = m.get_pending_request("call-1");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->confirmed, false);
    EXPECT_FALSE(m.confirm_tool("call-1"));
}

TEST(ToolConfirmationManager, CancellingTheWaitingToolEndsTheWait) {
    ToolConfirmationManager m(NEVER, 1ms);
    boost::asio::io_context ioc;
    std::exception_ptr ended;
    bool finished = false;
    auto wait = [](ToolConfirmationManager& m) -> boost::asio::awaitable<void> {
        co_await m.request_confirmation("call-1", "s1", "t", Json::object());
    };
    auto task = loop::spawn_task(ioc.get_executor(), wait(m), "confirm", [&](std::exception_ptr e) {
        ended = e;
        finished = true;
    });
    boost::asio::post(ioc, [&] { task.cancel(); });
    ioc.run();
    ASSERT_TRUE(finished);
    EXPECT_TRUE(loop::is_cancellation(ended));
    // The tool is gone, so a late answer must not be reported as taken.
    EXPECT_FALSE(m.confirm_tool("call-1"));
    EXPECT_EQ(m.get_pending_request("call-1")->confirmed, false);
}

TEST(ToolConfirmationManager, ARepeatedIdReplacesTheEarlierRequest) {
    ToolConfirmationManager m(NEVER, 1ms);
    vellorin::testing::LoopRunner loop;
    auto two = [](ToolConfirmationManager& m) -> boost::asio::awaitable<std::pair<bool, bool>> {
        auto ex = co_await boost::asio::this_coro::executor;
        std::optional<bool> first;
        boost::asio::co_spawn(ex, m.request_confirmation("call-1", "s1", "old", Json::object()),
                              [&first](std::exception_ptr, bool r) { first = r; });
        co_await boost::asio::post(ex, boost::asio::use_awaitable);  // the first waiter registers
        boost::asio::post(ex, [&m] { EXPECT_TRUE(m.confirm_tool("call-1")); });
        const bool second = co_await m.request_confirmation("call-1", "s1", "new", Json::object());
        while (!first) {
            co_await boost::asio::post(ex, boost::asio::use_awaitable);
        }
        co_return std::pair{*first, second};
    };
    // The earlier waiter's record is gone (it gives up, false); the answer reaches the new one.
    EXPECT_EQ(loop.run(two(m)), (std::pair{false, true}));
    EXPECT_EQ(m.get_pending_request("call-1")->tool_name, "new");
}

TEST(ToolConfirmationManager, CleanupRemovesOnlyRecordsOlderThanTheTimeout) {
    auto now = std::chrono::system_clock::now();
    ToolConfirmationManager m(5min, 1ms, [&now] { return now; });
    vellorin::testing::LoopRunner loop;
    auto register_and_cancel = [](ToolConfirmationManager& m, std::string id) -> boost::asio::awaitable<bool> {
        auto ex = co_await boost::asio::this_coro::executor;
        boost::asio::post(ex, [&m, id] { m.cancel_confirmation(id); });
        co_return co_await m.request_confirmation(id, "s", "t", Json::object());
    };
    loop.run(register_and_cancel(m, "old"));
    now += 4min;
    loop.run(register_and_cancel(m, "young"));
    now += 2min;
    m.cleanup_expired();
    EXPECT_FALSE(m.get_pending_request("old"));
    EXPECT_TRUE(m.get_pending_request("young"));
}

}  // namespace
}  // namespace vellorin::services
