#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "Platform/Channels/Core/AnyMessage.hpp"
#include "Platform/Channels/Core/ChannelHandler.hpp"
#include "Platform/Channels/Core/ChannelPipeline.hpp"
#include "Platform/Channels/Core/EventLoop.hpp"
#include "Platform/Channels/Core/SocketAddress.hpp"

namespace vyre {

// Above `high` queued outbound bytes a channel turns unwritable; below `low`
// it turns writable again. Each change fires channelWritabilityChanged.
struct WriteBufferWaterMark {
    std::size_t low = 32 * 1024;
    std::size_t high = 64 * 1024;
};

// How long, and how much, a lingering close reads before it closes regardless.
struct LingerLimits {
    std::chrono::milliseconds idle{5000};    // without a byte from the peer
    std::chrono::milliseconds total{30000};  // from the close on
    std::size_t bytes = 256 * 1024 * 1024;   // dropped in all
};

struct ChannelOptions {
    // Off: nothing is read from the socket until read() is requested.
    bool autoRead = true;
    // On: an end of input is the inbound user event ChannelEvent::inputClosed
    // and the channel stays open for writing. Off: an end of input closes it,
    // once the bytes already written towards the peer have been sent.
    bool allowRemoteHalfClosure = false;
    // Reads (each one byte buffer) per read cycle before channelReadComplete.
    unsigned maxMessagesPerRead = 4;
    WriteBufferWaterMark writeBufferWaterMark;
    bool reuseAddress = false;  // SO_REUSEADDR
    bool tcpNoDelay = true;     // TCP_NODELAY
    LingerLimits lingering;
};

// A connection with its pipeline, bound to one event loop for life. Every
// method may be called from any thread: work hops to the loop. An open
// channel keeps itself alive; once closed it is released with its last
// reference.
class Channel : public std::enable_shared_from_this<Channel> {
public:
    virtual ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    EventLoop& eventLoop() const { return *loop_; }
    ChannelPipeline& pipeline() { return pipeline_; }
    bool isActive() const { return active_.load(std::memory_order_acquire); }
    bool isOpen() const { return open_.load(std::memory_order_acquire); }
    bool isWritable() const { return writable_.load(std::memory_order_acquire); }
    std::optional<SocketAddress> localAddress() const;
    std::optional<SocketAddress> remoteAddress() const;
    // Completes once the channel has closed.
    Future<void> closeFuture() const { return closePromise_.future(); }

    // Outbound operations; they enter the pipeline at its tail.
    void write(AnyMessage data, Promise<void> promise = {});
    void flush();
    void writeAndFlush(AnyMessage data, Promise<void> promise = {});
    void read();
    void close(CloseMode mode = CloseMode::all, Promise<void> promise = {});
    void triggerUserOutboundEvent(AnyMessage event, Promise<void> promise = {});

    // Options; each future completes on the loop once applied and fails with
    // ioOnClosedChannel on a closed channel.
    Future<void> setAutoRead(bool enabled);
    Future<void> setAllowRemoteHalfClosure(bool enabled);
    Future<void> setMaxMessagesPerRead(unsigned count);
    Future<void> setWriteBufferWaterMark(WriteBufferWaterMark marks);
    // Only on the loop.
    const ChannelOptions& options() const { return options_; }

protected:
    struct ConstructionToken {};
    Channel(std::shared_ptr<EventLoop> loop, ChannelOptions options);
    // Finishes construction once the channel is owned by a shared_ptr.
    static void setUp(const ChannelPtr& channel);

    virtual void transportWrite(AnyMessage data, Promise<void> promise) = 0;
    virtual void transportFlush() = 0;
    virtual void transportRead() = 0;
    virtual void transportClose(CloseMode mode, Promise<void> promise) = 0;
    virtual void transportTriggerUserOutboundEvent(AnyMessage event, Promise<void> promise);
    virtual void autoReadChanged(bool) {}
    // What reached the end of the pipeline unhandled; dropped by default
    // (errors are logged at debug level).
    virtual void inboundMessageUnhandled(AnyMessage) {}
    virtual void userInboundEventUnhandled(AnyMessage) {}
    virtual void errorUnhandled(std::exception_ptr error);

    void setActive(bool active) { active_.store(active, std::memory_order_release); }
    void setOpen(bool open) { open_.store(open, std::memory_order_release); }
    // Updates writability and fires the event when it changed.
    void setWritable(bool writable);
    void setAddresses(std::optional<SocketAddress> local, std::optional<SocketAddress> remote);
    // After the transport closed: unregisters, completes the close future and
    // tears the pipeline down on a later turn of the loop.
    void finishClose();

    ChannelOptions options_;
    Promise<void> closePromise_;

private:
    friend class ChannelTransportAccess;
    Future<void> applyOption(UniqueFunction<void(Channel&)> change);

    std::shared_ptr<EventLoop> loop_;
    ChannelPipeline pipeline_;
    std::atomic<bool> active_{false};
    std::atomic<bool> open_{true};
    std::atomic<bool> writable_{true};
    mutable std::mutex addressMutex_;
    std::optional<SocketAddress> localAddress_;
    std::optional<SocketAddress> remoteAddress_;
};

// The pipeline's head reaches the transport through this.
class ChannelTransportAccess {
public:
    static void write(Channel& c, AnyMessage data, Promise<void> p) { c.transportWrite(std::move(data), std::move(p)); }
    static void flush(Channel& c) { c.transportFlush(); }
    static void read(Channel& c) { c.transportRead(); }
    static void close(Channel& c, CloseMode mode, Promise<void> p) { c.transportClose(mode, std::move(p)); }
    static void triggerUserOutboundEvent(Channel& c, AnyMessage event, Promise<void> p) {
        c.transportTriggerUserOutboundEvent(std::move(event), std::move(p));
    }
    static void inboundMessageUnhandled(Channel& c, AnyMessage data) { c.inboundMessageUnhandled(std::move(data)); }
    static void userInboundEventUnhandled(Channel& c, AnyMessage event) {
        c.userInboundEventUnhandled(std::move(event));
    }
    static void errorUnhandled(Channel& c, std::exception_ptr error) { c.errorUnhandled(std::move(error)); }
};

}  // namespace vyre
