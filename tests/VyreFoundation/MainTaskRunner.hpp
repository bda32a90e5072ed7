#pragma once

// Runs a task on the main executor to its end, from a test, and gives its
// result or rethrows its error; one that has not ended after 10 s of the
// process's processor time (or waits 90 s) fails the test.

#include "MainTaskSupport.hpp"

namespace vyre::testing {

template <class T>
T runOnMain(Task<T> task) {
    return runTaskOnMain(std::move(task), std::chrono::seconds(10));
}

}  // namespace vyre::testing
