#pragma once

// The process's general-purpose executor: one pool of worker threads, sized
// to the processors this process may run on, shared by every piece of work
// that runs in parallel off the main thread (a thread per batch would
// oversubscribe the machine when several batches run at once). Jobs run in no
// particular order and must not block on each other.

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <cstddef>
#include <utility>

namespace vyre {

// The processors this process may run on (its CPU affinity), at least 1.
std::size_t activeProcessorCount();

class WorkerPool {
public:
    using executor_type = asio::thread_pool::executor_type;

    // The process-wide pool, created on first use with one thread per active
    // processor; it lives until the process ends.
    static WorkerPool& shared();

    std::size_t threadCount() const { return threadCount_; }
    executor_type executor() { return pool_.get_executor(); }

    // Queues a job; callable from any thread.
    template <class F>
    void post(F&& job) {
        asio::post(pool_, std::forward<F>(job));
    }

private:
    explicit WorkerPool(std::size_t threads);
    std::size_t threadCount_;
    asio::thread_pool pool_;
};

}  // namespace vyre
