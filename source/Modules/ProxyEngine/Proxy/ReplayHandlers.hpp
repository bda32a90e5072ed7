#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Platform/Channels/Core/ByteBuffer.hpp"
#include "Platform/Channels/Core/ChannelHandler.hpp"
#include "Platform/Channels/HTTP1/HTTPTypes.hpp"
#include "Platform/Channels/TLS/TLSContext.hpp"

namespace vyre {

// The one outcome of a send through the proxy: the first success or failure
// wins, later ones are ignored. Touched only on its promise's loop.
class ReplayCompletion {
public:
    explicit ReplayCompletion(Promise<void> promise) : promise(std::move(promise)) {}
    void succeed();
    void fail(std::exception_ptr error);
    bool isFinished() const { return finished; }

    Promise<void> promise;
    bool finished = false;
};

// Sends the request when the channel is active (or when asked, inside a
// tunnel) and completes the send at the end of the final response (status
// 200 or more, or 101); interim responses and bodies are read and dropped.
// A head the header validator refuses fails the send with
// ProxyRequestClientError invalidHeader; the connection closing first fails
// it with networkConnectionLost; an error event with that error.
class ReplayResponseHandler final : public ChannelInboundHandler {
public:
    ReplayResponseHandler(HTTPRequestHead head, std::optional<std::string> body,
                          std::shared_ptr<ReplayCompletion> completion)
        : head_(std::move(head)), body_(std::move(body)), completion_(std::move(completion)) {}

    void sendRequest(ChannelHandlerContext& context);

    void channelActive(ChannelHandlerContext& context) override;
    void channelRead(ChannelHandlerContext& context, AnyMessage data) override;
    void channelInactive(ChannelHandlerContext& context) override;
    void errorCaught(ChannelHandlerContext& context, std::exception_ptr error) override;

private:
    HTTPRequestHead head_;
    std::optional<std::string> body_;
    std::shared_ptr<ReplayCompletion> completion_;
    bool finalResponse_ = false;
};

// Opens the tunnel of a secure send: writes the CONNECT, and once the proxy
// accepts it (2xx) replaces the tunnel's HTTP handlers by a TLS client for
// `host` and a new HTTP/1 codec with a ReplayResponseHandler, which sends
// the request at once. A refused CONNECT fails the send with
// cannotConnectToHost; a connection that ends first, with
// networkConnectionLost.
class ReplayCONNECTHandler final : public ChannelInboundHandler {
public:
    struct TunnelPhase {
        std::shared_ptr<ChannelHandler> encoder;
        std::shared_ptr<ChannelHandler> decoder;
        std::shared_ptr<ChannelHandler> validator;
    };

    // `connectHeaders`: besides "Host", what the CONNECT carries.
    ReplayCONNECTHandler(std::string authority, std::string host, HTTPHeaders connectHeaders,
                         std::shared_ptr<TLSContext> tls, HTTPRequestHead head, std::optional<std::string> body,
                         TunnelPhase tunnelPhase, std::shared_ptr<ReplayCompletion> completion)
        : authority_(std::move(authority)),
          host_(std::move(host)),
          connectHeaders_(std::move(connectHeaders)),
          tls_(std::move(tls)),
          head_(std::move(head)),
          body_(std::move(body)),
          tunnelPhase_(std::move(tunnelPhase)),
          completion_(std::move(completion)) {}

    void channelActive(ChannelHandlerContext& context) override;
    void channelRead(ChannelHandlerContext& context, AnyMessage data) override;
    void channelInactive(ChannelHandlerContext& context) override;
    void errorCaught(ChannelHandlerContext& context, std::exception_ptr error) override;

private:
    void upgrade(ChannelHandlerContext& context);

    std::string authority_;
    std::string host_;
    HTTPHeaders connectHeaders_;
    std::shared_ptr<TLSContext> tls_;
    HTTPRequestHead head_;
    std::optional<std::string> body_;
    TunnelPhase tunnelPhase_;
    std::shared_ptr<ReplayCompletion> completion_;
    bool accepted_ = false;
    bool upgrading_ = false;
};

}  // namespace vyre
