#pragma once

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>


namespace vyre {

// The process's main thread: one io_context run by the thread that owns the
// application state. Jobs run one at a time in the order posted (FIFO).
class MainExecutor {
public:
    using executor_type = asio::io_context::executor_type;

    // The process-wide instance. Its main thread is the thread that first
    // asks for it (the program's main thread in practice).
    static MainExecutor& shared();

    asio::io_context& context() { return context_; }
    executor_type executor() { return context_.get_executor(); }

    // Queues a job; callable from any thread. Move-only callables are fine.
    template <class F>
    void post(F&& job) {
        notePending(1);
        asio::post(context_, [this, job = std::forward<F>(job)]() mutable {
            notePending(-1);
            job();
        });
    }

    // Work waiting for the main thread: posted jobs, plus what queues of
    // their own (coalesced hand-overs) report here. For measurements.
    void notePending(std::int64_t change) {
        const std::int64_t now = pending_.fetch_add(change, std::memory_order_relaxed) + change;
        std::int64_t largest = largestPending_.load(std::memory_order_relaxed);
        while (now > largest && !largestPending_.compare_exchange_weak(largest, now, std::memory_order_relaxed)) {
        }
    }
    // The most work seen waiting at once since the last call; starts over.
    std::int64_t takeLargestPending() { return largestPending_.exchange(0, std::memory_order_relaxed); }

    // Runs jobs until stop() is called. Marks the calling thread as main.
    void run();
    void stop();

    // Runs queued jobs (and any they queue) until `done` holds or the time
    // runs out; returns whether `done` held. For tests and start-up code.
    bool runUntil(const std::function<bool()>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Runs everything that is ready now, without waiting.
    void drain();

    bool isCurrent() const { return std::this_thread::get_id() == mainThread_; }
    // Makes the calling thread the main thread (tests that own a fresh thread).
    void adoptCurrentThread() { mainThread_ = std::this_thread::get_id(); }

private:
    MainExecutor();
    asio::io_context context_;
    std::thread::id mainThread_;
    std::atomic<std::int64_t> pending_{0};
    std::atomic<std::int64_t> largestPending_{0};
};

// Aborts with a message when called off the main thread: state that is
// confined to it must never be touched from an event loop.
void assertOnMainThread(const char* function);

}  // namespace vyre

#define VYRE_ASSERT_MAIN() ::vyre::assertOnMainThread(__func__)
