#pragma once
// Runs awaitables on a loop that outlives the clients bound to it: declare the runner before any
// client in a test.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>

namespace vellorin::fakes {

struct LoopRunner {
    boost::asio::io_context ioc;

    template <class T>
    T run(boost::asio::awaitable<T> aw) {
        auto fut = boost::asio::co_spawn(ioc, std::move(aw), boost::asio::use_future);
        ioc.restart();
        while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            ioc.run_one();
        }
        return fut.get();
    }
};

}  // namespace vellorin::fakes
