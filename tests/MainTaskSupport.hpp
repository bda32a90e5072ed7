#pragma once

// Runs a task on the main executor to its end, for the tests and the fuzz
// replays: its result, or its error rethrown. A task that has not ended in
// `within` throws TaskDidNotEnd (never reads a result it has not given).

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

template <class T>
T runTaskOnMain(Task<T> task, std::chrono::milliseconds within) {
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
    if (!main.runUntil([&] { return done; }, within)) throw TaskDidNotEnd();
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace vyre::testing
