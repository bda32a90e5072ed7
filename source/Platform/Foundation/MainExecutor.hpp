#pragma once

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/Foundation/UniqueFunction.hpp"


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
    // Paced jobs handed over before it run first.
    template <class F>
    void post(F&& job) {
        if (pacedWaiting_.load(std::memory_order_acquire)) postWaitingPaced();
        notePending(1);
        asio::post(context_, [this, job = std::forward<F>(job)]() mutable {
            notePending(-1);
            job();
        });
    }

    // A job that does in one turn what many threads hand over (the traffic
    // store's ingest): while such work keeps coming, paced jobs run at most
    // once per `pacedTurnSpacing`, those asked for in between together when
    // it has passed, so one wake-up of the main thread carries them all.
    // After a quiet spell a paced job is posted at once. A job posted with
    // post(), drain() and runUntil() first post the paced jobs waiting, so
    // nothing posted after a paced hand-over runs before it. Any thread.
    static constexpr std::chrono::microseconds pacedTurnSpacing{1000};
    void postPaced(UniqueFunction<void()> job);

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
    void postWaitingPaced();
    // Main thread: runs a paced job; the next ones wait until the spacing passed.
    void runPaced(UniqueFunction<void()>& job);
    void armPacing(std::chrono::steady_clock::time_point started);
    void endPacing(std::uint64_t generation);

    asio::io_context context_;
    std::mutex pacedMutex_;
    std::vector<UniqueFunction<void()>> pacedJobs_;  // guarded by pacedMutex_: waiting for the spacing
    bool pacing_ = false;  // guarded by pacedMutex_: a paced job is posted or ran within the spacing
    std::atomic<bool> pacedWaiting_{false};  // pacedJobs_ is not empty
    asio::steady_timer pacingTimer_;  // main thread only
    std::uint64_t pacingGeneration_ = 0;  // main thread only: a stale expiry does nothing
    std::thread::id mainThread_;
    std::atomic<std::int64_t> pending_{0};
    std::atomic<std::int64_t> largestPending_{0};
};

// Aborts with a message when called off the main thread: state that is
// confined to it must never be touched from an event loop.
void assertOnMainThread(const char* function);

}  // namespace vyre

#define VYRE_ASSERT_MAIN() ::vyre::assertOnMainThread(__func__)
