#pragma once

// The byte-level half of a message channel: one reader thread that waits for
// readable data and hands every block to a decoder, and one writer thread that
// writes queued byte strings in order. Framing lives above it
// (MessageChannel.hpp).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <string>
#include <vector>

#include "Platform/Foundation/FileDescriptor.hpp"
#include "Platform/Foundation/UniqueFunction.hpp"

namespace vyre::detail {

class ChannelIO : public std::enable_shared_from_this<ChannelIO> {
public:
    // Takes ownership of both descriptors (they may be equal); their blocking
    // mode is left as it is.
    ChannelIO(int readFD, int writeFD);
    ~ChannelIO();
    ChannelIO(const ChannelIO&) = delete;
    ChannelIO& operator=(const ChannelIO&) = delete;

    // Called on the reader thread with the bytes received so far; removes what
    // it consumed. Returns false when the bytes can never be valid, which ends
    // reading.
    using Decoder = UniqueFunction<bool(std::string& buffer)>;

    // Starts the reader thread. `onReadEnd` runs on it once, when reading
    // stops for any reason, before the descriptors may be closed.
    void start(Decoder decoder, UniqueFunction<void()> onReadEnd);

    // Queues bytes for the writer thread; returns at once. Dropped once a
    // close was requested.
    void write(std::string bytes);
    // Queues the close behind every write already queued.
    void close();
    // Blocks until at most `bytes` of what was queued are still to be
    // written; false when the channel closed first or `timeout` passed.
    bool waitForRoom(std::size_t bytes, std::chrono::milliseconds timeout);

    // Runs `action` once the descriptors are closed (at once when they are).
    void whenClosed(UniqueFunction<void()> action);

    // Whether more input may come: false once reading stopped, the
    // descriptors closed, or the peer closed its end or shut it for writing;
    // the peer's side is seen at once, before the reader reaches the end.
    bool inputOpen();

    int readFD() const { return readFD_; }
    int writeFD() const { return writeFD_; }

private:
    struct WriteItem {
        std::string bytes;
        bool isClose = false;
    };

    void readLoop(Decoder decoder, UniqueFunction<void()> onReadEnd);
    void writeLoop();
    void enqueue(WriteItem item);
    // False when the write failed part-way through the bytes.
    bool writeAll(const std::string& bytes);
    void cancelRead();
    void performClose();
    void closeDescriptorsIfDone();

    const int readFD_;
    const int writeFD_;
    const bool writesToSocket_;
    FileDescriptor wake_;  // eventfd that stops the reader's poll

    std::mutex stateMutex_;
    bool closeRequested_ = false;
    bool readFinished_ = false;
    bool descriptorsClosed_ = false;
    std::vector<UniqueFunction<void()>> closeWaiters_;
    std::atomic<bool> readCancelled_{false};

    std::mutex queueMutex_;
    std::condition_variable queueReady_;
    std::condition_variable written_;
    std::deque<WriteItem> queue_;
    std::size_t queuedBytes_ = 0;  // queued or being written
    bool writerRunning_ = false;
    bool writerDone_ = false;
};

}  // namespace vyre::detail
