#pragma once

// Holds the calls that pass it while closed; the test lets them go one at a
// time, by their place among the waiting calls, or all at once.

#include <cstddef>
#include <deque>

#include "Platform/Foundation/Async.hpp"

namespace vyre::testing {

class Gate {
public:
    bool closed = false;

    Task<void> pass() {
        if (!closed) co_return;
        co_await suspendUntilResumed<void>([this](Resumer<void> resumer) { waiting_.push_back(std::move(resumer)); });
    }
    std::size_t waiting() const { return waiting_.size(); }
    void release(std::size_t index = 0) {
        auto resumer = waiting_.at(index);
        waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(index));
        resumer.resume();
    }
    void open() {
        closed = false;
        while (!waiting_.empty()) release();
    }

private:
    std::deque<Resumer<void>> waiting_;
};

}  // namespace vyre::testing
