#pragma once

// The clock that main-thread waits sleep on: the continuous clock (it keeps
// counting while the machine sleeps) in the program; tests pass a clock they
// move forward by hand, so nothing in them sleeps.
//
//     co_await clock->sleep(clock->now() + std::chrono::milliseconds(50));

#include <memory>

#include "Platform/Foundation/Async.hpp"
#include "Platform/Foundation/Clock.hpp"

namespace vyre {

class SleepClock {
public:
    using Duration = ContinuousClock::duration;
    using Instant = ContinuousClock::time_point;

    virtual ~SleepClock() = default;

    virtual Instant now() const = 0;
    // Resumes the caller on its executor once `deadline` has passed (never
    // inside the call); when the task is cancelled, at once with
    // asio::error::operation_aborted.
    virtual Task<void> sleep(Instant deadline) = 0;

    // The continuous clock, one instance for the process.
    static std::shared_ptr<SleepClock> continuous();
};

}  // namespace vyre
