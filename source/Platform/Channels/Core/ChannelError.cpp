#include "Platform/Channels/Core/ChannelError.hpp"

namespace vyre {

std::string_view ChannelError::name(Code code) {
    switch (code) {
        case Code::ioOnClosedChannel: return "ioOnClosedChannel";
        case Code::alreadyClosed: return "alreadyClosed";
        case Code::inappropriateOperationForState: return "inappropriateOperationForState";
        case Code::connectTimeout: return "connectTimeout";
        case Code::outputClosed: return "outputClosed";
        case Code::eventLoopShutdown: return "eventLoopShutdown";
        case Code::handlerNotFound: return "handlerNotFound";
        case Code::duplicateHandlerName: return "duplicateHandlerName";
        case Code::handlerAlreadyRemoved: return "handlerAlreadyRemoved";
    }
    return "unknown";
}

ChannelError::ChannelError(Code code) : std::runtime_error(std::string(name(code))), code_(code) {}

ChannelError::ChannelError(Code code, std::string detail)
    : std::runtime_error(std::string(name(code)) + ": " + detail), code_(code) {}

std::string describeError(const std::exception_ptr& error) {
    if (!error) return "no error";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace vyre
