#include "Platform/Channels/Core/BlockingTaskPool.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace vyre {

struct BlockingTaskPool::State : std::enable_shared_from_this<State> {
    State(std::size_t maximum, std::chrono::steady_clock::duration idle) : maximumThreads(maximum), idleLifetime(idle) {}

    const std::size_t maximumThreads;
    const std::chrono::steady_clock::duration idleLifetime;
    std::mutex mutex;
    std::condition_variable available;
    std::deque<UniqueFunction<void()>> tasks;
    std::size_t threads = 0;
    std::size_t idleThreads = 0;

    void work() {
        std::unique_lock lock(mutex);
        for (;;) {
            ++idleThreads;
            const bool woken = available.wait_for(lock, idleLifetime, [this] { return !tasks.empty(); });
            --idleThreads;
            if (!woken) {
                --threads;
                return;
            }
            auto task = std::move(tasks.front());
            tasks.pop_front();
            lock.unlock();
            task();
            task = nullptr;  // what it holds goes before the next wait
            lock.lock();
        }
    }
};

BlockingTaskPool::BlockingTaskPool(std::size_t maximumThreads, std::chrono::steady_clock::duration idleLifetime)
    : state_(std::make_shared<State>(maximumThreads == 0 ? 1 : maximumThreads, idleLifetime)) {}

namespace {

std::atomic<bool> threadsRefused{false};

}  // namespace

void BlockingTaskPool::refuseThreadsForTesting(bool refuse) { threadsRefused.store(refuse); }

void BlockingTaskPool::submit(UniqueFunction<void()> task) {
    std::unique_lock lock(state_->mutex);
    state_->tasks.push_back(std::move(task));
    if (state_->idleThreads < state_->tasks.size() && state_->threads < state_->maximumThreads) {
        ++state_->threads;
        try {
            if (threadsRefused.load()) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            std::thread([state = state_] {
                // Started from an event loop, it would carry the loop's name.
                ::pthread_setname_np(::pthread_self(), "vyre.blocking");
                state->work();
            }).detach();
        } catch (const std::system_error&) {
            --state_->threads;
            // A thread already running takes it in turn; without one it
            // would wait for ever.
            if (state_->threads == 0) {
                state_->tasks.pop_back();
                throw;
            }
        }
    }
    lock.unlock();
    state_->available.notify_one();
}

}  // namespace vyre
