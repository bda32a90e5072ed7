#include "VyreMCPProtocol/Channel/ChannelIO.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

namespace vyre::detail {

namespace {

constexpr std::size_t kReadBlock = 65536;

bool isSocket(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode);
}

}  // namespace

ChannelIO::ChannelIO(int readFD, int writeFD)
    : readFD_(readFD), writeFD_(writeFD), writesToSocket_(isSocket(writeFD)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!wake_) {
        int error = errno;
        // The descriptors were handed over; they must not leak.
        ::close(readFD);
        if (writeFD != readFD) ::close(writeFD);
        throw std::system_error(error, std::generic_category(), "eventfd");
    }
}

ChannelIO::~ChannelIO() = default;

void ChannelIO::start(Decoder decoder, UniqueFunction<void()> onReadEnd) {
    // The thread keeps the channel alive until reading has ended.
    std::thread([self = shared_from_this(), decoder = std::move(decoder), onReadEnd = std::move(onReadEnd)]() mutable {
        self->readLoop(std::move(decoder), std::move(onReadEnd));
    }).detach();
}

void ChannelIO::readLoop(Decoder decoder, UniqueFunction<void()> onReadEnd) {
    std::string buffer;
    std::string block(kReadBlock, '\0');
    while (!readCancelled_.load()) {
        pollfd fds[2] = {{readFD_, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (readCancelled_.load() || fds[1].revents != 0) break;
        if (fds[0].revents == 0) continue;
        ssize_t count = ::read(readFD_, block.data(), block.size());
        if (count < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            break;
        }
        if (count == 0) break;
        buffer.append(block.data(), static_cast<std::size_t>(count));
        if (!decoder(buffer)) break;
    }
    readCancelled_ = true;
    onReadEnd();
    {
        std::lock_guard lock(stateMutex_);
        readFinished_ = true;
    }
    closeDescriptorsIfDone();
}

void ChannelIO::write(std::string bytes) { enqueue(WriteItem{std::move(bytes), false}); }

void ChannelIO::close() { enqueue(WriteItem{{}, true}); }

void ChannelIO::enqueue(WriteItem item) {
    bool startWriter = false;
    {
        std::lock_guard lock(queueMutex_);
        if (writerDone_) return;  // closed: nothing more can go out
        queuedBytes_ += item.bytes.size();
        queue_.push_back(std::move(item));
        if (!writerRunning_) writerRunning_ = startWriter = true;
    }
    if (startWriter) {
        try {
            std::thread([self = shared_from_this()] { self->writeLoop(); }).detach();
        } catch (const std::system_error&) {
            // No thread now: the bytes stay queued for the next write's try.
            std::lock_guard lock(queueMutex_);
            writerRunning_ = false;
            throw;
        }
    } else {
        queueReady_.notify_one();
    }
}

void ChannelIO::writeLoop() {
    for (;;) {
        WriteItem item;
        {
            std::unique_lock lock(queueMutex_);
            queueReady_.wait(lock, [this] { return !queue_.empty(); });
            item = std::move(queue_.front());
            queue_.pop_front();
        }
        if (item.isClose) {
            performClose();
            break;
        }
        bool closing = false;
        {
            std::lock_guard lock(stateMutex_);
            closing = closeRequested_;
        }
        if (!closing && !writeAll(item.bytes)) {
            // Part of a message went out: the peer could only misread what
            // follows, so the channel closes instead.
            performClose();
            break;
        }
        {
            std::lock_guard lock(queueMutex_);
            queuedBytes_ -= item.bytes.size();
        }
        written_.notify_all();
    }
    {
        std::lock_guard lock(queueMutex_);
        writerDone_ = true;
        queue_.clear();
        queuedBytes_ = 0;
    }
    written_.notify_all();
}

bool ChannelIO::waitForRoom(std::size_t bytes, std::chrono::milliseconds timeout) {
    std::unique_lock lock(queueMutex_);
    written_.wait_for(lock, timeout, [&] { return writerDone_ || queuedBytes_ <= bytes; });
    return !writerDone_ && queuedBytes_ <= bytes;
}

bool ChannelIO::writeAll(const std::string& bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const char* data = bytes.data() + written;
        std::size_t length = bytes.size() - written;
        ssize_t count = writesToSocket_ ? ::send(writeFD_, data, length, MSG_NOSIGNAL) : ::write(writeFD_, data, length);
        if (count > 0) {
            written += static_cast<std::size_t>(count);
            continue;
        }
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A descriptor in non-blocking mode is full: wait until it takes more.
            pollfd entry{writeFD_, POLLOUT, 0};
            if (::poll(&entry, 1, -1) >= 0 || errno == EINTR) continue;
        }
        // A message that failed before its first byte is simply lost.
        return written == 0;
    }
    return true;
}

void ChannelIO::performClose() {
    {
        std::lock_guard lock(stateMutex_);
        closeRequested_ = true;
    }
    cancelRead();
    closeDescriptorsIfDone();
}

void ChannelIO::cancelRead() {
    readCancelled_ = true;
    std::uint64_t one = 1;
    [[maybe_unused]] auto ignored = ::write(wake_.get(), &one, sizeof one);
}

void ChannelIO::closeDescriptorsIfDone() {
    std::vector<UniqueFunction<void()>> waiters;
    {
        std::lock_guard lock(stateMutex_);
        if (!closeRequested_ || !readFinished_ || descriptorsClosed_) return;
        descriptorsClosed_ = true;
        waiters.swap(closeWaiters_);
    }
    ::close(readFD_);
    if (writeFD_ != readFD_) ::close(writeFD_);
    for (auto& waiter : waiters) waiter();
}

bool ChannelIO::inputOpen() {
    // Under the lock the descriptors cannot be closed (and their numbers
    // reused) while they are looked at.
    std::lock_guard lock(stateMutex_);
    if (readCancelled_.load() || readFinished_ || descriptorsClosed_) return false;
    pollfd entry{readFD_, POLLRDHUP, 0};
    // A look that fails tells nothing; the reader still ends the input.
    if (::poll(&entry, 1, 0) < 0) return true;
    return (entry.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0;
}

void ChannelIO::whenClosed(UniqueFunction<void()> action) {
    {
        std::lock_guard lock(stateMutex_);
        if (!descriptorsClosed_) {
            closeWaiters_.push_back(std::move(action));
            return;
        }
    }
    action();
}

}  // namespace vyre::detail
