#pragma once
// The event loop's helpers: the one door to the blocking pool, timers and cancellable tasks.
// Everything here runs on the loop thread unless it says otherwise.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

namespace vellorin::loop {

namespace asio = boost::asio;

// Runs `fn` on the blocking pool and resumes the caller on its own executor. An exception thrown
// by `fn` re-throws in the caller. `fn` is taken by value because it outlives the caller's frame
// while the coroutine is suspended.
//
// A cancellation of the caller is not passed into the pool: the work cannot be interrupted, and
// forwarding it would race with the pool coroutine's end (its signal is emitted on a pool thread
// while the coroutine may already be gone). The caller notices the cancellation at its next await.
template <class Fn>
asio::awaitable<std::invoke_result_t<Fn&>> run_blocking(asio::thread_pool& pool, Fn fn) {
    co_return co_await asio::co_spawn(
        pool, [fn = std::move(fn)]() mutable -> asio::awaitable<std::invoke_result_t<Fn&>> { co_return fn(); },
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

// Suspends the calling coroutine; a cancellation of the caller ends the wait with
// operation_aborted (thrown as boost::system::system_error).
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

// Runs `work` under a time limit: true when it finished in time; when `limit` passes first, `work`
// is cancelled, wound down, and the result is false. A failure of `work` re-throws; a cancellation
// of the caller reaches `work` as usual.
asio::awaitable<bool> run_with_timeout(asio::awaitable<void> work, std::chrono::steady_clock::duration limit);

// After a caught cancellation, `co_await clear_cancellation();` lets the coroutine await its
// clean-up (a last event, a store): any await after a cancellation would otherwise throw again at
// once. It must be awaited in the coroutine itself; wrapped in a coroutine of its own, the await
// of that wrapper would already throw.
inline auto clear_cancellation() { return asio::this_coro::reset_cancellation_state(); }

// A background task that can be cancelled from outside. Cancellation is delivered as a terminal
// cancellation to whatever the task awaits at that moment (a timer, a transfer, a socket read).
class TaskHandle {
public:
    TaskHandle() = default;
    void cancel() const;
    bool done() const;
    explicit operator bool() const { return state_ != nullptr; }

private:
    friend TaskHandle spawn_task(asio::any_io_executor, asio::awaitable<void>, std::string, std::function<void(std::exception_ptr)>);
    struct State;
    std::shared_ptr<State> state_;
};

// Starts `work` on `ex`. When it ends, `on_done` (if any) runs on the loop with the exception
// that ended it (null on success). A failure other than a cancellation is logged with `name`.
TaskHandle spawn_task(asio::any_io_executor ex, asio::awaitable<void> work, std::string name,
                      std::function<void(std::exception_ptr)> on_done = {});

// True when `e` holds the error a cancelled await throws.
bool is_cancellation(std::exception_ptr e);

// The text of a failure: what() of a standard exception, else `otherwise`.
std::string failure_text(const std::exception_ptr& e, std::string_view otherwise = {});

// The one way the failure of spawned work is logged, for completions that need more than
// spawn_task gives (a result, their own cancellation slot): "❌ <what> failed: <message>". A
// cancellation is not a failure. True when `e` was one and was logged.
bool log_failure(std::string_view what, std::exception_ptr e);

}  // namespace vellorin::loop
