#pragma once

// Between Logger and LogFile only: an action run after each line Logger
// writes to standard error, under the lock that orders the lines.

#include <functional>

namespace vyre::detail {

// An empty action runs nothing.
void setLoggerAfterWrite(std::function<void()> action);

}  // namespace vyre::detail
