#include "ProxyEngine/Proxy/ResponseCaptureHandler.hpp"

#include "Platform/Channels/Core/ChannelPipeline.hpp"
#include "Platform/Channels/HTTP1/HTTPTypes.hpp"
#include "Platform/Foundation/Text.hpp"
#include "ProxyEngine/Proxy/ConnectionCapture.hpp"
#include "ProxyEngine/Proxy/ConnectionRecord.hpp"
#include "ProxyEngine/Proxy/DeferredUpstreamRelayHandler.hpp"
#include "ProxyEngine/Traffic/CapturedBytes.hpp"

namespace vyre {

ResponseCaptureHandler::ResponseCaptureHandler(std::shared_ptr<ConnectionCapture> capture,
                                               std::int64_t maxBodyCaptureSize,
                                               std::shared_ptr<ConnectionRecord> connection)
    : capture_(std::move(capture)),
      maxBodyCaptureSize_(std::size_t(std::max<std::int64_t>(maxBodyCaptureSize, 0))),
      connection_(std::move(connection)) {}

void ResponseCaptureHandler::channelRead(ChannelHandlerContext& context, AnyMessage data) {
    auto* part = data.getIf<HTTPClientResponsePart>();
    if (!part) {
        context.fireChannelRead(std::move(data));
        return;
    }
    if (part->isHead()) {
        const auto& head = part->head();
        auto relay = connection_ ? connection_->relay.lock() : nullptr;
        const auto exchange = relay ? relay->exchangeAwaitingAnswer() : nullptr;
        transactionId_ = exchange ? exchange->transactionId : std::nullopt;
        const int code = head.status.code;
        currentResponseCompletesRequest_ = code > 199 || code == 101;
        firstByteTime_ = Date::now();
        statusCode_ = code;
        statusMessage_ = head.status.reasonPhrase;
        if (transactionId_) {  // only a published response keeps a copy, as long as the capture
            HeaderPairs headers(capturedMemoryResource());
            headers.reserve(head.headers.size());
            for (const auto& [name, value] : head.headers) headers.push_back({name, value});
            headers_ = makeCapturedShared(std::optional<HeaderPairs>(std::move(headers)));
        } else {
            headers_ = {};
        }
        bodyBuffer_.clear();
        announcedBodyLength_ = announcedBodyLength(head.headers);
        // Published once the read that brought the head is handled: a
        // response that also ends in it is published once, complete.
        headPending_ = code > 199;
        if (code == 101 && exchange) {
            bool webSocket = false;
            std::string extensions;
            for (const auto& [name, value] : head.headers) {
                const auto lowered = lowercased(name);
                if (lowered == "upgrade" && lowercased(value) == "websocket") webSocket = true;
                if (lowered == "sec-websocket-extensions") {
                    if (!extensions.empty()) extensions += ", ";
                    extensions += value;
                }
            }
            if (webSocket) exchange->webSocketUpgrade = ExchangeRecord::WebSocketUpgrade{std::move(extensions)};
        }
    } else if (part->isBody() && transactionId_) {  // kept only for a response that is published
        const auto room = maxBodyCaptureSize_ > bodyBuffer_.size() ? maxBodyCaptureSize_ - bodyBuffer_.size() : 0;
        const auto bytes = part->body().readableView();
        // Room for the whole announced body at once (not at the head: a
        // response to HEAD announces a body it never has).
        if (bodyBuffer_.empty() && announcedBodyLength_) bodyBuffer_.reserve(std::min(*announcedBodyLength_, room));
        bodyBuffer_.append(bytes.substr(0, std::min(room, bytes.size())));
    } else {
        // The relay lets the request go from the list once the end is relayed.
        if (currentResponseCompletesRequest_) publish(true);
        reset();
    }
    context.fireChannelRead(std::move(data));
}

void ResponseCaptureHandler::channelReadComplete(ChannelHandlerContext& context) {
    if (headPending_) {
        publish(false);
    } else if (currentResponseCompletesRequest_ && bodyBuffer_.size() != lastPublishedSize_) {
        const auto now = std::chrono::steady_clock::now();
        if (lastPublishedSize_ == 0 || !lastPublishTime_ || now - *lastPublishTime_ >= publishInterval) publish(false);
    }
    context.fireChannelReadComplete();
}

void ResponseCaptureHandler::publish(bool completed) {
    headPending_ = false;
    if (!transactionId_ || !statusCode_ || !statusMessage_ || !capture_) return;
    std::optional<SharedBytes> body;
    if (!bodyBuffer_.empty()) body = completed ? bodyBuffer_.take() : bodyBuffer_.share();
    lastPublishedSize_ = bodyBuffer_.size();
    lastPublishTime_ = std::chrono::steady_clock::now();
    capture_->recordResponse(*transactionId_, *statusCode_, *statusMessage_, headers_, std::move(body), firstByteTime_,
                             completed);
}

void ResponseCaptureHandler::reset() {
    statusCode_.reset();
    statusMessage_.reset();
    firstByteTime_.reset();
    transactionId_.reset();
    headers_ = {};
    bodyBuffer_.clear();
    announcedBodyLength_.reset();
    currentResponseCompletesRequest_ = true;
    headPending_ = false;
    lastPublishedSize_ = 0;
    lastPublishTime_.reset();
}

}  // namespace vyre
