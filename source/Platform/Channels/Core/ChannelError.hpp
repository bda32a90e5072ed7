#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vyre {

// Errors of the channel layer itself. Socket errors arrive as
// std::system_error carrying the errno (EADDRINUSE, ECONNREFUSED, ...).
class ChannelError : public std::runtime_error {
public:
    enum class Code {
        ioOnClosedChannel,               // a write or another operation on a closed channel
        alreadyClosed,                   // close of a channel that is already closed
        inappropriateOperationForState,  // the operation makes no sense in the channel's state
        connectTimeout,                  // a connection was not made within the time-out
        outputClosed,                    // a write after the output side was closed
        eventLoopShutdown,               // work handed to an event loop that has shut down
        handlerNotFound,                 // the pipeline holds no such handler
        duplicateHandlerName,            // a handler of that name is already in the pipeline
        handlerAlreadyRemoved,           // the handler left the pipeline before the operation
    };

    explicit ChannelError(Code code);
    ChannelError(Code code, std::string detail);

    Code code() const { return code_; }
    static std::string_view name(Code code);

private:
    Code code_;
};

// Whether `error` holds an E (an error type with a Code) with `code`.
template <class E>
bool errorHasCode(const std::exception_ptr& error, typename E::Code code) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const E& e) {
        return e.code() == code;
    } catch (...) {
        return false;
    }
}

// Whether `error` holds an E.
template <class E>
bool errorHasType(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const E&) {
        return true;
    } catch (...) {
        return false;
    }
}

inline bool isChannelError(const std::exception_ptr& error, ChannelError::Code code) {
    return errorHasCode<ChannelError>(error, code);
}

// The text of an error for log records: what() of a std::exception, else a
// fixed text.
std::string describeError(const std::exception_ptr& error);

}  // namespace vyre
