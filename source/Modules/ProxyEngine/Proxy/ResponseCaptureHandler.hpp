#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Channels/Core/ChannelHandler.hpp"
#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "ProxyEngine/Traffic/CapturedBytes.hpp"
#include "ProxyEngine/Traffic/HeaderPairs.hpp"
#include "ProxyEngine/Traffic/SharedValue.hpp"

namespace vyre {

class ConnectionCapture;
struct ConnectionRecord;

// On the upstream channel behind the HTTP/1 response decoder
// (HTTPClientResponsePart in, the same out, unchanged). It ties each response
// to the exchange of the oldest request awaiting one (the relay's queue),
// keeps its head and at most `maxBodyCaptureSize` body bytes, and publishes
// it to the traffic store after the read that brought the head (final
// responses), while the body streams (the first batch at once, then at most
// every 0.1 seconds) and at the end; a response that ends in the read of its
// head is published once. Interim responses leave no trace; a 101 to
// WebSocket is noted on its exchange with the extensions it agreed on.
// Owns: the capture of the response in hand.
// Touches: the relay's first exchange awaiting an answer (its id; its
// upgrade, written), the capture.
class ResponseCaptureHandler final : public ChannelInboundHandler {
public:
    static constexpr auto publishInterval = std::chrono::milliseconds(100);

    ResponseCaptureHandler(std::shared_ptr<ConnectionCapture> capture, std::int64_t maxBodyCaptureSize,
                           std::shared_ptr<ConnectionRecord> connection);

    void channelRead(ChannelHandlerContext& context, AnyMessage data) override;
    void channelReadComplete(ChannelHandlerContext& context) override;

private:
    void publish(bool completed);
    void reset();

    std::shared_ptr<ConnectionCapture> capture_;
    std::size_t maxBodyCaptureSize_;
    std::shared_ptr<ConnectionRecord> connection_;
    std::optional<std::int64_t> statusCode_;
    std::optional<std::string> statusMessage_;
    Shared<std::optional<HeaderPairs>> headers_;  // made once per response, shared by each publication
    // Published bodies share its bytes (appending never changes them).
    SharedBytesBuilder bodyBuffer_;
    std::optional<std::size_t> announcedBodyLength_;
    std::optional<Date> firstByteTime_;
    std::optional<UUID> transactionId_;
    bool currentResponseCompletesRequest_ = true;
    bool headPending_ = false;  // a final response's head not published yet
    std::size_t lastPublishedSize_ = 0;
    std::optional<std::chrono::steady_clock::time_point> lastPublishTime_;
};

}  // namespace vyre
