#pragma once

// The stores' failure logs: "<message>: <error>" at error level under the
// store's category, and the best-effort form of a write, which logs its
// failure instead of throwing it. A std::logic_error is a misuse (such as a
// blocking database call on the main executor) and is never swallowed.

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Platform/Foundation/Logger.hpp"

namespace vyre::persistence {

// The error's text for the log.
std::string errorText(const std::exception_ptr& error);

void logFailure(const Logger& logger, std::string_view message, const std::exception_ptr& error);

// Runs `work`; a failure is logged as "<message>: <error>" and swallowed.
// Returns whether the work succeeded.
template <class F>
bool bestEffort(const Logger& logger, std::string_view message, F&& work) {
    try {
        work();
        return true;
    } catch (const std::logic_error&) {
        throw;
    } catch (...) {
        logFailure(logger, message, std::current_exception());
        return false;
    }
}

// Runs `work`; a failure is logged as "<message>: <error>" and thrown on.
template <class F>
auto logged(const Logger& logger, std::string_view message, F&& work) -> decltype(work()) {
    try {
        return work();
    } catch (const std::logic_error&) {
        throw;
    } catch (...) {
        logFailure(logger, message, std::current_exception());
        throw;
    }
}

// Runs `read`; a failure is logged and gives `fallback`.
template <class T, class F>
T readOr(const Logger& logger, std::string_view message, T fallback, F&& read) {
    try {
        return read();
    } catch (const std::logic_error&) {
        throw;
    } catch (...) {
        logFailure(logger, message, std::current_exception());
        return fallback;
    }
}

}  // namespace vyre::persistence
