// Opaque tunnels through the proxy with raw sockets on both ends: bytes both
// ways, ends of input, resets, a receiver that stops reading, and a client
// that leaves mid-stream, each with the sockets spliced and with splice
// refused at either end (the read/write path then carries that direction).

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <thread>

#include "Platform/Channels/Core/SpliceCalls.hpp"
#include "Platform/Foundation/FileDescriptor.hpp"
#include "ProxyEngine/Proxy/ProxyTestSupport.hpp"

using namespace vyre;
using namespace vyre::testing;
using namespace std::chrono_literals;

namespace {

// The byte at `offset` of the streams the tests send: no period a lost,
// repeated or reordered block could hide in.
std::uint8_t patternByte(std::size_t offset) { return std::uint8_t((offset * 2654435761u) >> 13); }

std::string pattern(std::size_t offset, std::size_t count) {
    std::string bytes(count, '\0');
    for (std::size_t i = 0; i < count; ++i) bytes[i] = char(patternByte(offset + i));
    return bytes;
}

// How splice is allowed to behave in a test.
enum class Road { spliced, refusedFromSockets, refusedToSockets };

bool isSocket(int fd) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode);
}

std::atomic<std::size_t> splicedBytes{0};

ssize_t countSplicedBytes(int in, loff_t* inOffset, int out, loff_t* outOffset, std::size_t length, unsigned flags) {
    const ssize_t count = ::splice(in, inOffset, out, outOffset, length, flags);
    if (count > 0) splicedBytes += std::size_t(count);
    return count;
}

ssize_t refuseFromSockets(int in, loff_t* inOffset, int out, loff_t* outOffset, std::size_t length, unsigned flags) {
    if (isSocket(in)) {
        errno = EINVAL;
        return -1;
    }
    return ::splice(in, inOffset, out, outOffset, length, flags);
}

ssize_t refuseToSockets(int in, loff_t* inOffset, int out, loff_t* outOffset, std::size_t length, unsigned flags) {
    if (isSocket(out)) {
        errno = EINVAL;
        return -1;
    }
    return ::splice(in, inOffset, out, outOffset, length, flags);
}

const char* name(Road road) {
    switch (road) {
        case Road::spliced: return "spliced";
        case Road::refusedFromSockets: return "splice refused reading sockets";
        case Road::refusedToSockets: return "splice refused writing sockets";
    }
    return "";
}

// Puts splice as the road wants it, and back at the end; a spliced road
// must have spliced what it carried.
struct RoadScope {
    explicit RoadScope(Road road) : road_(road) {
        splicedBytes = 0;
        if (road == Road::spliced) spliceCalls().splice = &countSplicedBytes;
        if (road == Road::refusedFromSockets) spliceCalls().splice = &refuseFromSockets;
        if (road == Road::refusedToSockets) spliceCalls().splice = &refuseToSockets;
    }
    ~RoadScope() {
        spliceCalls().splice = &::splice;
        if (road_ == Road::spliced) {
            EXPECT_GT(splicedBytes.load(), 0u);
        }
    }

private:
    Road road_;
};

// A blocking TCP socket with a receive time limit.
class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {
        timeval limit{20, 0};
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    static Socket connectTo(int port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(std::uint16_t(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            throw std::runtime_error("cannot connect");
        }
        return Socket(fd);
    }
    int fd() const { return fd_.get(); }

    bool sendAll(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t count = ::send(fd(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (count <= 0) {
                if (count < 0 && errno == EINTR) continue;
                return false;
            }
            sent += std::size_t(count);
        }
        return true;
    }
    // Up to `count` bytes; fewer at the end of input, an error or the time limit.
    std::string receive(std::size_t count) {
        std::string bytes(count, '\0');
        std::size_t got = 0;
        while (got < count) {
            const ssize_t n = ::recv(fd(), bytes.data() + got, count - got, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += std::size_t(n);
        }
        bytes.resize(got);
        return bytes;
    }
    // Reads until the peer's end of input or a reset: true when it came.
    bool receiveEnd() {
        char buffer[65536];
        while (true) {
            const ssize_t n = ::recv(fd(), buffer, sizeof buffer, 0);
            if (n == 0) return true;
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return errno == ECONNRESET;
        }
    }
    void shutdownOutput() { ::shutdown(fd(), SHUT_WR); }
    // Closes with a reset instead of an end of input.
    void reset() {
        linger option{1, 0};
        ::setsockopt(fd(), SOL_SOCKET, SO_LINGER, &option, sizeof option);
        fd_.reset();
    }
    void close() { fd_.reset(); }

private:
    FileDescriptor fd_;
};

// A TCP origin on 127.0.0.1 that runs `serve` on each connection it accepts,
// one thread each.
class TunnelOrigin {
public:
    explicit TunnelOrigin(std::function<void(Socket&)> serve) : serve_(std::move(serve)) {
        listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_.get(), 16) != 0 ||
            ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot listen");
        }
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] {
            while (true) {
                pollfd entry{listener_.get(), POLLIN, 0};
                if (::poll(&entry, 1, 50) <= 0) {
                    if (stopping_) return;
                    continue;
                }
                const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) continue;
                ++accepted;
                connections_.emplace_back([this, fd] {
                    Socket socket(fd);
                    serve_(socket);
                });
            }
        });
    }
    ~TunnelOrigin() {
        stopping_ = true;
        acceptor_.join();
        for (auto& connection : connections_) connection.join();
    }
    int port() const { return port_; }
    std::atomic<int> accepted{0};

private:
    std::function<void(Socket&)> serve_;
    FileDescriptor listener_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::vector<std::thread> connections_;
};

class OpaqueTunnelTest : public ProxyFixture {
protected:
    void SetUp() override { startProxy(std::vector<std::string>{}); }  // nothing inspected

    // A client whose CONNECT to the origin was answered.
    Socket openTunnel(const TunnelOrigin& origin) {
        auto client = Socket::connectTo(proxyPort());
        const auto authority = "127.0.0.1:" + std::to_string(origin.port());
        EXPECT_TRUE(client.sendAll("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n"));
        const std::string expected = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        EXPECT_EQ(client.receive(expected.size()), expected);
        return client;
    }
};

const Road kRoads[] = {Road::spliced, Road::refusedFromSockets, Road::refusedToSockets};

}  // namespace

TEST_F(OpaqueTunnelTest, BytesCrossBothWaysUnchangedAndAnEndOfInputEndsBothSides) {
    constexpr std::size_t size = 24 * 1024 * 1024;
    for (const auto road : kRoads) {
        SCOPED_TRACE(name(road));
        RoadScope scope(road);
        // The origin echoes what comes, then tells how much came before the end.
        std::atomic<std::size_t> echoed{0};
        std::atomic<bool> originSawEnd{false};
        TunnelOrigin origin([&](Socket& socket) {
            char buffer[65536];
            while (true) {
                const ssize_t n = ::recv(socket.fd(), buffer, sizeof buffer, 0);
                if (n <= 0) {
                    originSawEnd = n == 0;
                    return;
                }
                if (!socket.sendAll(std::string(buffer, std::size_t(n)))) return;
                echoed += std::size_t(n);
            }
        });
        auto client = openTunnel(origin);
        std::thread writer([&] {
            for (std::size_t offset = 0; offset < size; offset += 1024 * 1024) client.sendAll(pattern(offset, 1024 * 1024));
        });
        const auto back = client.receive(size);
        writer.join();
        ASSERT_EQ(back.size(), size);
        EXPECT_TRUE(back == pattern(0, size));
        // No half-close: the client's end of input ends the tunnel both ways.
        client.shutdownOutput();
        EXPECT_TRUE(client.receiveEnd());
        client.close();
        for (int i = 0; i < 400 && !originSawEnd; ++i) std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(originSawEnd);
        EXPECT_EQ(echoed.load(), size);
    }
}

TEST_F(OpaqueTunnelTest, WhatTheOriginSentBeforeItsEndOrResetStillArrives) {
    constexpr std::size_t size = 8 * 1024 * 1024;
    struct Case {
        const char* label;
        bool reset;
    };
    for (const auto road : kRoads) {
        for (const Case& c : {Case{"end of input", false}, Case{"reset after a pause", true}}) {
            SCOPED_TRACE(std::string(name(road)) + ", " + c.label);
            RoadScope scope(road);
            std::atomic<bool> sent{false};
            TunnelOrigin origin([&](Socket& socket) {
                socket.sendAll(pattern(0, size));
                sent = true;
                if (c.reset) {
                    // A reset discards what the origin's own socket still holds:
                    // wait until the proxy has taken it all.
                    int queued = 1;
                    for (int i = 0; i < 2000 && queued > 0; ++i) {
                        ::ioctl(socket.fd(), SIOCOUTQ, &queued);
                        if (queued > 0) std::this_thread::sleep_for(5ms);
                    }
                    socket.reset();
                } else {
                    socket.close();
                }
            });
            auto client = openTunnel(origin);
            // The client lags behind, so the origin's end comes while bytes wait in the proxy.
            std::this_thread::sleep_for(200ms);
            const auto received = client.receive(size);
            ASSERT_EQ(received.size(), size);
            EXPECT_TRUE(received == pattern(0, size));
            EXPECT_TRUE(client.receiveEnd());
        }
    }
}

TEST_F(OpaqueTunnelTest, AReceiverThatStopsReadingHoldsTheSenderBackUntilItReadsAgain) {
    constexpr std::size_t total = 96 * 1024 * 1024;
    for (const auto road : kRoads) {
        SCOPED_TRACE(name(road));
        RoadScope scope(road);
        std::atomic<std::size_t> originSent{0};
        TunnelOrigin origin([&](Socket& socket) {
            constexpr std::size_t block = 256 * 1024;
            for (std::size_t offset = 0; offset < total; offset += block) {
                if (!socket.sendAll(pattern(offset, block))) return;
                originSent += block;
            }
        });
        auto client = openTunnel(origin);
        // The client reads nothing: the origin gets stuck once the socket
        // buffers and what the proxy holds are full.
        std::size_t stuckAt = 0;
        for (int i = 0; i < 200; ++i) {
            std::this_thread::sleep_for(50ms);
            const auto now = originSent.load();
            if (i > 10 && now == stuckAt) break;
            stuckAt = now;
        }
        EXPECT_LT(stuckAt, std::size_t(48 * 1024 * 1024));
        const auto received = client.receive(total);
        ASSERT_EQ(received.size(), total);
        EXPECT_TRUE(received == pattern(0, total));
    }
}

TEST_F(OpaqueTunnelTest, AClientLeavingMidStreamEndsItsTunnelAndTheProxyCarriesOn) {
    for (const auto road : kRoads) {
        SCOPED_TRACE(name(road));
        RoadScope scope(road);
        std::atomic<bool> originStopped{false};
        TunnelOrigin origin([&](Socket& socket) {
            // Streams until the tunnel is gone (the proxy's write to a
            // departed client fails, and the tunnel closes).
            std::size_t offset = 0;
            while (socket.sendAll(pattern(offset, 64 * 1024))) offset += 64 * 1024;
            originStopped = true;
        });
        {
            auto client = openTunnel(origin);
            EXPECT_EQ(client.receive(1024 * 1024), pattern(0, 1024 * 1024));
            client.reset();
        }
        for (int i = 0; i < 400 && !originStopped; ++i) std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(originStopped);
        // The next tunnel works as the first did.
        originStopped = false;
        auto client = openTunnel(origin);
        EXPECT_EQ(client.receive(1024 * 1024), pattern(0, 1024 * 1024));
        client.reset();
        for (int i = 0; i < 400 && !originStopped; ++i) std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(originStopped);
    }
}

TEST_F(OpaqueTunnelTest, CurlDownloadsAndUploadsThroughATunnelToATLSOrigin) {
    TestCertificateAuthority authority;
    auto leaf = authority.issue("localhost", "DNS:localhost,IP:127.0.0.1");
    Origin origin(TLSContext::makeServer(authority.serverConfiguration(leaf)));
    TemporaryPEMFile root(authority.root().pem());
    const std::size_t size = 64 * 1024 * 1024;
    const auto base = "https://localhost:" + std::to_string(origin.port());
    for (const auto road : kRoads) {
        SCOPED_TRACE(name(road));
        RoadScope scope(road);
        const auto download = runCommand(curl(proxyOption() + "--cacert " + root.path().string() + " " + base +
                                              "/bytes/" + std::to_string(size)) +
                                         " | sha256sum");
        const auto expected = runCommand("head -c " + std::to_string(size) + " /dev/zero | sha256sum");
        ASSERT_EQ(download.exitCode, 0) << download.output;
        EXPECT_EQ(download.output, expected.output);
        const auto upload = runCommand("head -c 20000000 /dev/zero | " +
                                       curl(proxyOption() + "--cacert " + root.path().string() +
                                            " --data-binary @- " + base + "/up") +
                                       " 2>&1");
        EXPECT_EQ(upload.output, "POST /up 20000000");
    }
}
