#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Channels/Core/ChannelHandler.hpp"
#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/URL.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "ProxyEngine/Traffic/CapturedBytes.hpp"
#include "ProxyEngine/Proxy/ConnectionCapture.hpp"
#include "ProxyEngine/Proxy/ReadHolds.hpp"
#include "ProxyEngine/Traffic/HeaderPairs.hpp"

namespace vyre {

// On the client side of a proxied connection, behind the HTTP/1 codec and in
// front of the rule stage and the relay (HTTPServerRequestPart in, the same
// out). Per request it takes the control headers out of the head, decides
// whether the request is captured (its host is inspected, or it asks to be),
// gives it its transaction id (a new one, or the program's own through
// "X-Vyre-Transaction-ID" next to the process's client token) and hangs the
// exchange's record (ExchangeRecord) on the head, keeps at most
// `maxBodyCaptureSize` body bytes, and records the request at its end. Every
// part is passed on; only the control headers are removed. The first captured
// request of a connection from this machine waits (the client's reads held,
// for at most ConnectionCapture::lookupWait) until the client application is
// known: the client still holds its socket then, so it can be found. A
// request answered (or failed with an answer) before its end is recorded
// then, with the body kept so far, as one CapturedRequest. A head the
// decoder refused after its request line is recorded with the proxy's
// answer (the relay writes it), when that request would have been captured.
// Owns: the capture of the request in hand, and the parts held meanwhile.
// Touches: each head (control headers out, its exchange record on), the
// client leg's read holds (one during a lookup), the capture.
class RequestCaptureHandler final : public ChannelInboundHandler, public ArrivingRequest {
public:
    using HostFilter = std::function<bool(std::string_view host)>;

    // `targetHost`: the connection's host, with ":" and the port unless it is
    // the scheme's default. `origin`: "scheme://" and the same authority, an
    // IPv6 host in brackets; origin-form targets are recorded below it.
    // `clientReads`: the holds on the client's reads. `trustsOwnClient`: the
    // connection is the program's own (it proved so on its CONNECT), so its
    // transaction ids are honoured without the token.
    RequestCaptureHandler(std::shared_ptr<ConnectionCapture> capture, std::int64_t maxBodyCaptureSize,
                          HostFilter shouldCaptureHost, bool isHTTPS, std::string targetHost, std::string origin,
                          ReadHolds clientReads, bool trustsOwnClient = false);

    void channelRead(ChannelHandlerContext& context, AnyMessage data) override;
    void errorCaught(ChannelHandlerContext& context, std::exception_ptr error) override;
    void recordNow() override;

    // The URL a request target is recorded under: an absolute target as it
    // is, any other below the origin, else the origin's root; nothing when
    // not even that parses.
    std::optional<URL> requestURL(std::string_view uri) const;

private:
    void handlePart(ChannelHandlerContext& context, AnyMessage data);
    void release(ChannelHandlerContext& context);
    void resetForNextRequest();

    std::shared_ptr<ConnectionCapture> capture_;
    std::size_t maxBodyCaptureSize_;
    HostFilter shouldCaptureHost_;
    bool isHTTPS_;
    std::string targetHost_;
    std::string origin_;
    ReadHolds clientReads_;
    bool trustsOwnClient_;

    std::optional<UUID> transactionId_;
    bool isSentByVyre_ = false;
    std::optional<std::string> method_;
    std::optional<std::string> uri_;
    std::optional<URL> url_;  // none: the target made no URL
    HeaderPairs headers_;  // in captured memory: what is kept of it is kept as long as the capture
    SharedBytesBuilder bodyBuffer_;
    std::optional<std::size_t> announcedBodyLength_;
    std::optional<Date> startTime_;  // when the head came in
    bool isInspected_ = true;
    std::optional<std::string> clientAddress_;
    bool recorded_ = false;  // before its end: nothing more is kept of it
    std::weak_ptr<ArrivingRequest> self_;

    // While the application is being looked up: the head (already handled)
    // and the parts that followed it, and the hold on the client's reads.
    bool holding_ = false;
    ReadHolds::Token lookupHold_;
    std::optional<AnyMessage> heldHead_;
    std::vector<AnyMessage> held_;
};

struct RefusedRequestHead;

// The host a request to `url` is recorded under: its host (an IPv6 literal in
// brackets) with ":" and the port when the URL names one.
std::string recordedHost(const URL& url);

// Records the request of a refused head under `url` with the proxy's answer
// to it, as one completed exchange with no fields and no body.
void recordRefusedRequest(ConnectionCapture& capture, const RefusedRequestHead& refused, URL url, bool isHTTPS,
                          std::optional<std::string> clientAddress);

}  // namespace vyre
