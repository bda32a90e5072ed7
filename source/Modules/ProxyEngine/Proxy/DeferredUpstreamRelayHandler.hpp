#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "Platform/Channels/Core/Channel.hpp"
#include "Platform/Channels/Core/ChannelHandler.hpp"
#include "Platform/Channels/Core/EventLoop.hpp"
#include "Platform/Channels/HTTP1/HTTPTypes.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "ProxyEngine/Proxy/ExchangeRecord.hpp"
#include "ProxyEngine/Proxy/LocalAnswer.hpp"
#include "ProxyEngine/Proxy/OutboundHeadRefusal.hpp"

namespace vyre {

class ConnectionCapture;
struct ConnectionRecord;

// One opening of an upstream channel, shared by the relay and the connector.
// Cancelled when the client leaves meanwhile: a channel made afterwards is
// closed by the connector, one made before by the cancellation.
class DeferredUpstreamConnectionAttempt {
public:
    ChannelPtr channel;  // set by the connector as soon as the connection exists
    bool isCancelled() const { return cancelled_; }
    void cancel();

private:
    bool cancelled_ = false;
};

// Opens an upstream channel for a request head (none: the creator's
// defaults) on the client channel's loop.
using UpstreamConnector = std::function<Future<ChannelPtr>(
    const ChannelPtr& client, const std::shared_ptr<DeferredUpstreamConnectionAttempt>& attempt,
    const std::optional<HTTPRequestHead>& head)>;

// The last handler of a client connection's HTTP pipeline (plain proxying,
// and intercepted TLS): HTTPServerRequestPart in; it writes HTTPServerResponsePart
// only for the answers it makes itself. It forwards each request's parts to
// an upstream channel that it opens when the first part reaches it, keeps
// for later requests to the same origin, and replaces when a request names
// another origin and nothing is outstanding. Heads go out in origin form.
// A body streams: what one read from the client brought is flushed at the
// end of that read (a short request still leaves in one flush, with its
// end), and the client is not read while the upstream channel has more
// queued than its high water mark, or while it is being opened with more
// than kMaximumBytesWhileConnecting waiting, so an upload of any size holds
// about one read's worth of memory. A request counts as outstanding from its
// head on. An origin that answers a request before all of it was sent is done
// with it: the rest of it is read and dropped, and that origin connection,
// which holds half a request, is closed (the next request opens another). A
// head that cannot be sent is answered with a 502 of its own; a failed
// upstream connection, and one that ends while a request is still being sent
// and before its answer began, are answered with the plain 502 "Bad Gateway"
// (one whose certificate failed the check, or whose answer is not HTTP, with
// a 502 that says so); these close the client connection, and so does the
// 504 "Gateway Timeout" for a request whose origin sent no byte back within
// the listener's limit of the request's end (an answer that has begun is
// never timed). A request head the decoder refused gets its 400, 414 or 431
// here, after the answers before it. An exchange that cannot have memory, a
// thread or a descriptor here (opening its origin connection, or taking its
// parts) gets a 503 "Service Unavailable" when no answer has begun, and the
// proxy goes on. A client that leaves fails every exchange of its connection
// that has not ended.
// Responses never pass here: the upstream pipeline's ServerRelayHandler
// writes them to the client and reports back through the connection record.
// Owns: the origin connection (opening, open, closed), the writes waiting for
// it, the queue of exchanges awaiting an answer, the client's pending read.
// Touches: the exchange on each request head (read), the client leg's read
// holds (their reader), the server relay (reads the origin on when the client
// can take more), the capture (its own answers, failures).
class DeferredUpstreamRelayHandler final : public ChannelDuplexHandler,
                                           public std::enable_shared_from_this<DeferredUpstreamRelayHandler> {
public:
    // Body bytes queued for an upstream channel still being opened past
    // which the client is no longer read.
    static constexpr std::size_t kMaximumBytesWhileConnecting = 256 * 1024;

    // "The method or URL has a space, ..." (121 bytes) and "A header has a
    // line break, ..." (103 bytes).
    static const std::string& refusalText(OutboundHeadRefusal::Case refusal);
    // What the 502 and the capture say of an origin whose answer is not
    // valid HTTP (`error`, the decoder's), of one whose answer broke off
    // after it began, and of an origin certificate that failed the check
    // (none for any other connection failure).
    static std::string brokenResponseText(const std::exception_ptr& error);
    static std::string brokenOffResponseText(const std::exception_ptr& error);
    static std::optional<std::string> certificateFailureText(const std::exception_ptr& error);

    // `defaultAuthority`: for requests whose target names no host ("https://"
    // host [":" port]); absent on plain proxy connections.
    DeferredUpstreamRelayHandler(UpstreamConnector connectUpstream, bool routesByAuthority,
                                 std::optional<std::string> defaultAuthority,
                                 std::shared_ptr<ConnectionRecord> connection,
                                 std::shared_ptr<ConnectionCapture> capture);

    void handlerAdded(ChannelHandlerContext& context) override;
    void channelRead(ChannelHandlerContext& context, AnyMessage data) override;
    void channelReadComplete(ChannelHandlerContext& context) override;
    void channelInactive(ChannelHandlerContext& context) override;
    void errorCaught(ChannelHandlerContext& context, std::exception_ptr error) override;
    // Held while the upstream side cannot take more.
    void read(ChannelHandlerContext& context) override;
    // The client can take more again: the origin's response is read on.
    void channelWritabilityChanged(ChannelHandlerContext& context) override;

    // From the upstream side (same loop). A completed response lowers the
    // count of outstanding requests on that channel (and ends a request still
    // being sent, as above). The end of the current upstream channel, with
    // requests outstanding, answers whether the upstream side must close the
    // client: yes when the client had part of an answer (`responseBegun`: the
    // head of a final response went to it) or every request had been sent;
    // a request still being sent without an answer gets the 502 here. With
    // nothing outstanding the relay goes idle and reconnects later.
    // `brokenResponse`: the response decoder's error that ended it (an
    // answer that is not valid HTTP). Such an answer gets the client a 502
    // naming it when nothing of it reached the client; otherwise the
    // client is closed and the exchange's capture names it.
    void upstreamResponseCompleted(const Channel& upstream);
    bool upstreamChannelTerminated(const Channel& upstream, bool responseBegun,
                                   const std::exception_ptr& brokenResponse = nullptr);
    // The upstream channel's writability changed: a read held for it may go.
    void upstreamWritabilityChanged(const Channel& upstream);
    // The upstream channel read some bytes: the origin is answering, and the
    // limit on its silence stops.
    void upstreamBytesArrived(const Channel& upstream);
    // The exchange of the oldest request sent upstream whose answer has not
    // ended (none: nothing awaits one): the origin's next answer is its own.
    ExchangePtr exchangeAwaitingAnswer() const { return awaitingAnswer_.empty() ? nullptr : awaitingAnswer_.front(); }
    std::size_t awaitingAnswerCount() const { return awaitingAnswer_.size(); }

    // "scheme://host:port" of a request target (lower case; 80 or 443 by
    // scheme when no port), nothing for a target that names no host.
    static std::optional<std::string> authority(std::string_view target);

    std::int64_t inFlightRequestCount() const { return inFlightRequestCount_; }

private:
    struct Idle {};
    struct Connecting {
        std::shared_ptr<DeferredUpstreamConnectionAttempt> attempt;
    };
    struct Connected {
        ChannelPtr channel;
    };
    struct Closed {};
    using State = std::variant<Idle, Connecting, Connected, Closed>;

    struct PendingWrite {
        HTTPClientRequestPart part;
        bool flush = false;
        std::optional<UUID> transactionId;
    };
    // The parts waiting for the upstream channel, in order, with the body
    // bytes among them (too many while it is being opened stop the reads).
    class PendingWrites {
    public:
        void push(PendingWrite write) {
            if (write.part.isBody()) bodyBytes_ += write.part.body().readableBytes();
            writes_.push_back(std::move(write));
        }
        // All of them; none waits afterwards.
        std::vector<PendingWrite> take() {
            bodyBytes_ = 0;
            return std::exchange(writes_, {});
        }
        // The storage of a list taken and written, for the next ones.
        void reuse(std::vector<PendingWrite> storage) {
            if (!writes_.empty()) return;
            storage.clear();
            writes_ = std::move(storage);
        }
        void clear() {
            writes_.clear();
            bodyBytes_ = 0;
        }
        bool empty() const { return writes_.empty(); }
        std::size_t bodyBytes() const { return bodyBytes_; }

    private:
        std::vector<PendingWrite> writes_;
        std::size_t bodyBytes_ = 0;
    };

    void connectIfNeeded(ChannelHandlerContext& context);
    void flushPendingWrites(ChannelHandlerContext& context);
    void refuse(const HTTPRequestHead& head, std::optional<UUID> transactionId, OutboundHeadRefusal::Case refusal,
                ChannelHandlerContext& context);
    // The first request waiting gets the 502, or the 503 when the process
    // ran out of what a connection needs (`error`).
    void answerConnectFailure(ChannelHandlerContext& context, const std::exception_ptr& error);
    void handleRead(ChannelHandlerContext& context, AnyMessage data);
    // The 502 for the request `answered` (recorded on it), every transaction
    // of `failed` marked failed; the client connection closes. Its body is
    // "Bad Gateway", or `reason` when the proxy knows what went wrong.
    void answerBadGateway(ChannelHandlerContext& context, std::optional<UUID> answered,
                          const std::vector<std::optional<UUID>>& failed,
                          std::optional<std::string> reason = std::nullopt);
    // The same with another of the proxy's answers.
    void answerAndEnd(ChannelHandlerContext& context, LocalAnswer answer, std::optional<UUID> answered,
                      const std::vector<std::optional<UUID>>& failed);
    // The origin kept silent past the limit: the client gets a 504 and the
    // origin connection closes.
    void answerGatewayTimeout(ChannelHandlerContext& context);
    void armAnswerDeadline(ChannelHandlerContext& context);
    void answerDeadlinePassed(ChannelHandlerContext& context);
    void cancelAnswerDeadline();
    void failTransactions(const std::vector<PendingWrite>& writes, std::optional<UUID> excluding);
    void failTransactions(const std::vector<std::optional<UUID>>& ids, std::optional<UUID> excluding);
    // The ids of the requests awaiting an answer, which none awaits afterwards.
    std::vector<std::optional<UUID>> takeAwaitingAnswer();
    // Fails the requests sent upstream whose responses have not ended; their count.
    std::size_t failAwaitingResponses();
    void fail(ChannelHandlerContext& context, std::exception_ptr error);
    void closeUpstream();
    Connected* connected() { return std::get_if<Connected>(&state_); }
    // Whether the client must not be read now: the upstream side cannot
    // take more (flushes what waits first, so it can drain), or a hold.
    bool mustHoldReads();
    bool upstreamIsFull();
    void releaseHeldRead();

    UpstreamConnector connectUpstream_;
    bool routesByAuthority_;
    std::optional<std::string> defaultAuthority_;
    std::optional<std::string> connectedAuthority_;
    std::optional<HTTPRequestHead> connectionHead_;
    std::shared_ptr<ConnectionRecord> connection_;
    std::shared_ptr<ConnectionCapture> capture_;
    State state_ = Idle{};
    PendingWrites pending_;
    // One entry per request whose head went upstream and whose answer has not
    // ended, oldest first, with its exchange (none when its head carried
    // none): the one place where answers pair with requests. Added at the
    // head, taken as a final answer ends.
    std::deque<ExchangePtr> awaitingAnswer_;
    std::int64_t inFlightRequestCount_ = 0;
    std::optional<UUID> currentTransactionId_;
    // Body parts written upstream since the last flush.
    bool unflushed_ = false;
    // The head of the request in hand went to the current upstream channel,
    // its end not yet.
    bool sendingRequest_ = false;
    // The request in hand lost its upstream channel (answered, or it ended):
    // the rest of it is read and dropped.
    bool draining_ = false;
    // A read of the client waits for the upstream side.
    bool readHeld_ = false;
    // The current upstream channel read bytes since the last head went.
    bool originSpoke_ = false;
    // Since when the origin has said nothing of the answer to a request sent
    // whole (none: it spoke, or nothing waits), and the timer on it.
    std::optional<std::chrono::steady_clock::time_point> silentSince_;
    ScheduledTask answerDeadline_;
    std::weak_ptr<ChannelHandlerContext> context_;
};

}  // namespace vyre
