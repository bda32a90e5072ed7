#pragma once

// A core socket that a test scripts frame by frame: it listens at a path,
// accepts the client's connections one at a time and reads and writes wire
// messages, all driven from the test's main executor.

#include <gtest/gtest.h>

#include <poll.h>

#include <memory>
#include <optional>
#include <string>

#include "Platform/Foundation/FileDescriptor.hpp"
#include "VyreMCPProtocol/Channel/MessageChannel.hpp"
#include "VyreMCPProtocol/MCPTestSupport.hpp"
#include "VyreMCPProtocol/Socket/UnixSocket.hpp"
#include "VyreMCPProtocol/Wire/MCPWire.hpp"

namespace vyre::testing {

using WireChannel = MessageChannel<WireFraming>;

// One accepted connection of the fake core.
class FakePeer {
public:
    explicit FakePeer(int fd) : channel_(std::make_shared<WireChannel>(fd)) {}

    // The next message, or nothing when the client closed the connection.
    std::optional<MCPWire::Message> next() {
        auto frame = stashed_ ? std::move(stashed_) : nextMessage(*channel_);
        stashed_.reset();
        if (!frame) return std::nullopt;
        auto message = MCPWire::Message::fromFrame(*frame);
        EXPECT_TRUE(message) << "not a wire message: " << frame->header;
        return message;
    }
    template <class T>
    T expect() {
        auto message = next();
        const T* value = message ? message->as<T>() : nullptr;
        EXPECT_TRUE(value) << "another message came";
        return value ? *value : T{};
    }
    void send(MCPWire::Message message) { channel_->send(message.frame()); }
    void welcome(ToolAccess access = {}) {
        MCPWire::Welcome welcome;
        welcome.appVersion = "9.9";
        welcome.access = access;
        send(welcome);
    }
    // Answers the call with one text.
    void answer(std::int64_t id, std::string text, bool isError = false, bool requiresApp = false) {
        MCPWire::Result result;
        result.id = id;
        result.result.texts = {std::move(text)};
        result.result.isError = isError;
        result.result.requiresApp = requiresApp;
        send(result);
    }
    void close() { channel_->close(); }
    // Whether a message has come, without waiting for one.
    bool hasMessage() {
        mainExecutor().drain();
        if (!stashed_) stashed_ = channel_->messages().tryNext();
        return stashed_.has_value();
    }
    // True once the client has closed its end.
    bool ended() { return !next(); }

private:
    std::shared_ptr<WireChannel> channel_;
    std::optional<WireFrame> stashed_;
};

class FakeCore {
public:
    explicit FakeCore(std::string path) : path_(std::move(path)), listening_(UnixSocket::listen(path_)) {}
    const std::string& path() const { return path_; }

    // The next connection, once the client has connected (runs the main
    // executor meanwhile, where the client lives).
    std::unique_ptr<FakePeer> accept() {
        std::optional<int> fd;
        const bool accepted = runMainUntil([&] {
            pollfd entry{listening_.get(), POLLIN, 0};
            if (::poll(&entry, 1, 0) == 1) fd = UnixSocket::accept(listening_.get());
            return fd.has_value();
        });
        EXPECT_TRUE(accepted) << "nobody connected";
        return fd ? std::make_unique<FakePeer>(*fd) : nullptr;
    }
    // The next connection, past its hello and welcomed.
    std::unique_ptr<FakePeer> acceptWelcomed(ToolAccess access = {}) {
        auto peer = accept();
        if (!peer) return nullptr;
        peer->expect<MCPWire::Hello>();
        peer->welcome(access);
        return peer;
    }
    // Whether a connection waits to be accepted, without running anything.
    bool hasPendingConnection() {
        pollfd entry{listening_.get(), POLLIN, 0};
        return ::poll(&entry, 1, 0) == 1;
    }

private:
    std::string path_;
    FileDescriptor listening_;
};

// Starts a task on the main executor; `done` tells when it has finished.
template <class T>
struct Outcome {
    std::optional<T> value;
    bool done() const { return value.has_value(); }
    // Runs the main executor until the task has finished.
    T wait() {
        EXPECT_TRUE(runMainUntil([this] { return done(); })) << "the task did not finish";
        return value.value_or(T{});
    }
};

template <class T, class Make>
std::shared_ptr<Outcome<T>> start(Make make) {
    auto outcome = std::make_shared<Outcome<T>>();
    spawnOnMain([outcome, make = std::move(make)]() -> Task<void> {
        auto task = make();
        outcome->value = co_await std::move(task);
    });
    mainExecutor().drain();
    return outcome;
}

}  // namespace vyre::testing
