#include "platform/image/workers.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vellorin::image {

namespace {

// A batch of calls fn(0) .. fn(n - 1), claimed one index at a time by whoever helps.
struct Batch {
    std::function<void(int)> fn;
    int n = 0;
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    std::mutex mutex;
    std::condition_variable finished;
    int remaining = 0;  // under `mutex`
    std::exception_ptr first;

    // Runs claimed indices until none is left; after the first failure the rest are claimed
    // without being run.
    void help() {
        for (int i = next++; i < n; i = next++) {
            std::exception_ptr error;
            if (!failed) {
                try {
                    fn(i);
                } catch (...) {
                    error = std::current_exception();
                    failed = true;
                }
            }
            std::lock_guard lock(mutex);
            if (error && !first) {
                first = error;
            }
            if (--remaining == 0) {
                finished.notify_all();
            }
        }
    }
};

// Threads kept for the process: starting a thread costs about a tenth of a millisecond here, and an
// upload's encodings and decodings would start a few hundred.
class Workers {
public:
    static Workers& shared() {
        static Workers workers;
        return workers;
    }

    // Runs fn(0) .. fn(n - 1) on the workers and the calling thread and returns when every call has
    // returned, throwing the first failure. The caller works on its own batch too, so a batch
    // always finishes even when every worker is busy with others.
    void run(int n, std::function<void(int)> fn) {
        if (n <= 0) {
            return;
        }
        auto batch = std::make_shared<Batch>();
        batch->fn = std::move(fn);
        batch->n = n;
        batch->remaining = n;
        if (n > 1 && !threads_.empty()) {
            std::lock_guard lock(mutex_);
            queue_.push_back(batch);
            wake_.notify_all();
        }
        batch->help();
        std::unique_lock lock(batch->mutex);
        batch->finished.wait(lock, [&] { return batch->remaining == 0; });
        if (batch->first) {
            std::rethrow_exception(batch->first);
        }
    }

    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

private:
    Workers() {
        const unsigned count = std::max(1u, std::thread::hardware_concurrency()) - 1;
        for (unsigned k = 0; k < count; ++k) {
            threads_.emplace_back([this] { serve(); });
        }
    }
    ~Workers() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            wake_.notify_all();
        }
        threads_.clear();  // joins
    }

    void serve() {
        for (;;) {
            std::shared_ptr<Batch> batch;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
                if (queue_.empty()) {
                    return;
                }
                batch = queue_.front();
                // A batch whose indices are all claimed needs no more help.
                if (batch->next + 1 >= batch->n) {
                    queue_.pop_front();
                }
            }
            batch->help();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Batch>> queue_;
    bool stopping_ = false;
    std::vector<std::jthread> threads_;
};

}  // namespace

void parallel_for(int n, std::function<void(int)> fn) { Workers::shared().run(n, std::move(fn)); }

}  // namespace vellorin::image
