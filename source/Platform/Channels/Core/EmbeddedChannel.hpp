#pragma once

#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "Platform/Channels/Core/Channel.hpp"

namespace vyre {

// A channel without a socket, for testing handlers: its loop is a manual
// loop run by the thread that made it; inbound messages are fed in by hand,
// and what reaches the end of the pipeline or the transport is kept for
// inspection. Close it (or call finish) when done: an open channel keeps
// itself alive.
class EmbeddedChannel final : public Channel {
public:
    static std::shared_ptr<EmbeddedChannel> make(std::vector<std::shared_ptr<ChannelHandler>> handlers = {},
                                                 ChannelOptions options = {});
    static std::shared_ptr<EmbeddedChannel> make(std::shared_ptr<EventLoop> loop,
                                                 std::vector<std::shared_ptr<ChannelHandler>> handlers,
                                                 ChannelOptions options = {});
    EmbeddedChannel(ConstructionToken, std::shared_ptr<EventLoop> loop, ChannelOptions options);

    // Fires channelRead at the head, then runs the loop's ready tasks.
    void writeInbound(AnyMessage data);
    void fireReadComplete();
    // Writes and flushes through the pipeline from the tail.
    void writeOutbound(AnyMessage data, Promise<void> promise = {});
    void runPending() { eventLoop().runPending(); }

    // The oldest message that reached the tail / the transport, when it has
    // type T (throws MessageTypeMismatch for another type); nothing when none.
    template <class T>
    std::optional<T> readInbound() {
        return take<T>(inbound_);
    }
    template <class T>
    std::optional<T> readOutbound() {
        return take<T>(outbound_);
    }
    std::size_t inboundCount() const { return inbound_.size(); }
    std::size_t outboundCount() const { return outbound_.size(); }
    // Errors and user events that reached the tail.
    std::vector<std::exception_ptr>& errors() { return errors_; }
    std::vector<AnyMessage>& userEvents() { return userEvents_; }
    // Outbound writes not flushed yet.
    std::size_t pendingOutboundCount() const { return pending_.size(); }
    // Read requests that reached the transport.
    unsigned readRequests() const { return readRequests_; }
    bool isInputClosed() const { return inputClosed_; }
    bool isOutputClosed() const { return outputClosed_; }
    // It was closed lingering (there is no peer to wait for: it closes at once,
    // what was written flushed first).
    bool closedLingering() const { return closedLingering_; }

    // Makes the channel (un)writable and fires the change, as a socket would.
    void simulateWritability(bool writable) { setWritable(writable); }
    void setAddressesForTesting(std::optional<SocketAddress> local, std::optional<SocketAddress> remote) {
        setAddresses(std::move(local), std::move(remote));
    }
    // Closes the channel (when open) and runs what that queued.
    void finish();

private:
    void transportWrite(AnyMessage data, Promise<void> promise) override;
    void transportFlush() override;
    void transportRead() override { ++readRequests_; }
    void transportClose(CloseMode mode, Promise<void> promise) override;
    void inboundMessageUnhandled(AnyMessage data) override { inbound_.push_back(std::move(data)); }
    void userInboundEventUnhandled(AnyMessage event) override { userEvents_.push_back(std::move(event)); }
    void errorUnhandled(std::exception_ptr error) override { errors_.push_back(std::move(error)); }

    template <class T>
    static std::optional<T> take(std::deque<AnyMessage>& queue) {
        if (queue.empty()) return std::nullopt;
        T value = queue.front().take<T>();
        queue.pop_front();
        return value;
    }

    struct PendingWrite {
        AnyMessage data;
        Promise<void> promise;
    };
    std::deque<AnyMessage> inbound_;
    std::deque<AnyMessage> outbound_;
    std::deque<PendingWrite> pending_;
    std::vector<std::exception_ptr> errors_;
    std::vector<AnyMessage> userEvents_;
    unsigned readRequests_ = 0;
    bool inputClosed_ = false;
    bool outputClosed_ = false;
    bool closedLingering_ = false;
};

}  // namespace vyre
