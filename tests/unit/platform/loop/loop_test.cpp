#include "platform/loop/loop.h"
#include "platform/loop/socket_deadline.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace vellorin::loop {
namespace {

using namespace std::chrono_literals;

// Capturing lambdas handed straight to run_blocking inside a co_await are the common call shape;
// some compilers destroy such temporaries twice, which the sanitizer build reports here.
asio::awaitable<std::string> _blocking_round_trip(asio::thread_pool& pool, std::thread::id loop_thread) {
    std::string big(200, 'x');
    std::string out = co_await run_blocking(pool, [big, extra = std::string(300, 'y')] {
        EXPECT_NE(std::this_thread::get_id(), std::thread::id{});
        return big + extra;
    });
    EXPECT_EQ(std::this_thread::get_id(), loop_thread);  // resumed on the loop, not the pool
    try {
        co_await run_blocking(pool, [big]() -> int { throw std::runtime_error("disk full " + big.substr(0, 1)); });
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "disk full x");
    }
    co_await run_blocking(pool, [] {});
    co_return out;
}

TEST(RunBlocking, ResultsExceptionsAndThreads) {
    asio::io_context ioc;
    asio::thread_pool pool(2);
    std::string result;
    spawn_task(
        ioc.get_executor(),
        [](asio::thread_pool& p, std::string& r) -> asio::awaitable<void> {
            r = co_await _blocking_round_trip(p, std::this_thread::get_id());
        }(pool, result),
        "round trip");
    ioc.run();
    EXPECT_EQ(result.size(), 500u);
}

TEST(TaskHandle, CancelReachesTheAwaitedTimer) {
    asio::io_context ioc;
    std::exception_ptr ended;
    bool finished = false;
    auto start = std::chrono::steady_clock::now();
    TaskHandle task = spawn_task(
        ioc.get_executor(), []() -> asio::awaitable<void> { co_await sleep_for(60s); }(), "sleeper",
        [&](std::exception_ptr e) {
            ended = e;
            finished = true;
        });
    EXPECT_FALSE(task.done());
    asio::post(ioc, [task] { task.cancel(); });
    ioc.run();
    EXPECT_TRUE(finished);
    EXPECT_TRUE(task.done());
    EXPECT_TRUE(is_cancellation(ended));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    task.cancel();  // cancelling a finished task is harmless
}

TEST(TaskHandle, FailureReachesOnDone) {
    asio::io_context ioc;
    std::exception_ptr ended;
    spawn_task(
        ioc.get_executor(),
        []() -> asio::awaitable<void> {
            throw std::runtime_error("boom");
            co_return;
        }(),
        "failing", [&](std::exception_ptr e) { ended = e; });
    ioc.run();
    ASSERT_TRUE(ended);
    EXPECT_FALSE(is_cancellation(ended));
}

// A connected loopback pair; the deadline under test watches `server`.
struct SocketPair {
    asio::io_context ioc;
    asio::ip::tcp::socket server{ioc};
    asio::ip::tcp::socket client{ioc};
    SocketPair() {
        asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
        client.connect(acceptor.local_endpoint());
        acceptor.accept(server);
    }
    // Runs the loop until the server socket is closed or `limit` passes; true when it was closed.
    bool closed_within(std::chrono::steady_clock::duration limit) {
        ioc.restart();
        ioc.run_for(limit);
        return !server.is_open();
    }
};

// A short deadline set after a long one (the write deadline after the idle one) holds at its own
// time, not when the long one would have ended; disarming and re-arming later keeps it open.
TEST(SocketDeadline, EarlierDeadlinesAndDisarm) {
    SocketPair pair;
    SocketDeadline deadline(pair.server);
    deadline.arm(120s);
    EXPECT_FALSE(pair.closed_within(20ms));
    deadline.arm(50ms);
    EXPECT_TRUE(pair.closed_within(5s));
    EXPECT_TRUE(deadline.expired());

    SocketPair kept;
    SocketDeadline watched(kept.server);
    watched.arm(30ms);
    watched.disarm();
    EXPECT_FALSE(kept.closed_within(100ms));
    for (int i = 0; i < 5; ++i) {  // progress keeps moving it
        watched.arm(300ms);
        EXPECT_FALSE(kept.closed_within(30ms));
    }
    EXPECT_FALSE(watched.expired());
}

}  // namespace
}  // namespace vellorin::loop
