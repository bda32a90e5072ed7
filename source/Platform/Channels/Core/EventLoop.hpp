#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "Platform/Foundation/Async.hpp"
#include "Platform/Foundation/UniqueFunction.hpp"

namespace vyre {

class Channel;
class EventLoop;
template <class T>
class Promise;
template <class T>
class Future;

// A task scheduled on an event loop after a delay. Cancelling (from any
// thread) before it ran means it never runs.
class ScheduledTask {
public:
    ScheduledTask() = default;
    void cancel() const;
    explicit operator bool() const { return state_ != nullptr; }

    struct State;

private:
    friend class EventLoop;
    explicit ScheduledTask(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// One thread running one asio::io_context. Everything of a channel runs on
// its loop. A manual loop has no thread of its own: the thread that made it
// runs it through runPending()/runUntil() (tests and embedded channels).
class EventLoop : public std::enable_shared_from_this<EventLoop> {
public:
    static std::shared_ptr<EventLoop> makeManual();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    bool inEventLoop() const { return std::this_thread::get_id() == thread_.load(std::memory_order_relaxed); }
    // Aborts when called off this loop: loop-confined state guards itself with it.
    void assertInEventLoop(const char* function) const;

    // Queues a task (from any thread). Tasks run in the order queued; a task
    // handed to a loop that has shut down is dropped.
    void execute(UniqueFunction<void()> task);
    // Runs `fn` on the loop; the future holds its result or what it threw.
    template <class F>
    auto submit(F fn) -> Future<std::invoke_result_t<F>>;
    ScheduledTask scheduleTask(std::chrono::steady_clock::duration delay, UniqueFunction<void()> task);

    template <class T = void>
    Promise<T> makePromise();
    Future<void> makeSucceededFuture();
    template <class T>
    Future<std::decay_t<T>> makeSucceededFuture(T&& value);
    template <class T = void>
    Future<T> makeFailedFuture(std::exception_ptr error);

    asio::io_context& ioContext() { return context_; }
    asio::io_context::executor_type executor() { return context_.get_executor(); }
    bool isShuttingDown() const { return shuttingDown_.load(std::memory_order_acquire); }

    // Manual loops: run what is ready now / until `done` holds or time runs out.
    std::size_t runPending();
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Open channels register so that shutting the loop down closes them.
    void registerChannel(Channel* channel);
    void unregisterChannel(Channel* channel);

protected:
    EventLoop();

private:
    friend class EventLoopGroup;
    friend class ScheduledTask;
    void runThread();
    void beginShutdown();
    void removeTimer(ScheduledTask::State* state);

    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> workGuard_;
    std::atomic<std::thread::id> thread_;
    std::atomic<bool> shuttingDown_{false};
    std::mutex mutex_;      // guards finished_ against posts from other threads
    bool finished_ = false;  // the thread has stopped taking tasks
    std::unordered_set<Channel*> channels_;
    std::unordered_set<ScheduledTask::State*> timers_;
};

// A fixed set of event loops, one thread each. `next()` hands them out in
// turn. Shutting down closes every channel on the loops and ends the threads.
class EventLoopGroup : public std::enable_shared_from_this<EventLoopGroup> {
public:
    // One loop per processor the process may use when `threadCount` is 0.
    static std::shared_ptr<EventLoopGroup> make(std::size_t threadCount = 0);
    // The process-wide group, made on first use and never shut down early.
    static EventLoopGroup& shared();

    ~EventLoopGroup();
    EventLoopGroup(const EventLoopGroup&) = delete;
    EventLoopGroup& operator=(const EventLoopGroup&) = delete;

    EventLoop& next();
    std::size_t size() const { return loops_.size(); }
    EventLoop& loop(std::size_t index) { return *loops_.at(index); }
    // The group's loop whose thread is the caller, if any.
    EventLoop* currentLoop();

    // Starts the shutdown and calls `done` (on a helper thread) when every
    // loop thread has ended; the group stays alive until then. Calling it
    // again only waits for the same end.
    void shutdownGracefully(UniqueFunction<void(std::exception_ptr)> done);
    Task<void> shutdownGracefullyAsync();
    // Blocks until the threads have ended; never call it on one of the loops.
    void syncShutdownGracefully();

protected:
    explicit EventLoopGroup(std::size_t threadCount);

private:
    void startShutdown();
    void joinThreads();

    std::vector<std::shared_ptr<EventLoop>> loops_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> nextIndex_{0};
    std::mutex shutdownMutex_;
    bool shutdownStarted_ = false;
    bool joined_ = false;
};

}  // namespace vyre

#include "Platform/Channels/Core/Future.hpp"
