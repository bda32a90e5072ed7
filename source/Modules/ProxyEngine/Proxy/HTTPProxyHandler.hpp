#pragma once

#include <memory>

#include "Platform/Channels/Core/ChannelHandler.hpp"
#include "Platform/Channels/HTTP1/HTTPTypes.hpp"
#include "ProxyEngine/Proxy/ProxyConfiguration.hpp"
#include "ProxyEngine/Proxy/ProxyServices.hpp"
#include "ProxyEngine/Traffic/FirstCaptureProbe.hpp"

namespace vyre {

class ConnectionCapture;

// The first program-owned handler of every accepted client connection, after
// the HTTP/1 response encoder and request decoder (HTTPServerRequestPart in,
// HTTPServerResponsePart out). From one request head it decides what the
// connection becomes: the capture-verification page or a root certificate
// download, answered here; a CONNECT, handed to ConnectHandler; or plain
// proxying, for which it installs the capture and relay handlers behind it
// and leaves. A certificate download keeps it in place for the next request.
// Runs on the connection's loop; every failure it meets ends the connection.
class HTTPProxyHandler final : public ChannelInboundHandler {
public:
    // `configuration.port`: the local port this connection came in on.
    HTTPProxyHandler(ProxyConfiguration configuration, std::shared_ptr<const ProxyServices> services,
                     std::shared_ptr<ConnectionCapture> capture);

    void channelRead(ChannelHandlerContext& context, AnyMessage data) override;
    void errorCaught(ChannelHandlerContext& context, std::exception_ptr error) override;

    // The page that fetches the probe's two URLs, byte for byte.
    static std::string verificationPage(const FirstCaptureProbe& probe);

private:
    void serveVerificationPage(ChannelHandlerContext& context, const FirstCaptureProbe& probe);
    void serveCertificate(ChannelHandlerContext& context, bool isPEM);
    void handleCONNECT(ChannelHandlerContext& context, HTTPRequestHead head);
    void handleDirectProxy(ChannelHandlerContext& context, HTTPRequestHead head);
    void sendNotFound(ChannelHandlerContext& context, const std::string& message);
    void sendBadGateway(ChannelHandlerContext& context);
    void sendBadRequest(ChannelHandlerContext& context);

    ProxyConfiguration configuration_;
    std::shared_ptr<const ProxyServices> services_;
    std::shared_ptr<ConnectionCapture> capture_;
};

}  // namespace vyre
