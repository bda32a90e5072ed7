#include "ProxyEngine/Proxy/OutboundHeadRefusal.hpp"

#include "ProxyEngine/Proxy/ConnectionCapture.hpp"

namespace vyre {

std::string_view OutboundHeadRefusal::name(Case value) {
    switch (value) {
        case Case::header: return "header";
        case Case::requestLine: return "requestLine";
        case Case::statusLine: return "statusLine";
    }
    return "header";
}

std::optional<OutboundHeadRefusal::Case> classifyRefusal(const std::exception_ptr& error) {
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const OutboundHeadRefusal& refusal) {
        return refusal.value();
    } catch (const HTTPParserError& parserError) {
        if (parserError.code() == HTTPParserError::Code::invalidHeaderToken) return OutboundHeadRefusal::Case::header;
    } catch (...) {
    }
    return std::nullopt;
}

void writeOutboundPart(HTTPServerResponsePart part, ChannelHandlerContext& context, std::optional<UUID> transactionID,
                       Promise<void> promise, const std::shared_ptr<ConnectionCapture>& capture) {
    auto written = context.eventLoop().makePromise<void>();
    written.future().whenComplete([transactionID, promise, capture](const Result<void>& result) {
        if (!result.isSuccess() && transactionID && capture && classifyRefusal(result.error())) {
            capture->markFailed(*transactionID);
        }
        promise.complete(result);
    });
    context.write(std::move(part), written);
}

}  // namespace vyre
