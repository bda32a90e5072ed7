#pragma once

// The process's general-purpose executor: one pool of worker threads, sized
// to the processors this process may run on, shared by every piece of work
// that runs in parallel off the main thread (a thread per batch would
// oversubscribe the machine when several batches run at once). Jobs run in no
// particular order and must not wait for jobs queued behind them.

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

namespace vyre {

// The processors this process may use (Processors.hpp says how), at least 1.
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

    // Runs `part(i)` once for every i below `count`, spread over the pool's
    // threads and the calling one, and returns when every part has run; the
    // first exception a part throws is rethrown here (the parts not yet
    // started are then skipped). The caller takes parts itself and waits
    // only for parts already running, so a job of the pool may call it.
    template <class F>
    void runParts(std::size_t count, F&& part) {
        using Part = std::remove_reference_t<F>;
        runParts(count, [](void* context, std::size_t index) { (*static_cast<Part*>(context))(index); },
                 const_cast<void*>(static_cast<const void*>(std::addressof(part))));
    }

private:
    void runParts(std::size_t count, void (*run)(void*, std::size_t), void* context);

    explicit WorkerPool(std::size_t threads);
    std::size_t threadCount_;
    asio::thread_pool pool_;
};

}  // namespace vyre
