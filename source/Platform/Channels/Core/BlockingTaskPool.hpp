#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "Platform/Foundation/UniqueFunction.hpp"

namespace vyre {

// Runs work that blocks (system lookups, reads of /proc) off the event loops,
// on threads started as tasks wait, up to a bound, and ended after a while
// idle. Tasks start in the order submitted. Threads hold the pool's state, so
// a task may outlive the pool object; none is ever joined at exit.
class BlockingTaskPool {
public:
    explicit BlockingTaskPool(std::size_t maximumThreads,
                              std::chrono::steady_clock::duration idleLifetime = std::chrono::seconds(10));
    BlockingTaskPool(const BlockingTaskPool&) = delete;
    BlockingTaskPool& operator=(const BlockingTaskPool&) = delete;

    // Any thread. Throws std::system_error when the task needs a thread of
    // its own and none can be started (the system's thread or memory limit):
    // the task is not kept, and the next submission tries again.
    void submit(UniqueFunction<void()> task);

    // Tests: while on, every thread a pool would start fails to start, as it
    // does when the system has no more threads to give.
    static void refuseThreadsForTesting(bool refuse);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace vyre
