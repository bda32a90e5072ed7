#pragma once

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <chrono>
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
        asio::post(context_, std::forward<F>(job));
    }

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
};

// Aborts with a message when called off the main thread: state that is
// confined to it must never be touched from an event loop.
void assertOnMainThread(const char* function);

}  // namespace vyre

#define VYRE_ASSERT_MAIN() ::vyre::assertOnMainThread(__func__)
