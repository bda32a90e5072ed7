#include "Platform/Channels/Core/EventLoop.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>

#include "Platform/Channels/Core/AnyMessage.hpp"
#include "Platform/Channels/Core/ByteBuffer.hpp"
#include "Platform/Channels/Core/Channel.hpp"
#include "Platform/Channels/Core/ChannelError.hpp"
#include "Platform/Foundation/Logger.hpp"
#include "Platform/Foundation/Processors.hpp"

namespace vyre {

namespace {
const Logger& loopLogger() {
    static const Logger logger("EventLoop");
    return logger;
}
}  // namespace

// ScheduledTask ----------------------------------------------------------------

struct ScheduledTask::State {
    State(std::shared_ptr<EventLoop> owner, UniqueFunction<void()> work)
        : loop(std::move(owner)), timer(loop->ioContext()), task(std::move(work)) {}
    std::shared_ptr<EventLoop> loop;
    asio::steady_timer timer;
    UniqueFunction<void()> task;  // touched on the loop only
    std::atomic<bool> cancelled{false};
};

void ScheduledTask::cancel() const {
    if (!state_ || state_->cancelled.exchange(true)) return;
    auto cancelOnLoop = [state = state_] {
        state->timer.cancel();
        state->task = nullptr;
    };
    if (state_->loop->inEventLoop()) {
        cancelOnLoop();
    } else {
        state_->loop->execute(std::move(cancelOnLoop));
    }
}

// EventLoop --------------------------------------------------------------------

// One thread runs the context: asio then queues what that thread posts
// without waking its reactor, and never tries to wake a second runner.
EventLoop::EventLoop() : context_(1), workGuard_(context_.get_executor()), thread_(std::this_thread::get_id()) {}

EventLoop::~EventLoop() = default;

std::shared_ptr<EventLoop> EventLoop::makeManual() {
    struct Access : EventLoop {};
    return std::make_shared<Access>();
}

void EventLoop::assertInEventLoop(const char* function) const {
    if (!inEventLoop()) {
        std::fprintf(stderr, "fatal: %s called off its event loop\n", function);
        std::abort();
    }
}

void EventLoop::execute(UniqueFunction<void()> task) {
    if (inEventLoop()) {
        // The loop's own thread may always queue: the final drain runs it.
        asio::post(context_, std::move(task));
        return;
    }
    std::unique_lock lock(mutex_);
    if (finished_) {
        lock.unlock();
        return;  // dropped: the loop has ended
    }
    asio::post(context_, std::move(task));
}

ScheduledTask EventLoop::scheduleTask(std::chrono::steady_clock::duration delay, UniqueFunction<void()> task) {
    auto state = std::make_shared<ScheduledTask::State>(shared_from_this(), std::move(task));
    auto arm = [state] {
        auto& loop = *state->loop;
        if (state->cancelled || loop.isShuttingDown()) {
            state->task = nullptr;
            return;
        }
        loop.timers_.insert(state.get());
        state->timer.async_wait([state](const asio::error_code& error) {
            state->loop->timers_.erase(state.get());
            auto task = std::move(state->task);
            state->task = nullptr;
            if (error || state->cancelled || !task) return;
            task();
        });
    };
    state->timer.expires_after(delay);
    if (inEventLoop()) {
        arm();
    } else {
        execute(std::move(arm));
    }
    return ScheduledTask(state);
}

std::size_t EventLoop::runPending() {
    assertInEventLoop("EventLoop::runPending");
    context_.restart();
    return context_.poll();
}

bool EventLoop::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    assertInEventLoop("EventLoop::runUntil");
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        context_.restart();
        context_.poll();
        if (done()) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        context_.restart();
        context_.run_one_for(std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(50)));
    }
}

void EventLoop::registerChannel(Channel* channel) {
    if (isShuttingDown()) {
        // A channel made while the loop shuts down closes at once.
        channel->close();
        return;
    }
    channels_.insert(channel);
}

void EventLoop::unregisterChannel(Channel* channel) { channels_.erase(channel); }

void EventLoop::runThread() {
    thread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    ByteBuffer::keepStoragesOnThisThread();
    AnyMessage::keepBlocksOnThisThread();
    for (;;) {
        try {
            context_.run();
            break;
        } catch (const std::exception& e) {
            loopLogger().error(std::string("event loop task threw: ") + e.what());
        } catch (...) {
            loopLogger().error("event loop task threw");
        }
    }
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    // Run what was queued before the loop stopped taking work.
    for (;;) {
        try {
            context_.restart();
            context_.poll();
            break;
        } catch (...) {
            loopLogger().error("event loop task threw during shutdown");
        }
    }
}

void EventLoop::beginShutdown() {
    execute([self = shared_from_this()] {
        if (self->shuttingDown_.exchange(true)) return;
        auto channels = std::vector<Channel*>(self->channels_.begin(), self->channels_.end());
        for (auto* channel : channels) channel->close();
        auto timers = std::vector<ScheduledTask::State*>(self->timers_.begin(), self->timers_.end());
        for (auto* timer : timers) {
            timer->cancelled = true;
            timer->timer.cancel();
        }
        // Without the guard the loop ends once the closes have run their course.
        self->workGuard_.reset();
    });
}

// EventLoopGroup -------------------------------------------------------------------

std::shared_ptr<EventLoopGroup> EventLoopGroup::make(std::size_t threadCount) {
    struct Access : EventLoopGroup {
        explicit Access(std::size_t count) : EventLoopGroup(count) {}
    };
    return std::make_shared<Access>(threadCount == 0 ? activeProcessorCount() : threadCount);
}

EventLoopGroup& EventLoopGroup::shared() {
    static const std::shared_ptr<EventLoopGroup> group = make();
    return *group;
}

EventLoopGroup::EventLoopGroup(std::size_t threadCount) {
    struct Access : EventLoop {};
    for (std::size_t i = 0; i < threadCount; ++i) {
        auto loop = std::make_shared<Access>();
        loop->thread_.store(std::thread::id(), std::memory_order_relaxed);
        loops_.push_back(loop);
    }
    for (auto& loop : loops_) {
        threads_.emplace_back([loop] {
            // Named, so the loops can be told from the other threads (ps, perf, /proc).
            ::pthread_setname_np(::pthread_self(), "vyre.loop");
            loop->runThread();
        });
    }
}

EventLoopGroup::~EventLoopGroup() {
    startShutdown();
    if (currentLoop()) {
        // Released on one of its own loops: that thread cannot wait for itself.
        for (auto& thread : threads_) thread.detach();
        return;
    }
    joinThreads();
}

EventLoop& EventLoopGroup::next() {
    return *loops_[nextIndex_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

EventLoop* EventLoopGroup::currentLoop() {
    for (auto& loop : loops_) {
        if (loop->inEventLoop()) return loop.get();
    }
    return nullptr;
}

void EventLoopGroup::startShutdown() {
    std::lock_guard lock(shutdownMutex_);
    if (shutdownStarted_) return;
    shutdownStarted_ = true;
    for (auto& loop : loops_) loop->beginShutdown();
}

void EventLoopGroup::joinThreads() {
    std::lock_guard lock(shutdownMutex_);
    if (joined_) return;
    for (auto& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
    joined_ = true;
}

void EventLoopGroup::syncShutdownGracefully() {
    if (currentLoop()) throw ChannelError(ChannelError::Code::inappropriateOperationForState,
                                          "a group cannot wait for its own shutdown on one of its loops");
    startShutdown();
    joinThreads();
}

void EventLoopGroup::shutdownGracefully(UniqueFunction<void(std::exception_ptr)> done) {
    startShutdown();
    // Joining blocks, so it happens on a helper thread that holds the group.
    std::thread([self = shared_from_this(), done = std::move(done)]() mutable {
        std::exception_ptr error;
        try {
            self->joinThreads();
        } catch (...) {
            error = std::current_exception();
        }
        if (done) done(error);
    }).detach();
}

Task<void> EventLoopGroup::shutdownGracefullyAsync() {
    // Named, not a temporary: g++ 12 destroys temporaries in co_await twice.
    auto start = [this](Resumer<void> resumer) {
        shutdownGracefully([resumer](std::exception_ptr error) {
            if (error) {
                resumer.fail(error);
            } else {
                resumer.resume();
            }
        });
    };
    co_await suspendUntilResumed<void>(std::move(start));
}

Future<void> EventLoop::makeSucceededFuture() {
    auto promise = makePromise<void>();
    promise.succeed();
    return promise.future();
}

// whenAllSucceed -------------------------------------------------------------------

Future<void> whenAllSucceed(const std::vector<Future<void>>& futures, EventLoop& loop) {
    auto promise = loop.makePromise<void>();
    if (futures.empty()) {
        promise.succeed();
        return promise.future();
    }
    auto remaining = std::make_shared<std::size_t>(futures.size());
    for (const auto& future : futures) {
        future.hop(loop).whenComplete([promise, remaining](const Result<void>& result) {
            if (!result.isSuccess()) {
                promise.fail(result.error());
                return;
            }
            if (--*remaining == 0) promise.succeed();
        });
    }
    return promise.future();
}

}  // namespace vyre
