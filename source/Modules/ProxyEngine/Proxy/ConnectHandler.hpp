#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Platform/Channels/Core/ChannelHandler.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "ProxyEngine/Proxy/ProxyServices.hpp"

namespace vyre {

class ConnectionCapture;

// Takes a client connection over once HTTPProxyHandler has accepted its
// CONNECT, as the last handler behind the HTTP/1 codec. It answers "200 OK"
// with "Content-Length: 0" (nothing else), removes the codec, and then either
// hands the raw connection to interception (the one hand-over point:
// ProxyServices::interception) or opens a TCP connection to the target on the
// client's own loop and joins the two with GlueHandlers. For an opaque tunnel
// it reads nothing from the client until the glue is in place, and records
// the CONNECT as completed with 200 "Connection Established", or failed when
// the target cannot be reached (the client then sees its connection close
// after the 200). Discarded once it has removed itself.
class ConnectHandler final : public ChannelInboundHandler {
public:
    static constexpr auto connectTimeout = std::chrono::seconds(10);

    ConnectHandler(std::string targetHost, std::int64_t targetPort, UUID transactionId, bool shouldMITM,
                   std::shared_ptr<const ProxyServices> services, std::shared_ptr<ConnectionCapture> capture,
                   std::int64_t maxBodyCaptureSize, bool fromOwnClient = false);

    void handlerAdded(ChannelHandlerContext& context) override;

private:
    void removeHTTPHandlersAndSetUpTunnel(ChannelHandlerContext& context);
    void handOverToInterception(ChannelHandlerContext& context);
    void setUpOpaqueTunnel(ChannelHandlerContext& context);

    std::string targetHost_;
    std::int64_t targetPort_;
    UUID transactionId_;
    bool shouldMITM_;
    std::shared_ptr<const ProxyServices> services_;
    std::shared_ptr<ConnectionCapture> capture_;
    std::int64_t maxBodyCaptureSize_;
    bool fromOwnClient_;
};

}  // namespace vyre
