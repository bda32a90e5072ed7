#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "Platform/Channels/Core/Channel.hpp"
#include "Platform/Channels/Core/ChannelHandler.hpp"
#include "Platform/Channels/HTTP1/HTTPTypes.hpp"
#include "ProxyEngine/Proxy/ExchangeRecord.hpp"

namespace vyre {

class ConnectionCapture;
struct ConnectionRecord;

// The answer in flight from one origin connection to the client, and how
// that connection ends, as one state. Each transition is an event of the
// relay and says what follows; one in an order the response decoder never
// makes (a body or an end with no head, a head over an answer that has not
// ended, a part after the answer that closes the client or switches to
// WebSocket, anything after the connection ended) is refused with a
// ChannelError (inappropriateOperationForState), where loose flags would be
// overwritten without a word.
class RelayedResponse {
public:
    enum class Phase {
        idle,           // between answers: nothing waits on the client
        interim,        // a 1xx head (not 101) went out: the request still waits for its answer
        final,          // a final head went out: its end answers the request, the client stays
        closing,        // the same for a head that is not keep-alive: the client closes after its end
        switching,      // a 101 went out
        clientClosing,  // the end of an answer that closes the client went out
        handedOver,     // the end of a 101 to WebSocket went out: the WebSocket relay takes over
        ended,          // the origin connection ended, and that was reported
    };
    // What the end of an answer asks for.
    enum class Next {
        awaitAnswer,  // an interim answer: the request's own is still to come
        keepAlive,    // the request is answered and the client connection stays
        closeClient,  // the request is answered; the client closes once the end is written
        handOver,     // the request is answered by a switch to WebSocket: both legs change
    };
    // What the end of the origin connection found, the first time.
    struct Termination {
        bool answerBegun = false;    // a final head reached the client, its end not yet
        bool clientClosing = false;  // a close of the client already follows an answer
    };

    Phase phase() const { return phase_; }
    // The exchange answered (none: its request carried none), from its head
    // on and through a hand-over.
    const ExchangePtr& exchange() const { return exchange_; }
    // A head goes to the client; `keepAlive`: its version and Connection
    // header let the connection carry another answer.
    void headRelayed(int statusCode, bool keepAlive, ExchangePtr exchange = nullptr);
    void bodyRelayed() const;
    // Its end goes out; `webSocket`: a 101 that switched to WebSocket.
    Next endRelayed(bool webSocket);
    // A head went out and its end not yet (interim answers too).
    bool isAnswering() const;
    // The origin connection ended: what it found the first time, none after.
    std::optional<Termination> originEnded();

private:
    Phase phase_ = Phase::idle;
    ExchangePtr exchange_;
};

// The last handler of every upstream pipeline: HTTPClientResponsePart in. It
// writes each response part to the client channel (flushed at the end and per
// upstream read batch), closes the client after a response that is not
// keep-alive, tells the relay when a response completed its request, when
// the upstream channel's writability changed (the relay reads the client
// only while it can take more) and when the upstream channel ended, and
// after a 101 to WebSocket replaces the HTTP handlers of both channels by the
// WebSocket relay. Each answer's head carries its exchange (the first the
// relay awaits an answer for) on to the client-side handlers.
// A response streams: the origin is not read while the client's channel
// cannot take more, nor while a handler on the client's side holds the
// origin's reads, so a slow client leaves a few reads queued.
// An end of an origin's TLS without close_notify is the end of its
// connection, not an error: a body delimited by the close ends with it. An
// answer the response decoder refuses ends the origin connection, and the
// relay says why (a 502 when nothing of it reached the client).
// Owns: the answer in flight (RelayedResponse) and the origin's pending read.
// Touches: the relay (answers ended, writability, the connection's end; its
// first exchange awaiting an answer), the origin leg's read holds (their
// reader), both legs' HTTP handlers at a hand-over, the client channel.
class ServerRelayHandler final : public ChannelDuplexHandler {
public:
    ServerRelayHandler(ChannelPtr clientChannel, std::shared_ptr<ConnectionRecord> connection,
                       std::shared_ptr<ConnectionCapture> capture, std::size_t maxCaptureSize = 0);

    void channelRead(ChannelHandlerContext& context, AnyMessage data) override;
    void channelReadComplete(ChannelHandlerContext& context) override;
    void channelWritabilityChanged(ChannelHandlerContext& context) override;
    void channelInactive(ChannelHandlerContext& context) override;
    void errorCaught(ChannelHandlerContext& context, std::exception_ptr error) override;
    void read(ChannelHandlerContext& context) override;
    void handlerAdded(ChannelHandlerContext& context) override;

    // A read held for the client or for a hold goes on once neither is left.
    void resumeReads();
    // An answer's head went to the client, its end not yet.
    bool isAnswering() const { return response_.isAnswering(); }

private:
    bool mustHoldReads() const;
    void relayEnd(ChannelHandlerContext& context, HTTPEnd end);
    // Whether the client must be closed because the upstream channel ended;
    // `brokenResponse`: the decoder's error, when the origin's answer was
    // not valid HTTP.
    bool handleUpstreamTermination(Channel& upstream, const std::exception_ptr& brokenResponse = nullptr);
    void upgradeToWebSocket(const ChannelPtr& serverChannel);

    ChannelPtr clientChannel_;
    std::shared_ptr<ConnectionRecord> connection_;
    std::shared_ptr<ConnectionCapture> capture_;
    std::size_t maxCaptureSize_;  // of WebSocket payloads
    RelayedResponse response_;
    // A read asked for while held.
    bool readPending_ = false;
    std::weak_ptr<ChannelHandlerContext> context_;
};

}  // namespace vyre
