#pragma once

// A framed, two-way channel over a read and a write descriptor (the same one
// for a socket). Incoming bytes are cut into messages by a framing and arrive
// as an async stream; outgoing messages are encoded on the caller's thread and
// written in call order by the channel's writer thread.
//
//     auto channel = std::make_shared<MessageChannel<WireFraming>>(fd);
//     channel->send(MCPWire::Message(hello).frame());
//     while (auto frame = co_await channel->messages().next()) { ... }
//     channel->close();
//
// Reading ends at end of input, on a read error, or when the framing meets
// bytes that can never form a message; the stream then finishes, but the
// descriptors stay open (and writable) until close() — or the channel's
// destruction — asks for it. They are closed exactly once, after the reader
// has stopped and every message sent before the close was written (closed()
// waits for that). A write that fails part-way through a message closes the
// channel.

#include <chrono>
#include <concepts>
#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Foundation/Async.hpp"
#include "Platform/Foundation/AsyncStream.hpp"
#include "VyreMCPProtocol/Channel/ChannelIO.hpp"

namespace vyre {

// How bytes become messages: `encode` gives the bytes of one message;
// `decode` removes every complete message from the front of the buffer and
// returns them in order, leaving an incomplete tail; it throws when the bytes
// can never form a valid message.
template <class F>
concept ChannelFraming = requires(std::string& buffer, const typename F::Message& message) {
    { F::encode(message) } -> std::same_as<std::string>;
    { F::decode(buffer) } -> std::same_as<std::vector<typename F::Message>>;
};

template <ChannelFraming Framing>
class MessageChannel {
public:
    using Message = typename Framing::Message;

    // Owns both descriptors from now on and starts reading at once.
    MessageChannel(int readFD, int writeFD) : MessageChannel(readFD, writeFD, AsyncStream<Message>::make()) {}
    // One descriptor for both directions (sockets).
    explicit MessageChannel(int fd) : MessageChannel(fd, fd) {}

    ~MessageChannel() { io_->close(); }
    MessageChannel(const MessageChannel&) = delete;
    MessageChannel& operator=(const MessageChannel&) = delete;

    // The decoded incoming messages in arrival order; one consumer.
    AsyncStream<Message>& messages() { return messages_; }

    // Encodes on the calling thread and queues the write; returns at once.
    // Delivery is not confirmed. Messages sent after close() are dropped.
    // False when the framing cannot encode the message (nothing is queued).
    bool send(const Message& message) {
        std::string bytes;
        try {
            bytes = Framing::encode(message);
        } catch (const std::exception&) {
            return false;
        }
        io_->write(std::move(bytes));
        return true;
    }

    // Blocks the caller until at most `bytes` of the messages sent are still
    // to be written: a sender of many keeps pace with the peer's reading.
    // False when the channel closed first or `timeout` passed.
    bool waitForRoom(std::size_t bytes, std::chrono::milliseconds timeout) { return io_->waitForRoom(bytes, timeout); }

    // Asks the channel to close once the messages sent before are written.
    // Returns at once; any thread, any number of times.
    void close() { io_->close(); }

    // Completes once the descriptors are closed: after close() (or the end of
    // the channel) and after every message sent before it went out. A program
    // that is about to exit waits for this so that no answer is lost.
    Task<void> closed() {
        auto wait = [io = io_](Resumer<void> resumer) { io->whenClosed([resumer] { resumer.resume(); }); };
        co_await suspendUntilResumed<void>(std::move(wait));
    }

    // Whether more messages may arrive: false as soon as the peer closed its
    // end, even before messages() ends.
    bool inputOpen() const { return io_->inputOpen(); }

    int readFD() const { return io_->readFD(); }
    int writeFD() const { return io_->writeFD(); }

private:
    using Parts = std::pair<AsyncStream<Message>, typename AsyncStream<Message>::Continuation>;

    MessageChannel(int readFD, int writeFD, Parts parts)
        : io_(std::make_shared<detail::ChannelIO>(readFD, writeFD)), messages_(std::move(parts.first)) {
        auto continuation = std::move(parts.second);
        io_->start(
            [continuation](std::string& buffer) {
                std::vector<Message> decoded;
                try {
                    decoded = Framing::decode(buffer);
                } catch (...) {
                    // Malformed input ends the stream; messages cut in the
                    // same round are not delivered either.
                    return false;
                }
                for (auto& message : decoded) continuation.yield(std::move(message));
                return true;
            },
            [continuation] { continuation.finish(); });
    }

    std::shared_ptr<detail::ChannelIO> io_;
    AsyncStream<Message> messages_;
};

}  // namespace vyre
