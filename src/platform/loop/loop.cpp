#include "platform/loop/loop.h"

#include "platform/log/log.h"

#include <boost/asio/error.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace vellorin::loop {

struct TaskHandle::State {
    asio::cancellation_signal signal;
    bool done = false;
};

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<bool> run_with_timeout(asio::awaitable<void> work, std::chrono::steady_clock::duration limit) {
    // Not awaitable_operators' ||: it waits for a success, so a failing `work` would sit out the
    // whole limit, and it hides the failure inside multiple_exceptions.
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, limit);
    auto [order, failure, timer_error] = co_await asio::experimental::make_parallel_group(
                                             asio::co_spawn(ex, std::move(work), asio::deferred), timer.async_wait(asio::deferred))
                                             .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    if (order[0] == 0 || timer_error) {
        // `work` ended first, or both were cancelled from outside.
        if (failure) {
            std::rethrow_exception(failure);
        }
        if (order[0] != 0) {
            throw boost::system::system_error(asio::error::operation_aborted);
        }
        co_return true;
    }
    co_return false;
}

void TaskHandle::cancel() const {
    if (state_ && !state_->done) {
        state_->signal.emit(asio::cancellation_type::terminal);
    }
}

bool TaskHandle::done() const { return !state_ || state_->done; }

bool is_cancellation(std::exception_ptr e) {
    if (!e) {
        return false;
    }
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& se) {
        return se.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

std::string failure_text(const std::exception_ptr& e, std::string_view otherwise) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return std::string(otherwise);
    }
}

bool log_failure(std::string_view what, std::exception_ptr e) {
    if (!e || is_cancellation(e)) {
        return false;
    }
    const std::string text = failure_text(e);
    log::error("❌ " + std::string(what) + " failed" + (text.empty() ? "" : ": " + text));
    return true;
}

TaskHandle spawn_task(asio::any_io_executor ex, asio::awaitable<void> work, std::string name,
                      std::function<void(std::exception_ptr)> on_done) {
    TaskHandle handle;
    handle.state_ = std::make_shared<TaskHandle::State>();
    auto state = handle.state_;
    asio::co_spawn(ex, std::move(work),
                   asio::bind_cancellation_slot(state->signal.slot(),
                                                [state, name = std::move(name), on_done = std::move(on_done)](std::exception_ptr e) {
                                                    state->done = true;
                                                    log_failure("task " + name, e);
                                                    if (on_done) {
                                                        on_done(e);
                                                    }
                                                }));
    return handle;
}

}  // namespace vellorin::loop
