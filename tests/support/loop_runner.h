#pragma once
// Runs awaitables to completion on a test's own io_context. The loop must outlive every client or
// server bound to it, so a test that keeps one declares the runner before them.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <utility>

namespace vellorin::testing {

struct LoopRunner {
    boost::asio::io_context ioc;

    // Returns as soon as the awaitable is done, for loops that keep work of their own (a client's
    // keep-alive connection, a fake server's accept loop) that would keep run() going forever.
    template <class T>
    T run(boost::asio::awaitable<T> aw) {
        auto fut = boost::asio::co_spawn(ioc, std::move(aw), boost::asio::use_future);
        ioc.restart();
        while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            ioc.run_one();
        }
        return fut.get();
    }

    // Returns once the loop has nothing left to do. Pool work still holds the loop's executor for a
    // moment after the awaitable's result is in, so a loop about to go must be drained this way.
    template <class T>
    T run_until_idle(boost::asio::awaitable<T> aw) {
        auto fut = boost::asio::co_spawn(ioc, std::move(aw), boost::asio::use_future);
        ioc.restart();
        ioc.run();
        return fut.get();
    }
};

// One awaitable on a loop of its own.
template <class T>
T run_sync(boost::asio::awaitable<T> aw) {
    LoopRunner loop;
    return loop.run_until_idle(std::move(aw));
}

}  // namespace vellorin::testing
