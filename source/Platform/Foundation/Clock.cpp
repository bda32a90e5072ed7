#include "Platform/Foundation/Clock.hpp"

#include <ctime>

namespace vyre {

namespace {
std::chrono::nanoseconds read(clockid_t id) noexcept {
    timespec ts{};
    clock_gettime(id, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}
}  // namespace

ContinuousClock::time_point ContinuousClock::now() noexcept { return time_point(read(CLOCK_BOOTTIME)); }

SuspendingClock::time_point SuspendingClock::now() noexcept { return time_point(read(CLOCK_MONOTONIC)); }

Date Date::now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return fromUnixTime(static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9);
}

}  // namespace vyre
