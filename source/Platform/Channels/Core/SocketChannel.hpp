#pragma once

#include <asio/ip/tcp.hpp>

#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "Platform/Channels/Core/ByteBuffer.hpp"
#include "Platform/Channels/Core/Channel.hpp"
#include "Platform/Foundation/FileDescriptor.hpp"

namespace vyre {

// A TCP connection. Inbound messages are ByteBuffers; outbound writes must be
// ByteBuffers too. Writes queue until flushed and leave in one gathered send
// per socket turn.
class SocketChannel final : public Channel {
public:
    // Wraps a connected socket that belongs to `loop`'s io_context.
    static std::shared_ptr<SocketChannel> make(std::shared_ptr<EventLoop> loop, asio::ip::tcp::socket socket,
                                               ChannelOptions options);
    SocketChannel(ConstructionToken, std::shared_ptr<EventLoop> loop, asio::ip::tcp::socket socket,
                  ChannelOptions options);
    ~SocketChannel() override;

    // On the loop: marks the channel active, fires channelActive and, with
    // auto-read on, asks for the first read.
    void activate();

    // Bytes written but not yet sent (only on the loop), spliced ones included.
    std::size_t bufferedOutboundBytes() const { return pendingBytes_; }

    // Joins two open channels of one loop that relay each other's bytes
    // unchanged (an opaque tunnel): from now on what either reads moves to
    // the other's socket through a pipe with splice(2), never copied through
    // the process. Their pipelines see no channelRead for those bytes, only
    // channelReadComplete (the relay flushes its partner there, which moves
    // the pipe on). Everything else behaves as on the read/write path: an end
    // of input or an error closes a channel as before, a channel closing once
    // its bytes were sent counts the piped ones, a full pipe stops its
    // source's reads until it drains, and bytes written through a pipeline go
    // out after those piped before them. Where splice is refused (the pipes
    // cannot be made, or a socket refuses it) that direction keeps reading
    // and writing byte buffers. On the loop; false when nothing was joined.
    static bool splice(const std::shared_ptr<SocketChannel>& a, const std::shared_ptr<SocketChannel>& b);

private:
    struct PendingWrite {
        ByteBuffer buffer;
        Promise<void> promise;
    };
    struct ReadinessWait;
    // Bytes spliced from the partner's socket on their way to this one's.
    struct Pipe {
        FileDescriptor readEnd;
        FileDescriptor writeEnd;
        std::size_t bytes = 0;
    };

    void transportWrite(AnyMessage data, Promise<void> promise) override;
    void transportFlush() override;
    void transportRead() override;
    void transportClose(CloseMode mode, Promise<void> promise) override;
    void autoReadChanged(bool enabled) override;

    void armReadWait();
    void readinessArrived(std::error_code error);
    void readCycle();
    void spliceCycle();
    // Whether this channel's reads can go into its partner's pipe now: the
    // partner is open for output with a pipe and has no byte buffers waiting.
    bool readsSplice() const;
    // Moves the pipe's bytes to the socket; false when the socket is full (a
    // write wait is armed) or the channel failed.
    bool drainPipe();
    void pipeRefused();
    void readAgain();
    // Ends a read cycle: completion reported, then an error, the end of input
    // or closed input settled; true when the channel may read on.
    bool endReadCycle(bool delivered, std::exception_ptr error, bool endOfInput);
    // Reads on: at once under auto-read, else when a read was asked for.
    void readOnWhenAsked();
    bool nothingToSend() const { return writes_.empty() && (!pipe_ || pipe_->bytes == 0); }
    void handleEndOfInput();
    void armWriteWait();
    void flushNow();
    void shutdownOutputNow();
    void failWithError(std::exception_ptr error);
    // A write failed: what is left to read is delivered first.
    void failWriting(std::exception_ptr error);
    void readLeftInput();
    // A lingering close: output shut once written, input read and dropped.
    void startLingering();
    void lingerRead();
    void checkLingerIdle();
    void closeAll(Promise<void> promise);
    std::shared_ptr<SocketChannel> self() { return std::static_pointer_cast<SocketChannel>(shared_from_this()); }

    asio::ip::tcp::socket socket_;
    // reading
    std::unique_ptr<ReadinessWait> readiness_;
    bool readPending_ = false;
    bool readWaitOutstanding_ = false;
    // Readiness was reported and no read since found the socket drained.
    bool inputMayBeWaiting_ = false;
    bool reportsInputLeft_ = false;  // reads carry what is left (TCP_INQ)
    // A readiness came with an error or a hang-up: a reset may wait behind
    // the bytes, which no later readiness would report.
    bool errorMayBePending_ = false;
    bool inReadCycle_ = false;
    bool stopCycle_ = false;
    bool inputClosed_ = false;
    std::size_t readSize_ = 2048;
    // The storage of the last read, kept for the next one while no handler holds any of it.
    ByteBuffer readBuffer_;
    unsigned shortReads_ = 0;
    // splicing
    std::shared_ptr<SocketChannel> splicePartner_;
    std::optional<Pipe> pipe_;
    bool spliceReads_ = false;    // reads go into the partner's pipe
    bool spliceStalled_ = false;  // the partner's pipe was full; it asks for reads again
    // writing
    std::deque<PendingWrite> writes_;
    std::size_t flushedCount_ = 0;
    std::size_t pendingBytes_ = 0;
    bool writeWaitOutstanding_ = false;
    bool inFlush_ = false;
    bool outputClosed_ = false;
    bool outputCloseRequested_ = false;
    bool closeWhenWritten_ = false;  // the input ended without half-closure
    bool failingWrites_ = false;     // a write failed; the channel fails on the next turn
    ScheduledTask drainLimit_;
    Promise<void> outputClosePromise_;
    // lingering
    bool lingering_ = false;
    std::size_t lingeredBytes_ = 0;
    std::chrono::steady_clock::time_point lastLingeredByte_;
    ScheduledTask lingerLimit_;
    ScheduledTask lingerIdle_;
    std::vector<Promise<void>> completed_;
};

// A connection accepted by a ServerSocketChannel, not yet made a channel.
struct AcceptedSocket {
    FileDescriptor descriptor;
    bool isIPv6 = false;
};

// A listening TCP socket. Each read cycle accepts up to maxMessagesPerRead
// connections and fires each as an AcceptedSocket message.
class ServerSocketChannel final : public Channel {
public:
    static std::shared_ptr<ServerSocketChannel> make(std::shared_ptr<EventLoop> loop,
                                                     asio::ip::tcp::acceptor acceptor, ChannelOptions options);
    ServerSocketChannel(ConstructionToken, std::shared_ptr<EventLoop> loop, asio::ip::tcp::acceptor acceptor,
                        ChannelOptions options);
    ~ServerSocketChannel() override;
    void activate();

private:
    void transportWrite(AnyMessage data, Promise<void> promise) override;
    void transportFlush() override {}
    void transportRead() override;
    void transportClose(CloseMode mode, Promise<void> promise) override;
    void autoReadChanged(bool enabled) override;
    void armAcceptWait();
    void acceptCycle();
    // Tries to accept again a little later, after a failure that may pass.
    void retryAcceptLater();

    asio::ip::tcp::acceptor acceptor_;
    bool readPending_ = false;
    bool waitOutstanding_ = false;
    bool inCycle_ = false;
    ScheduledTask backoff_;
};

}  // namespace vyre
