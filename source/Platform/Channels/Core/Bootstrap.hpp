#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Platform/Channels/Core/Channel.hpp"
#include "Platform/Channels/Core/EventLoop.hpp"
#include "Platform/Channels/Core/SocketAddress.hpp"

namespace vyre {

// Runs on the new channel's loop before channelActive, so the handlers it
// adds see the whole life of the connection. Throwing closes the channel.
using ChannelInitializer = std::function<void(const ChannelPtr& channel)>;

// Listens on TCP. Accepted connections are spread over the child group's
// loops (the same group by default); each gets the child options and the
// child initializer.
class ServerBootstrap {
public:
    explicit ServerBootstrap(EventLoopGroup& group) : ServerBootstrap(group, group) {}
    ServerBootstrap(EventLoopGroup& group, EventLoopGroup& childGroup) : group_(group), childGroup_(childGroup) {}

    ServerBootstrap& backlog(int value) {
        backlog_ = value;
        return *this;
    }
    // SO_REUSEADDR on the listening socket.
    ServerBootstrap& serverReuseAddress(bool enabled) {
        serverReuseAddress_ = enabled;
        return *this;
    }
    ServerBootstrap& serverMaxMessagesPerRead(unsigned count) {
        serverMaxMessagesPerRead_ = count;
        return *this;
    }
    ServerBootstrap& childOptions(ChannelOptions options) {
        childOptions_ = options;
        return *this;
    }
    ChannelOptions& childOptions() { return childOptions_; }
    ServerBootstrap& childChannelInitializer(ChannelInitializer initializer) {
        childInitializer_ = std::move(initializer);
        return *this;
    }

    // Binds to a numeric address (IPv6 with or without brackets) or a name
    // resolved first by the shared NameResolver. The future fails
    // with std::system_error (EADDRINUSE, EADDRNOTAVAIL, ...) or the
    // resolver's error.
    Future<ChannelPtr> bind(const std::string& host, std::uint16_t port);
    Future<ChannelPtr> bind(const SocketAddress& address);

private:
    EventLoopGroup& group_;
    EventLoopGroup& childGroup_;
    int backlog_ = 256;
    bool serverReuseAddress_ = true;
    unsigned serverMaxMessagesPerRead_ = 4;
    ChannelOptions childOptions_;
    ChannelInitializer childInitializer_;
};

// Opens TCP connections on one loop (given, or the group's next).
class ClientBootstrap {
public:
    explicit ClientBootstrap(EventLoop& loop) : loop_(loop.shared_from_this()) {}
    explicit ClientBootstrap(EventLoopGroup& group) : loop_(group.next().shared_from_this()) {}

    ClientBootstrap& options(ChannelOptions options) {
        options_ = options;
        return *this;
    }
    ChannelOptions& options() { return options_; }
    ClientBootstrap& reuseAddress(bool enabled) {
        options_.reuseAddress = enabled;
        return *this;
    }
    ClientBootstrap& tcpNoDelay(bool enabled) {
        options_.tcpNoDelay = enabled;
        return *this;
    }
    // The whole connect, name resolution included; 10 seconds by default.
    ClientBootstrap& connectTimeout(std::chrono::steady_clock::duration timeout) {
        connectTimeout_ = timeout;
        return *this;
    }
    ClientBootstrap& channelInitializer(ChannelInitializer initializer) {
        initializer_ = std::move(initializer);
        return *this;
    }

    // Resolves `host` with the shared NameResolver (numeric addresses, IPv6
    // with or without brackets, skip it) and tries each
    // address in turn. Fails with std::system_error (ECONNREFUSED, ...), the
    // resolver's error, or ChannelError::connectTimeout.
    Future<ChannelPtr> connect(const std::string& host, std::uint16_t port);
    Future<ChannelPtr> connect(const SocketAddress& address);

private:
    std::shared_ptr<EventLoop> loop_;
    ChannelOptions options_;
    std::chrono::steady_clock::duration connectTimeout_ = std::chrono::seconds(10);
    ChannelInitializer initializer_;
};

}  // namespace vyre
