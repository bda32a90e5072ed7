#include "Platform/Foundation/WorkerPool.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

namespace vyre {

WorkerPool::WorkerPool(std::size_t threads) : threadCount_(threads), pool_(threads) {}

WorkerPool& WorkerPool::shared() {
    // At exit the pool stops taking jobs and waits for the running ones.
    static WorkerPool pool(activeProcessorCount());
    return pool;
}

namespace {

// One runParts call. Helpers that start after every part was taken find
// nothing left and never touch the caller's function.
struct Parts {
    std::size_t count = 0;
    void (*run)(void*, std::size_t) = nullptr;
    void* context = nullptr;
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::condition_variable finished;
    std::size_t done = 0;  // guarded by mutex
    std::exception_ptr failure;  // guarded by mutex
    std::atomic<bool> failed{false};

    // Takes and runs parts until none is left.
    void work() {
        while (true) {
            const std::size_t index = next.fetch_add(1, std::memory_order_relaxed);
            if (index >= count) return;
            std::exception_ptr thrown;
            if (!failed.load(std::memory_order_relaxed)) {
                try {
                    run(context, index);
                } catch (...) {
                    thrown = std::current_exception();
                }
            }
            std::lock_guard lock(mutex);
            if (thrown && !failure) {
                failure = thrown;
                failed = true;
            }
            if (++done == count) finished.notify_all();
        }
    }
};

}  // namespace

void WorkerPool::runParts(std::size_t count, void (*run)(void*, std::size_t), void* context) {
    if (count == 0) return;
    auto parts = std::make_shared<Parts>();
    parts->count = count;
    parts->run = run;
    parts->context = context;
    const std::size_t helpers = std::min(count - 1, threadCount_);
    for (std::size_t i = 0; i < helpers; ++i) post([parts] { parts->work(); });
    parts->work();
    std::unique_lock lock(parts->mutex);
    parts->finished.wait(lock, [&] { return parts->done == count; });
    if (parts->failure) std::rethrow_exception(parts->failure);
}

}  // namespace vyre
