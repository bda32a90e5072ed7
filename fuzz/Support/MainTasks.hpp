#pragma once

// Runs a task on the main executor to its end from a fuzz target, as the
// tests do: its result, or its error rethrown. A task that has not ended
// after a minute is a finding (a hang), in every build.

#include "MainTaskSupport.hpp"
#include "Support/FuzzSupport.hpp"

namespace vyre::fuzz {

template <class T>
T runOnMain(Task<T> task) {
    try {
        return testing::runTaskOnMain(std::move(task), std::chrono::minutes(1), std::chrono::minutes(1));
    } catch (const testing::TaskDidNotEnd&) {
        FUZZ_CHECK(false);
        throw;
    }
}

}  // namespace vyre::fuzz
