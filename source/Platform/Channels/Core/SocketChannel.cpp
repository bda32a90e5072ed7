#include "Platform/Channels/Core/SocketChannel.hpp"

#include <asio/detail/reactor.hpp>
#include <asio/detail/reactor_op.hpp>
#include <asio/detail/scheduler_operation.hpp>
#include <sys/epoll.h>
#include <asio/socket_base.hpp>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "Platform/Channels/Core/AsioErrors.hpp"
#include "Platform/Channels/Core/ChannelError.hpp"
#include "Platform/Channels/Core/SpliceCalls.hpp"
#include "Platform/Foundation/Logger.hpp"

namespace vyre {

namespace {

constexpr std::size_t kMinimumReadSize = 2048;
constexpr std::size_t kMaximumReadSize = 64 * 1024;
constexpr std::size_t kMaximumIOVectors = 64;
constexpr auto kEndOfInputDrainLimit = std::chrono::seconds(30);
// What one splice from a socket asks for; the pipe takes what fits.
constexpr std::size_t kSpliceChunk = 1024 * 1024;
// Asked of each pipe (the kernel's default is 64 KiB); a pipe keeps the
// default when the request is refused.
constexpr int kPipeSize = 256 * 1024;

// Errors that mean splice cannot serve these descriptors at all.
bool spliceRefused(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

std::exception_ptr systemError(int code, const char* what) {
    return std::make_exception_ptr(std::system_error(code, std::system_category(), what));
}

std::exception_ptr channelError(ChannelError::Code code) { return std::make_exception_ptr(ChannelError(code)); }

using Reactor = asio::detail::reactor;

// The socket's descriptor and its registration with the loop's reactor, which
// asio keeps to itself (a pointer to a protected member may be formed through
// a derived class).
struct SocketInternals : asio::ip::tcp::socket {
    static auto& of(asio::ip::tcp::socket& socket) { return (socket.*(&SocketInternals::impl_)).get_implementation(); }
};

// The epoll events the reactor last took for a descriptor: it keeps them in
// the descriptor's operation (a private base, reached by the cast) while it
// runs the descriptor's waits.
struct OperationInternals : asio::detail::scheduler_operation {
    static std::uint32_t readyEvents(Reactor::per_descriptor_data descriptor) {
        auto* operation = (asio::detail::scheduler_operation*)descriptor;  // NOLINT: a private base
        return operation->*(&OperationInternals::task_result_);
    }
};

// What the kernel reports left to read after a read: bytes, or 1 for an end of
// input not yet read; -1 when it does not say.
int inputLeftAfter(const msghdr& message) {
    if (message.msg_controllen == 0 || (message.msg_flags & MSG_CTRUNC)) return -1;
    for (auto* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(const_cast<msghdr*>(&message), header)) {
        if (header->cmsg_level == SOL_TCP && header->cmsg_type == TCP_CM_INQ) {
            int left = 0;
            std::memcpy(&left, CMSG_DATA(header), sizeof(left));
            return left;
        }
    }
    return -1;
}

// Takes the socket's pending error, if any (a reset, a time-out): 0 for none.
int pendingSocketError(int fd) {
    int pending = 0;
    socklen_t length = sizeof pending;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) return errno;
    return pending;
}

std::optional<SocketAddress> endpointOf(const asio::ip::tcp::endpoint& endpoint, const asio::error_code& error) {
    if (error) return std::nullopt;
    return SocketAddress(endpoint);
}

}  // namespace

// SocketChannel ---------------------------------------------------------------

// A wait for the socket to become readable that leaves the reading to the
// channel. asio registers every socket edge-triggered and re-arms it with an
// epoll_ctl on each `async_wait`; this operation claims to have drained the
// socket when readiness arrives, so the reactor queues the next wait without a
// system call and completes it at once only when readiness came while none was
// queued. Since the edge is then spent, the channel itself remembers a socket
// it has not drained (`inputMayBeWaiting_`) and reads it again unasked.
struct SocketChannel::ReadinessWait final : asio::detail::reactor_op {
    // The reactor of the context the socket is registered with.
    explicit ReadinessWait(asio::ip::tcp::socket& socket)
        : reactor_op(asio::error_code(), &perform, &complete),
          reactor(asio::use_service<Reactor>(asio::query(socket.get_executor(), asio::execution::context))) {}

    static status perform(reactor_op* base) {
        auto* wait = static_cast<ReadinessWait*>(base);
        wait->events = OperationInternals::readyEvents(wait->descriptor);
        return done_and_exhausted;
    }

    static void complete(void* owner, asio::detail::scheduler_operation* base, const asio::error_code&,
                         std::size_t) {
        auto* wait = static_cast<ReadinessWait*>(base);
        // The channel may end with this reference, and the operation with it.
        auto channel = std::move(wait->channel);
        if (owner) channel->readinessArrived(wait->ec_);
    }

    Reactor& reactor;
    Reactor::per_descriptor_data descriptor = nullptr;
    std::shared_ptr<SocketChannel> channel;  // set while the wait is outstanding
    std::uint32_t events = 0;                // what the readiness came with, when it came from epoll
};

std::shared_ptr<SocketChannel> SocketChannel::make(std::shared_ptr<EventLoop> loop, asio::ip::tcp::socket socket,
                                                   ChannelOptions options) {
    auto channel = std::make_shared<SocketChannel>(ConstructionToken{}, std::move(loop), std::move(socket), options);
    Channel::setUp(channel);
    return channel;
}

SocketChannel::SocketChannel(ConstructionToken, std::shared_ptr<EventLoop> loop, asio::ip::tcp::socket socket,
                             ChannelOptions options)
    : Channel(std::move(loop), options),
      socket_(std::move(socket)),
      readiness_(std::make_unique<ReadinessWait>(socket_)) {
    asio::error_code ignored;
    socket_.non_blocking(true, ignored);
    socket_.set_option(asio::ip::tcp::no_delay(options_.tcpNoDelay), ignored);
    if (options_.reuseAddress) socket_.set_option(asio::socket_base::reuse_address(true), ignored);
    // Each read then says whether anything is left, an end of input included,
    // so a read that drained the socket can wait for the next edge unchecked.
    const int on = 1;
    reportsInputLeft_ = ::setsockopt(socket_.native_handle(), SOL_TCP, TCP_INQ, &on, sizeof(on)) == 0;
    // Known from the start: a channel initializer may read them.
    asio::error_code localError, remoteError;
    auto local = socket_.local_endpoint(localError);
    auto remote = socket_.remote_endpoint(remoteError);
    setAddresses(endpointOf(local, localError), endpointOf(remote, remoteError));
}

SocketChannel::~SocketChannel() = default;

void SocketChannel::activate() {
    eventLoop().assertInEventLoop("SocketChannel::activate");
    if (!isOpen()) return;
    setActive(true);
    pipeline().fireChannelActive();
    if (isOpen() && options_.autoRead) pipeline().read();
}

void SocketChannel::autoReadChanged(bool enabled) {
    if (enabled) {
        if (isActive()) pipeline().read();
    } else {
        readPending_ = false;
        if (inReadCycle_) stopCycle_ = true;
    }
}

void SocketChannel::transportRead() {
    if (!isOpen() || inputClosed_ || lingering_) return;
    readPending_ = true;
    if (inReadCycle_) return;  // the cycle's end arms the next wait
    armReadWait();
}

void SocketChannel::armReadWait() {
    if (readWaitOutstanding_) return;
    readWaitOutstanding_ = true;
    readiness_->ec_ = asio::error_code();
    readiness_->channel = self();
    readiness_->events = 0;
    if (inputMayBeWaiting_) {
        // No edge will come for bytes already there: read them on the loop's
        // next turn, after what else is ready.
        readiness_->reactor.post_immediate_completion(readiness_.get(), true);
        return;
    }
    auto& socket = SocketInternals::of(socket_);
    readiness_->descriptor = socket.reactor_data_;
    readiness_->reactor.start_op(Reactor::read_op, socket.socket_, socket.reactor_data_, readiness_.get(), true, true);
}

void SocketChannel::readinessArrived(std::error_code error) {
    readWaitOutstanding_ = false;
    if (!isOpen() || inputClosed_) return;
    if (error) {
        if (error != asio::error::operation_aborted) failWithError(systemErrorFrom(error));
        return;
    }
    inputMayBeWaiting_ = true;
    // A reset that came before epoll took the readiness is spent with it.
    if (readiness_->events & (EPOLLERR | EPOLLHUP)) errorMayBePending_ = true;
    if (lingering_) {
        lingerRead();
        return;
    }
    // A wait that outlived its read request (auto-read switched off) ends here.
    if (readPending_) readCycle();
}

void SocketChannel::readCycle() {
    if (readsSplice()) {
        spliceCycle();
        return;
    }
    readPending_ = false;
    inReadCycle_ = true;
    stopCycle_ = false;
    const unsigned limit = options_.maxMessagesPerRead == 0 ? 1 : options_.maxMessagesPerRead;
    unsigned messages = 0;
    bool endOfInput = false;
    std::exception_ptr error;
    auto keep = self();
    while (messages < limit) {
        // The last read's storage is read into again when no handler kept any
        // of it; one that a handler keeps is theirs, unchanged from then on.
        if (readBuffer_.isUniquelyOwned()) readBuffer_.clear();
        if (readBuffer_.writableBytes() != readSize_) readBuffer_ = ByteBuffer::allocate(readSize_);
        auto& buffer = readBuffer_;
        auto space = buffer.writableSpan(readSize_);
        iovec vector{space.data(), space.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        msghdr message{};
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        if (reportsInputLeft_) {
            message.msg_control = control;
            message.msg_controllen = sizeof(control);
        }
        const ssize_t count = ::recvmsg(socket_.native_handle(), &message, 0);
        if (count > 0) {
            buffer.moveWriterIndex(std::size_t(count));
            ++messages;
            const bool filled = std::size_t(count) == space.size();
            // Adapt the next buffer to what the socket delivers.
            if (filled) {
                shortReads_ = 0;
                if (readSize_ < kMaximumReadSize) readSize_ *= 2;
            } else if (std::size_t(count) < readSize_ / 2 && readSize_ > kMinimumReadSize && ++shortReads_ >= 2) {
                readSize_ /= 2;
                shortReads_ = 0;
            }
            const int left = inputLeftAfter(message);
            if (left == 0) {
                // The count shows an end of input but not a reset or a time-out.
                // One that came after the readiness brings an edge of its own;
                // one that came with it (epoll said error or hang-up) was spent
                // on this very read, and no edge would ever follow: the socket
                // is asked then.
                const int pending =
                    std::exchange(errorMayBePending_, false) ? pendingSocketError(socket_.native_handle()) : 0;
                if (pending) {
                    error = systemError(pending, "read");
                } else {
                    // Nothing left, not even an end of input: later bytes bring a new edge.
                    inputMayBeWaiting_ = false;
                }
            }
            pipeline().fireChannelRead(ByteBuffer(buffer));
            // A keeper then owns it alone and may append to it in place.
            if (!readBuffer_.isUniquelyOwned()) readBuffer_ = ByteBuffer();
            if (!isOpen() || inputClosed_ || stopCycle_ || lingering_) break;
            if (left == 0) break;
            // Without the count a short read most likely drained the socket;
            // the next wait reads once more to be sure.
            if (left < 0 && !filled) break;
            continue;
        }
        if (count == 0) {
            endOfInput = true;
            break;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            inputMayBeWaiting_ = false;
            break;
        }
        error = systemError(errno, "read");
        break;
    }
    // An idle connection holds no more than the smallest read buffer; larger
    // ones go back to the loop's kept storages between bursts.
    if (readSize_ > kMinimumReadSize) readBuffer_ = ByteBuffer();
    if (endReadCycle(messages > 0, std::move(error), endOfInput)) readOnWhenAsked();
}

bool SocketChannel::endReadCycle(bool delivered, std::exception_ptr error, bool endOfInput) {
    inReadCycle_ = false;
    if (delivered && isOpen()) pipeline().fireChannelReadComplete();
    if (!isOpen()) return false;
    if (error) {
        failWithError(std::move(error));
        return false;
    }
    if (endOfInput) {
        handleEndOfInput();
        return false;
    }
    return !inputClosed_;
}

void SocketChannel::readOnWhenAsked() {
    if (lingering_) {
        armReadWait();
    } else if (options_.autoRead) {
        pipeline().read();
    } else if (readPending_) {
        armReadWait();
    }
}

void SocketChannel::handleEndOfInput() {
    if (!options_.allowRemoteHalfClosure) {
        // The channel closes, but what was already written towards the peer
        // goes out first (a peer that stops reading gets a time limit).
        inputClosed_ = true;
        readPending_ = false;
        if (nothingToSend()) {
            closeAll({});
            return;
        }
        closeWhenWritten_ = true;
        std::weak_ptr<Channel> weak = shared_from_this();
        drainLimit_ = eventLoop().scheduleTask(kEndOfInputDrainLimit, [weak] {
            auto channel = std::static_pointer_cast<SocketChannel>(weak.lock());
            if (channel && channel->isOpen()) channel->closeAll({});
        });
        flushedCount_ = writes_.size();
        if (!writeWaitOutstanding_ && !inFlush_) flushNow();
        return;
    }
    inputClosed_ = true;
    readPending_ = false;
    pipeline().fireUserInboundEventTriggered(ChannelEvent::inputClosed);
    if (isOpen() && outputClosed_) closeAll({});
}

void SocketChannel::transportWrite(AnyMessage data, Promise<void> promise) {
    if (!isOpen()) {
        promise.fail(channelError(ChannelError::Code::ioOnClosedChannel));
        return;
    }
    if (outputClosed_ || outputCloseRequested_) {
        promise.fail(channelError(ChannelError::Code::outputClosed));
        return;
    }
    auto* buffer = data.getIf<ByteBuffer>();
    if (!buffer) {
        promise.fail(std::make_exception_ptr(MessageTypeMismatch(typeid(ByteBuffer).name(), data.typeName())));
        return;
    }
    pendingBytes_ += buffer->readableBytes();
    writes_.push_back(PendingWrite{std::move(*buffer), std::move(promise)});
    if (pendingBytes_ > options_.writeBufferWaterMark.high && isWritable()) setWritable(false);
}

void SocketChannel::transportFlush() {
    if (!isOpen()) return;
    flushedCount_ = writes_.size();
    if (!writeWaitOutstanding_ && !inFlush_) flushNow();
}

void SocketChannel::armWriteWait() {
    writeWaitOutstanding_ = true;
    socket_.async_wait(asio::socket_base::wait_write, [self = self()](const asio::error_code& error) {
        self->writeWaitOutstanding_ = false;
        if (!self->isOpen()) return;
        if (error) {
            if (error != asio::error::operation_aborted) {
                self->failWriting(systemErrorFrom(error));
            }
            return;
        }
        self->flushNow();
    });
}

void SocketChannel::flushNow() {
    auto keep = self();
    inFlush_ = true;
    // Piped bytes came before every byte buffer still queued.
    if (pipe_ && pipe_->bytes > 0 && !drainPipe()) {
        inFlush_ = false;
        return;
    }
    while (isOpen() && flushedCount_ > 0) {
        iovec vectors[kMaximumIOVectors];
        std::size_t vectorCount = 0;
        std::size_t index = 0;
        for (auto it = writes_.begin(); index < flushedCount_ && vectorCount < kMaximumIOVectors; ++it, ++index) {
            if (it->buffer.empty()) continue;
            vectors[vectorCount].iov_base = const_cast<std::uint8_t*>(it->buffer.readPointer());
            vectors[vectorCount].iov_len = it->buffer.readableBytes();
            ++vectorCount;
        }
        std::size_t written = 0;
        if (vectorCount > 0) {
            msghdr message{};
            message.msg_iov = vectors;
            message.msg_iovlen = vectorCount;
            const ssize_t count = ::sendmsg(socket_.native_handle(), &message, MSG_NOSIGNAL);
            if (count < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    armWriteWait();
                    break;
                }
                inFlush_ = false;
                failWriting(systemError(errno, "write"));
                return;
            }
            written = std::size_t(count);
        }
        // Retire what went out; a partly sent buffer keeps its rest.
        std::size_t remaining = written;
        while (flushedCount_ > 0) {
            auto& front = writes_.front();
            const std::size_t length = front.buffer.readableBytes();
            if (length == 0 || length <= remaining) {
                remaining -= length;
                if (front.promise) completed_.push_back(std::move(front.promise));
                writes_.pop_front();
                --flushedCount_;
                continue;
            }
            if (remaining == 0) break;
            front.buffer.moveReaderIndex(remaining);
            remaining = 0;
            break;
        }
        pendingBytes_ -= written;
        if (!isWritable() && pendingBytes_ < options_.writeBufferWaterMark.low) setWritable(true);
        if (!completed_.empty()) {
            // Callbacks may write again; they must not see this list mid-walk.
            std::vector<Promise<void>> done;
            done.swap(completed_);
            for (auto& promise : done) promise.succeed();
            done.clear();
            if (completed_.empty()) completed_.swap(done);
        }
    }
    inFlush_ = false;
    if (isOpen() && flushedCount_ == 0 && outputCloseRequested_) shutdownOutputNow();
    if (isOpen() && closeWhenWritten_ && nothingToSend()) closeAll({});
}

void SocketChannel::shutdownOutputNow() {
    outputCloseRequested_ = false;
    outputClosed_ = true;
    asio::error_code ignored;
    socket_.shutdown(asio::socket_base::shutdown_send, ignored);
    auto promise = std::move(outputClosePromise_);
    outputClosePromise_ = {};
    promise.succeed();
    pipeline().fireUserInboundEventTriggered(ChannelEvent::outputClosed);
    if (isOpen() && inputClosed_) closeAll({});
}

void SocketChannel::failWithError(std::exception_ptr error) {
    if (!isOpen()) return;
    // A peer gone while the connection lingers is the end it waited for.
    if (lingering_) {
        closeAll({});
        return;
    }
    pipeline().fireErrorCaught(error);
    if (isOpen()) closeAll({});
}

void SocketChannel::failWriting(std::exception_ptr error) {
    if (failingWrites_) return;
    failingWrites_ = true;
    // A peer that went away while it was sent to (it reset a connection it
    // would take no more on) may have said its last words first, an answer
    // to what it refused: they are read before the failure, on a later turn,
    // so no handler sees them inside its own write.
    eventLoop().execute([self = self(), error] {
        if (!self->isOpen()) return;
        if (!self->inputClosed_ && !self->inReadCycle_ && !self->spliceReads_ && !self->lingering_) {
            self->readLeftInput();
        }
        self->failWithError(error);
    });
}

void SocketChannel::readLeftInput() {
    bool delivered = false;
    while (isOpen() && !inputClosed_) {
        auto buffer = ByteBuffer::allocate(kMaximumReadSize);
        auto space = buffer.writableSpan(kMaximumReadSize);
        const ssize_t count = ::recv(socket_.native_handle(), space.data(), space.size(), MSG_DONTWAIT);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        buffer.moveWriterIndex(std::size_t(count));
        delivered = true;
        pipeline().fireChannelRead(std::move(buffer));
    }
    if (delivered && isOpen()) pipeline().fireChannelReadComplete();
}

void SocketChannel::transportClose(CloseMode mode, Promise<void> promise) {
    if (!isOpen()) {
        promise.fail(channelError(ChannelError::Code::alreadyClosed));
        return;
    }
    switch (mode) {
        case CloseMode::all:
            // Once lingering, the close comes when the lingering ends (the
            // loop's shutdown does not wait).
            if (lingering_ && !eventLoop().isShuttingDown()) {
                closeFuture().whenComplete([promise](const Result<void>&) mutable { promise.succeed(); });
                return;
            }
            closeAll(std::move(promise));
            return;
        case CloseMode::lingering:
            if (eventLoop().isShuttingDown()) {
                closeAll(std::move(promise));
                return;
            }
            closeFuture().whenComplete([promise](const Result<void>&) mutable { promise.succeed(); });
            startLingering();
            return;
        case CloseMode::input: {
            if (inputClosed_) {
                promise.fail(channelError(ChannelError::Code::alreadyClosed));
                return;
            }
            asio::error_code ignored;
            socket_.shutdown(asio::socket_base::shutdown_receive, ignored);
            inputClosed_ = true;
            readPending_ = false;
            promise.succeed();
            pipeline().fireUserInboundEventTriggered(ChannelEvent::inputClosed);
            if (isOpen() && outputClosed_) closeAll({});
            return;
        }
        case CloseMode::output: {
            if (outputClosed_ || outputCloseRequested_) {
                promise.fail(channelError(ChannelError::Code::alreadyClosed));
                return;
            }
            // Whatever was written goes out before the shutdown.
            outputCloseRequested_ = true;
            outputClosePromise_ = std::move(promise);
            flushedCount_ = writes_.size();
            if (!writeWaitOutstanding_ && !inFlush_) flushNow();
            return;
        }
    }
}

void SocketChannel::startLingering() {
    if (lingering_) return;
    lingering_ = true;
    readPending_ = false;
    spliceReads_ = false;
    auto keep = self();
    std::weak_ptr<Channel> weak = shared_from_this();
    lingerLimit_ = eventLoop().scheduleTask(options_.lingering.total, [weak] {
        if (auto channel = std::static_pointer_cast<SocketChannel>(weak.lock()); channel && channel->isOpen()) {
            channel->closeAll({});
        }
    });
    lastLingeredByte_ = std::chrono::steady_clock::now();
    checkLingerIdle();
    // What was written goes out first, then the output is shut.
    if (!outputClosed_ && !outputCloseRequested_) {
        outputCloseRequested_ = true;
        flushedCount_ = writes_.size();
        if (!writeWaitOutstanding_ && !inFlush_) flushNow();
    }
    if (!isOpen()) return;
    if (inputClosed_) {
        // The peer has ended already: the close follows the output's.
        if (outputClosed_) closeAll({});
        return;
    }
    // A read cycle under way stops at its next step and then waits here.
    if (!inReadCycle_) lingerRead();
}

void SocketChannel::checkLingerIdle() {
    const auto quiet = std::chrono::steady_clock::now() - lastLingeredByte_;
    if (quiet >= options_.lingering.idle) {
        closeAll({});
        return;
    }
    std::weak_ptr<Channel> weak = shared_from_this();
    lingerIdle_ = eventLoop().scheduleTask(options_.lingering.idle - quiet, [weak] {
        if (auto channel = std::static_pointer_cast<SocketChannel>(weak.lock()); channel && channel->isOpen()) {
            channel->checkLingerIdle();
        }
    });
}

void SocketChannel::lingerRead() {
    if (!isOpen()) return;
    auto keep = self();
    thread_local std::array<std::uint8_t, kMaximumReadSize> dropped;
    for (;;) {
        const ssize_t count = ::recv(socket_.native_handle(), dropped.data(), dropped.size(), MSG_DONTWAIT);
        if (count > 0) {
            lingeredBytes_ += std::size_t(count);
            lastLingeredByte_ = std::chrono::steady_clock::now();
            if (lingeredBytes_ > options_.lingering.bytes) {
                closeAll({});
                return;
            }
            continue;
        }
        if (count == 0) {
            // The peer has ended its side: once the output is shut, the close.
            inputClosed_ = true;
            if (outputClosed_) closeAll({});
            return;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            inputMayBeWaiting_ = false;
            armReadWait();
            return;
        }
        closeAll({});  // a reset: the peer is gone
        return;
    }
}

void SocketChannel::closeAll(Promise<void> promise) {
    if (!isOpen()) {
        promise.fail(channelError(ChannelError::Code::alreadyClosed));
        return;
    }
    auto keep = self();
    const bool wasActive = isActive();
    setOpen(false);
    setActive(false);
    drainLimit_.cancel();
    lingerLimit_.cancel();
    lingerIdle_.cancel();
    readBuffer_ = ByteBuffer();
    auto pending = std::move(writes_);
    writes_.clear();
    flushedCount_ = 0;
    pendingBytes_ = 0;
    pipe_.reset();
    // The partner reads for itself again; its own pipe still drains.
    if (auto partner = std::move(splicePartner_)) {
        partner->splicePartner_.reset();
        partner->spliceReads_ = false;
        if (partner->spliceStalled_) partner->readAgain();
    }
    spliceReads_ = false;
    asio::error_code ignored;
    socket_.close(ignored);
    promise.succeed();
    auto closedError = channelError(ChannelError::Code::ioOnClosedChannel);
    for (auto& write : pending) write.promise.fail(closedError);
    if (outputClosePromise_) {
        auto outputPromise = std::move(outputClosePromise_);
        outputClosePromise_ = {};
        outputPromise.fail(closedError);
    }
    if (wasActive) pipeline().fireChannelInactive();
    finishClose();
}

// Splicing ---------------------------------------------------------------------

SpliceCalls& spliceCalls() {
    static SpliceCalls calls;
    return calls;
}

bool SocketChannel::splice(const std::shared_ptr<SocketChannel>& a, const std::shared_ptr<SocketChannel>& b) {
    a->eventLoop().assertInEventLoop("SocketChannel::splice");
    if (a == b || &a->eventLoop() != &b->eventLoop() || !a->isOpen() || !b->isOpen() || a->splicePartner_ ||
        b->splicePartner_) {
        return false;
    }
    std::optional<Pipe> pipes[2];
    for (auto& pipe : pipes) {
        int ends[2];
        if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) {
            static const Logger logger("Channels");
            if (logger.isEnabled(LogLevel::debug)) {
                logger.debug(std::string("no pipe for splicing, relaying by reads and writes: ") + std::strerror(errno));
            }
            return false;
        }
        pipe.emplace(Pipe{FileDescriptor(ends[0]), FileDescriptor(ends[1])});
        ::fcntl(ends[1], F_SETPIPE_SZ, kPipeSize);
    }
    // splice cannot be told not to raise SIGPIPE for a peer gone mid-write,
    // as sendmsg can (MSG_NOSIGNAL): the loop's thread keeps it blocked, so
    // that is an EPIPE error only.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    a->pipe_ = std::move(pipes[0]);
    b->pipe_ = std::move(pipes[1]);
    a->splicePartner_ = b;
    b->splicePartner_ = a;
    a->spliceReads_ = b->spliceReads_ = true;
    return true;
}

bool SocketChannel::readsSplice() const {
    if (!spliceReads_ || !splicePartner_) return false;
    // A partner whose output is shut takes no more bytes: they fail as writes do.
    const auto& partner = *splicePartner_;
    return partner.isOpen() && partner.pipe_ && partner.pendingBytes_ == partner.pipe_->bytes &&
           !partner.outputClosed_ && !partner.outputCloseRequested_;
}

void SocketChannel::spliceCycle() {
    readPending_ = false;
    inReadCycle_ = true;
    stopCycle_ = false;
    const unsigned limit = options_.maxMessagesPerRead == 0 ? 1 : options_.maxMessagesPerRead;
    unsigned moves = 0;
    bool endOfInput = false;
    bool stalled = false;
    bool retried = false;
    std::exception_ptr error;
    auto keep = self();
    auto partner = splicePartner_;
    while (moves < limit && readsSplice()) {
        auto& pipe = *partner->pipe_;
        const ssize_t count = spliceCalls().splice(socket_.native_handle(), nullptr, pipe.writeEnd.get(), nullptr,
                                                   kSpliceChunk, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (count > 0) {
            ++moves;
            retried = false;
            pipe.bytes += std::size_t(count);
            partner->pendingBytes_ += std::size_t(count);
            if (partner->pendingBytes_ > partner->options_.writeBufferWaterMark.high && partner->isWritable()) {
                partner->setWritable(false);
            }
            if (!isOpen() || inputClosed_ || stopCycle_) break;
            continue;
        }
        if (count == 0) {
            endOfInput = true;
            break;
        }
        const int failure = errno;
        if (failure == EINTR) continue;
        if (failure == EAGAIN || failure == EWOULDBLOCK) {
            // Either the socket is drained or the pipe is full: an empty pipe
            // tells them apart.
            if (pipe.bytes == 0) {
                inputMayBeWaiting_ = false;
                break;
            }
            if (!retried && !partner->writeWaitOutstanding_ && !partner->inFlush_) {
                retried = true;
                partner->flushNow();
                continue;
            }
            stalled = true;
            break;
        }
        if (spliceRefused(failure)) {
            spliceReads_ = false;  // this direction reads byte buffers from now on
            break;
        }
        error = systemError(failure, "splice");
        break;
    }
    // The relay flushes its partner at the read's completion, which moves the pipe on.
    if (!endReadCycle(moves > 0, std::move(error), endOfInput)) return;
    if (stalled && readsSplice() && partner->pipe_->bytes > 0) {
        // The partner asks again once its pipe has drained.
        spliceStalled_ = true;
        return;
    }
    readOnWhenAsked();
}

bool SocketChannel::drainPipe() {
    auto& pipe = *pipe_;
    bool moved = false;
    bool drained = true;
    while (pipe.bytes > 0) {
        const ssize_t count = spliceCalls().splice(pipe.readEnd.get(), nullptr, socket_.native_handle(), nullptr,
                                                   pipe.bytes, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (count > 0) {
            moved = true;
            pipe.bytes -= std::size_t(count);
            pendingBytes_ -= std::size_t(count);
            continue;
        }
        const int failure = count == 0 ? EPIPE : errno;
        if (failure == EINTR) continue;
        if (failure == EAGAIN || failure == EWOULDBLOCK) {
            armWriteWait();
            drained = false;
            break;
        }
        if (spliceRefused(failure)) {
            pipeRefused();
            break;
        }
        failWithError(systemError(failure, "splice"));
        return false;
    }
    if (!isOpen()) return false;
    if (moved) {
        if (!isWritable() && pendingBytes_ < options_.writeBufferWaterMark.low) setWritable(true);
        if (splicePartner_ && splicePartner_->spliceStalled_) splicePartner_->readAgain();
    }
    return drained && isOpen();
}

void SocketChannel::pipeRefused() {
    // What the pipe holds leaves as a byte buffer ahead of the queued ones,
    // and the partner's reads come as byte buffers from now on.
    auto& pipe = *pipe_;
    auto buffer = ByteBuffer::allocate(pipe.bytes);
    auto space = buffer.writableSpan(pipe.bytes);
    std::size_t taken = 0;
    while (taken < pipe.bytes) {
        const ssize_t count = ::read(pipe.readEnd.get(), space.data() + taken, pipe.bytes - taken);
        if (count > 0) {
            taken += std::size_t(count);
        } else if (count < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    buffer.moveWriterIndex(taken);
    pendingBytes_ -= pipe.bytes - taken;
    pipe_.reset();
    writes_.push_front(PendingWrite{std::move(buffer), {}});
    ++flushedCount_;
    if (splicePartner_ && splicePartner_->spliceStalled_) splicePartner_->readAgain();
}

void SocketChannel::readAgain() {
    spliceStalled_ = false;
    if (isOpen() && !inputClosed_) readOnWhenAsked();
}

// ServerSocketChannel ---------------------------------------------------------

std::shared_ptr<ServerSocketChannel> ServerSocketChannel::make(std::shared_ptr<EventLoop> loop,
                                                               asio::ip::tcp::acceptor acceptor,
                                                               ChannelOptions options) {
    auto channel =
        std::make_shared<ServerSocketChannel>(ConstructionToken{}, std::move(loop), std::move(acceptor), options);
    Channel::setUp(channel);
    return channel;
}

ServerSocketChannel::ServerSocketChannel(ConstructionToken, std::shared_ptr<EventLoop> loop,
                                         asio::ip::tcp::acceptor acceptor, ChannelOptions options)
    : Channel(std::move(loop), options), acceptor_(std::move(acceptor)) {
    asio::error_code ignored;
    acceptor_.non_blocking(true, ignored);
}

ServerSocketChannel::~ServerSocketChannel() = default;

void ServerSocketChannel::activate() {
    eventLoop().assertInEventLoop("ServerSocketChannel::activate");
    asio::error_code error;
    auto local = acceptor_.local_endpoint(error);
    setAddresses(endpointOf(local, error), std::nullopt);
    setActive(true);
    pipeline().fireChannelActive();
    if (isOpen() && options_.autoRead) pipeline().read();
}

void ServerSocketChannel::autoReadChanged(bool enabled) {
    if (enabled) {
        if (isActive()) pipeline().read();
    } else {
        readPending_ = false;
    }
}

void ServerSocketChannel::transportWrite(AnyMessage, Promise<void> promise) {
    promise.fail(channelError(ChannelError::Code::inappropriateOperationForState));
}

void ServerSocketChannel::transportRead() {
    if (!isOpen()) return;
    readPending_ = true;
    if (!inCycle_) armAcceptWait();
}

void ServerSocketChannel::armAcceptWait() {
    if (waitOutstanding_ || backoff_) return;
    waitOutstanding_ = true;
    auto self = std::static_pointer_cast<ServerSocketChannel>(shared_from_this());
    acceptor_.async_wait(asio::socket_base::wait_read, [self](const asio::error_code& error) {
        self->waitOutstanding_ = false;
        if (!self->isOpen() || error == asio::error::operation_aborted) return;
        if (error) {
            // Never stop listening silently.
            self->pipeline().fireErrorCaught(systemErrorFrom(error));
            if (self->isOpen()) self->retryAcceptLater();
            return;
        }
        if (self->readPending_) self->acceptCycle();
    });
}

void ServerSocketChannel::acceptCycle() {
    readPending_ = false;
    inCycle_ = true;
    auto keep = shared_from_this();
    const unsigned limit = options_.maxMessagesPerRead == 0 ? 1 : options_.maxMessagesPerRead;
    unsigned accepted = 0;
    bool exhausted = false;
    while (accepted < limit && isOpen()) {
        sockaddr_storage address{};
        socklen_t length = sizeof(address);
        const int fd = ::accept4(acceptor_.native_handle(), reinterpret_cast<sockaddr*>(&address), &length,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            ++accepted;
            pipeline().fireChannelRead(AcceptedSocket{FileDescriptor(fd), address.ss_family == AF_INET6});
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        // Out of descriptors or memory: report it and retry a little later
        // rather than spinning on a listener that stays readable.
        pipeline().fireErrorCaught(systemError(errno, "accept"));
        exhausted = true;
        break;
    }
    inCycle_ = false;
    if (accepted > 0 && isOpen()) pipeline().fireChannelReadComplete();
    if (!isOpen()) return;
    if (exhausted) {
        retryAcceptLater();
        return;
    }
    if (options_.autoRead) {
        pipeline().read();
    } else if (readPending_) {
        armAcceptWait();
    }
}

void ServerSocketChannel::retryAcceptLater() {
    std::weak_ptr<Channel> weak = shared_from_this();
    backoff_ = eventLoop().scheduleTask(std::chrono::milliseconds(50), [weak] {
        auto channel = std::static_pointer_cast<ServerSocketChannel>(weak.lock());
        if (!channel) return;
        channel->backoff_ = {};
        if (channel->isOpen()) channel->pipeline().read();
    });
}

void ServerSocketChannel::transportClose(CloseMode mode, Promise<void> promise) {
    if (!isOpen()) {
        promise.fail(channelError(ChannelError::Code::alreadyClosed));
        return;
    }
    if (mode != CloseMode::all) {
        promise.fail(channelError(ChannelError::Code::inappropriateOperationForState));
        return;
    }
    const bool wasActive = isActive();
    setOpen(false);
    setActive(false);
    backoff_.cancel();
    asio::error_code ignored;
    acceptor_.close(ignored);
    promise.succeed();
    if (wasActive) pipeline().fireChannelInactive();
    finishClose();
}

}  // namespace vyre
