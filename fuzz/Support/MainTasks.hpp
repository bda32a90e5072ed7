#pragma once

// Runs a task on the main executor to its end from a fuzz target, as the
// tests do: its result, or its error rethrown. A task that has not ended
// after a minute is a finding (a hang), in every build.

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>

#include "Platform/Foundation/Async.hpp"
#include "Platform/Foundation/MainExecutor.hpp"
#include "Support/FuzzSupport.hpp"

namespace vyre::fuzz {

template <class T>
T runOnMain(Task<T> task) {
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
    FUZZ_CHECK(main.runUntil([&] { return done; }, std::chrono::minutes(1)));
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace vyre::fuzz
