#pragma once

// A main-thread task whose outcome any number of callers await: the first
// caller starts it, later ones join it and get the same value or error.
// Main thread only.

#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "Platform/Foundation/Async.hpp"

namespace vyre::detail {

template <class T>
class SharedOutcome {
public:
    // Starts `body` (a callable returning Task<T>) on the main executor.
    template <class F>
    static std::shared_ptr<SharedOutcome> launch(F body) {
        auto outcome = std::make_shared<SharedOutcome>();
        spawnOnMain([outcome, body = std::move(body)]() mutable -> Task<void> {
            try {
                auto value = co_await body();
                outcome->value_.emplace(std::move(value));
            } catch (...) {
                outcome->error_ = std::current_exception();
            }
            outcome->done_ = true;
            auto waiters = std::move(outcome->waiters_);
            for (const auto& waiter : waiters) waiter.resume();
        });
        return outcome;
    }

    bool isDone() const { return done_; }

    // The task's value, or its error thrown; waits while it runs.
    Task<T> result() {
        if (!done_) {
            auto self = this;
            auto enqueue = [self](Resumer<void> resumer) { self->waiters_.push_back(std::move(resumer)); };
            co_await suspendUntilResumed<void>(std::move(enqueue));
        }
        if (error_) std::rethrow_exception(error_);
        co_return *value_;
    }

private:
    bool done_ = false;
    std::optional<T> value_;
    std::exception_ptr error_;
    std::vector<Resumer<void>> waiters_;
};

}  // namespace vyre::detail
