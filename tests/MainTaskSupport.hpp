#pragma once

// Runs a task on the main executor to its end, for the tests and the fuzz
// replays: its result, or its error rethrown. A task that has not ended once
// this process spent `within` of processor time on it, or once `hangLimit`
// passed on the clock, throws TaskDidNotEnd (never reads a result it has not
// given). Processor time measures the task's work whatever else the machine
// runs, where the clock would measure the machine's load; the clock's limit
// catches a task that waits for what never comes, which spends none.

#include <time.h>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include "Platform/Foundation/Async.hpp"
#include "Platform/Foundation/MainExecutor.hpp"

namespace vyre::testing {

struct TaskDidNotEnd : std::runtime_error {
    TaskDidNotEnd() : std::runtime_error("the task did not end in time") {}
};

// The processor time this process has spent, all its threads together.
inline std::chrono::nanoseconds processorTime() {
    timespec spent{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &spent);
    return std::chrono::seconds(spent.tv_sec) + std::chrono::nanoseconds(spent.tv_nsec);
}

template <class T>
T runTaskOnMain(Task<T> task, std::chrono::milliseconds within,
                std::chrono::milliseconds hangLimit = std::chrono::seconds(90)) {
    auto& main = MainExecutor::shared();
    main.adoptCurrentThread();
    using Slot = std::conditional_t<std::is_void_v<T>, bool, T>;
    std::optional<Slot> result;
    std::exception_ptr failure;
    bool done = false;
    auto handle = spawnOnMain([&, task = std::move(task)]() mutable -> Task<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
                result.emplace(true);
            } else {
                result.emplace(co_await std::move(task));
            }
        } catch (...) {
            failure = std::current_exception();
        }
        done = true;
    });
    const auto spentBefore = processorTime();
    const auto hangsAt = std::chrono::steady_clock::now() + hangLimit;
    while (!main.runUntil([&] { return done; }, std::chrono::milliseconds(100))) {
        if (processorTime() - spentBefore >= within || std::chrono::steady_clock::now() >= hangsAt) throw TaskDidNotEnd();
    }
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace vyre::testing
