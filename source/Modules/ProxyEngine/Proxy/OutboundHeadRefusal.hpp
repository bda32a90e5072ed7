#pragma once

// Why a head was kept off the wire: the guard's error, its classification of
// write failures, and the way handlers write response parts they produced
// themselves so that a refused part marks its transaction failed.

#include <exception>
#include <memory>
#include <optional>
#include <string_view>

#include "Platform/Channels/Core/ChannelPipeline.hpp"
#include "Platform/Channels/HTTP1/HTTPTypes.hpp"
#include "Platform/Foundation/UUID.hpp"

namespace vyre {

class ConnectionCapture;

class OutboundHeadRefusal : public std::exception {
public:
    enum class Case {
        header,       // a header name or value HTTP does not allow (the header validators' error)
        requestLine,  // a method or request target that is not well formed
        statusLine,   // a reason phrase with a line break
    };
    explicit OutboundHeadRefusal(Case value) : case_(value) {}
    Case value() const { return case_; }
    // "header", "requestLine", "statusLine".
    static std::string_view name(Case value);
    const char* what() const noexcept override { return name(case_).data(); }
    friend bool operator==(const OutboundHeadRefusal& a, const OutboundHeadRefusal& b) { return a.case_ == b.case_; }

private:
    Case case_;
};

// A refusal itself, or the header validators' invalidHeaderToken as
// `header`; nothing for any other failure.
std::optional<OutboundHeadRefusal::Case> classifyRefusal(const std::exception_ptr& error);

// Writes (without flushing) a response part through `context`; when the write
// fails with a refusal and the transaction is known, the transaction is
// marked failed. The caller's promise, if any, gets the outcome.
void writeOutboundPart(HTTPServerResponsePart part, ChannelHandlerContext& context, std::optional<UUID> transactionID,
                       Promise<void> promise, const std::shared_ptr<ConnectionCapture>& capture);

}  // namespace vyre
