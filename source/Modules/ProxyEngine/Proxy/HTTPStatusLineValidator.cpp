#include "ProxyEngine/Proxy/HTTPStatusLineValidator.hpp"

#include "Platform/Channels/Core/ChannelPipeline.hpp"
#include "Platform/Channels/HTTP1/HTTPTypes.hpp"
#include "ProxyEngine/Proxy/OutboundHeadRefusal.hpp"

namespace vyre {

void HTTPStatusLineValidator::write(ChannelHandlerContext& context, AnyMessage data, Promise<void> promise) {
    const auto refusal = [] { return std::make_exception_ptr(OutboundHeadRefusal(OutboundHeadRefusal::Case::statusLine)); };
    if (dropping_) {
        promise.fail(refusal());
        return;
    }
    if (auto* part = data.getIf<HTTPServerResponsePart>(); part && part->isHead()) {
        const auto& reason = part->head().status.reasonPhrase;
        if (reason.find_first_of("\r\n") != std::string::npos) {
            dropping_ = true;
            promise.fail(refusal());
            context.fireErrorCaught(refusal());
            return;
        }
    }
    context.write(std::move(data), std::move(promise));
}

}  // namespace vyre
