#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Channels/Core/ChannelHandler.hpp"
#include "Platform/Channels/HTTP1/HTTPTypes.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "ProxyEngine/Proxy/Rules/MessageCollector.hpp"
#include "ProxyEngine/Proxy/Rules/RuleEngines.hpp"
#include "ProxyEngine/Proxy/Rules/RuleMessages.hpp"
#include "ProxyEngine/Traffic/SharedBytes.hpp"

namespace vyre {

class ConnectionCapture;

// First of the rule handlers, right behind RequestCaptureHandler
// (HTTPServerRequestPart in and out; responses written by the handlers
// behind it pass untouched). A request that a map local rule may answer is
// collected whole and the engine is asked on the main thread; the rule's
// answer (its inline body, or a local file read on the one background file
// worker, never on a loop) goes out with the rule's status and headers,
// is recorded on the transaction, and ends the connection. A request no rule
// answers goes on as received, part by part when the index already rules a
// match out. Answered requests never reach the rewrite or breakpoint
// handlers, the relay or response capture. A request that arrives while
// another is being asked about passes unmatched. A body larger than the
// rules hold (RequestCollector) goes on unchanged as it comes, unanswered,
// and the transaction says so.
// Owns: the request it collects and whether it asks about one.
// Touches: the exchange on each request head (read: a request that bypasses
// the rules passes untouched; its id names what is recorded), the capture.
class MapLocalHandler final : public ChannelInboundHandler {
public:
    // `targetHost`: the connection's host, with ":" and the port unless it is
    // the scheme's default; completes origin-form targets for matching.
    // `maxBodyCaptureSize`: the most answer bytes kept on the transaction.
    // `bodyLimit`: the most request body bytes held for the rules.
    MapLocalHandler(RuleEngines::Handle engines, std::shared_ptr<ConnectionCapture> capture, std::string targetHost,
                    std::int64_t maxBodyCaptureSize, std::size_t bodyLimit = RuleBodyLimit::defaultBytes);

    void channelRead(ChannelHandlerContext& context, AnyMessage data) override;

    // The body of the answer to a local file that cannot be served.
    static constexpr std::string_view fileNotFoundMessage = "Map Local: file not found";

private:
    void askEngine(ChannelHandlerContext& context);
    void stepAside(ChannelHandlerContext& context);
    void handleAnswer(ChannelHandlerContext& context, std::optional<MapLocalRule> rule, HTTPRequestHead head,
                      ByteBuffer body, std::optional<UUID> transactionID, const std::string& matchURL);
    void readLocalFile(ChannelHandlerContext& context, MapLocalRule rule, HTTPRequestHead head,
                       std::optional<UUID> transactionID);
    void writeRuleResponse(ChannelHandlerContext& context, const MapLocalRule& rule, HTTPVersion version,
                           ByteBuffer body, SharedBytes recorded, std::optional<UUID> transactionID);
    void writeFileNotFound(ChannelHandlerContext& context, std::optional<UUID> transactionID);
    void finish(ChannelHandlerContext& context);

    RuleEngines::Handle engines_;
    std::shared_ptr<ConnectionCapture> capture_;
    std::string targetHost_;
    std::size_t maxBodyCaptureSize_;
    RuleBypass bypass_;

    // The request being collected; none between requests and for requests
    // that pass.
    RequestCollector collector_;
    // From the end of a collected request until the engine's answer is handled.
    bool isProcessingRule_ = false;
};

}  // namespace vyre
