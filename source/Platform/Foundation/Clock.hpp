#pragma once

#include <chrono>
#include <compare>
#include <cstdint>

namespace vyre {

// Time that keeps counting while the machine sleeps (CLOCK_BOOTTIME).
struct ContinuousClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<ContinuousClock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;
};

// Time that stops while the machine sleeps (CLOCK_MONOTONIC).
struct SuspendingClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<SuspendingClock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;
};

// Seconds between the Unix epoch and 2001-01-01 00:00:00 UTC.
inline constexpr double kReferenceDateUnixOffset = 978307200.0;

// A point in wall-clock time, kept as seconds since 2001-01-01 00:00:00 UTC:
// the form dates take on the wires and in the database.
struct Date {
    double timeIntervalSinceReferenceDate = 0;

    static Date now();
    static constexpr Date fromUnixTime(double seconds) { return Date{seconds - kReferenceDateUnixOffset}; }
    constexpr double unixTime() const { return timeIntervalSinceReferenceDate + kReferenceDateUnixOffset; }
    constexpr Date addingSeconds(double seconds) const { return Date{timeIntervalSinceReferenceDate + seconds}; }
    constexpr double secondsSince(Date other) const {
        return timeIntervalSinceReferenceDate - other.timeIntervalSinceReferenceDate;
    }

    friend constexpr auto operator<=>(Date, Date) = default;
    friend constexpr bool operator==(Date, Date) = default;
};

}  // namespace vyre
