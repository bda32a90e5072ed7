// Peers that never finish, clients that never read and a process that runs
// out of threads, met by the real listener over loopback with raw sockets
// and curl: every such peer is ended with an answer where one is owed, a
// slow but steady answer is never cut, and the proxy goes on serving.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <thread>

#include "Platform/Channels/Core/BlockingTaskPool.hpp"
#include "Platform/Channels/HTTP1/HTTPServerHandlers.hpp"
#include "Platform/Foundation/FileDescriptor.hpp"
#include "ProxyEngine/Proxy/ProxyTestSupport.hpp"

using namespace vyre;
using namespace vyre::testing;
using namespace std::chrono_literals;

namespace {

// A blocking socket to a loopback port; `buffer` (bytes) fixes both its
// kernel buffers before it connects.
class RawPeer {
public:
    explicit RawPeer(int port, int buffer = 0) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (buffer > 0) {
            ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
            ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(std::uint16_t(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("no listener");
        }
    }
    int fd() const { return fd_.get(); }
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const auto count = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (count <= 0) return false;
            bytes.remove_prefix(std::size_t(count));
        }
        return true;
    }
    // Reads until `done` holds for what came, the peer ends, or `timeout`.
    const std::string& readUntil(const std::function<bool(const std::string&)>& done,
                                 std::chrono::steady_clock::duration timeout = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!ended_ && !done(received_)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) break;
            pollfd entry{fd_.get(), POLLIN, 0};
            if (::poll(&entry, 1, int(left.count())) <= 0) continue;
            char bytes[65536];
            const auto count = ::recv(fd_.get(), bytes, sizeof bytes, 0);
            if (count <= 0) {
                ended_ = true;
                break;
            }
            received_.append(bytes, std::size_t(count));
        }
        return received_;
    }
    // Everything up to the end of the connection.
    const std::string& readToEnd() {
        return readUntil([](const std::string&) { return false; });
    }
    bool ended() const { return ended_; }

private:
    FileDescriptor fd_;
    std::string received_;
    bool ended_ = false;
};

// An origin on 127.0.0.1 that plays `script` on each connection it accepts,
// one after another, on a thread of its own.
class SocketOrigin {
public:
    explicit SocketOrigin(std::function<void(int fd, const std::atomic<bool>& stopping)> script)
        : script_(std::move(script)), fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_.get(), 16) != 0 ||
            ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("origin failed");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            while (!stopping_) {
                pollfd entry{fd_.get(), POLLIN, 0};
                if (::poll(&entry, 1, 50) <= 0) continue;
                FileDescriptor client(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                if (client) script_(client.get(), stopping_);
            }
        });
    }
    ~SocketOrigin() {
        stopping_ = true;
        thread_.join();
    }
    int port() const { return port_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    std::function<void(int, const std::atomic<bool>&)> script_;
    FileDescriptor fd_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Reads a request head; false when the connection ended or the origin stops.
bool readRequestHead(int fd, const std::atomic<bool>& stopping) {
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd entry{fd, POLLIN, 0};
        if (stopping) return false;
        if (::poll(&entry, 1, 50) <= 0) continue;
        char byte[4096];
        const auto count = ::recv(fd, byte, sizeof byte, 0);
        if (count <= 0) return false;
        head.append(byte, std::size_t(count));
    }
    return true;
}

// Reads and drops what comes until the connection ends (or the origin stops).
void drainUntilEnd(int fd, const std::atomic<bool>& stopping) {
    while (!stopping) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 50) <= 0) continue;
        char bytes[4096];
        if (::recv(fd, bytes, sizeof bytes, 0) <= 0) return;
    }
}

// Polls `done` until it holds or `timeout` passes; whether it held.
bool pollUntil(const std::function<bool()>& done, std::chrono::steady_clock::duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class ProxyLimitsTest : public ProxyFixture {
protected:
    void startWithShortLimits(std::vector<std::string> inspected = {"127.0.0.1", "localhost"}) {
        ProxyTimeLimits limits;
        limits.requestHead = 300ms;
        limits.clientHandshake = 300ms;
        limits.webSocketClose = 300ms;
        limits.originAnswer = 300ms;
        timeLimits = limits;
        startProxy(std::move(inspected));
    }
};

class InterceptingProxyLimitsTest : public InterceptingProxyFixture {};

}  // namespace

TEST_F(ProxyLimitsTest, AHeadNotCompleteInTimeGetsA408WhileAnAnswerThatTricklesIsNeverCut) {
    // Ten bytes, one every 100 ms: past every limit in all, never silent for one.
    SocketOrigin trickling([](int fd, const std::atomic<bool>& stopping) {
        if (!readRequestHead(fd, stopping)) return;
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        for (char c = '0'; c <= '9' && !stopping; ++c) {
            std::this_thread::sleep_for(100ms);
            ::send(fd, &c, 1, MSG_NOSIGNAL);
        }
        drainUntilEnd(fd, stopping);
    });
    startWithShortLimits();
    const auto request = "GET " + trickling.url("/slow") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    {
        SCOPED_TRACE("an answer that trickles");
        RawPeer client(proxyPort());
        ASSERT_TRUE(client.send(request));
        const auto& answer = client.readUntil([](const std::string& bytes) { return bytes.ends_with("0123456789"); });
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
        EXPECT_TRUE(answer.ends_with("\r\n\r\n0123456789")) << answer;
    }
    const std::string timedOut = "HTTP/1.1 408 Request Timeout\r\nContent-Type: text/plain\r\nContent-Length: 15\r\n"
                                 "Connection: close\r\n\r\nRequest Timeout";
    {
        SCOPED_TRACE("nothing sent");
        RawPeer client(proxyPort());
        EXPECT_EQ(client.readToEnd(), timedOut);
        EXPECT_TRUE(client.ended());
    }
    {
        // Every byte comes well within the limit: the head as a whole does not.
        SCOPED_TRACE("a byte at a time");
        RawPeer client(proxyPort());
        std::atomic<bool> answered{false};
        std::thread slowloris([&] {
            for (const char c : request) {
                if (answered || !client.send(std::string_view(&c, 1))) return;
                std::this_thread::sleep_for(50ms);
            }
        });
        const auto& answer = client.readToEnd();
        answered = true;
        slowloris.join();
        EXPECT_EQ(answer, timedOut);
    }
    {
        SCOPED_TRACE("the next head on a kept-alive connection");
        RawPeer client(proxyPort());
        ASSERT_TRUE(client.send(request));
        client.readUntil([](const std::string& bytes) { return bytes.ends_with("0123456789"); });
        ASSERT_TRUE(client.send("GET " + trickling.url("/next") + " HTTP/1.1\r\nHo"));
        const auto& answer = client.readToEnd();
        EXPECT_TRUE(answer.ends_with("0123456789" + timedOut)) << answer;
    }
}

TEST_F(ProxyLimitsTest, AnOriginThatNeverAnswersGetsTheClientA504AndTheCaptureSaysSo) {
    SocketOrigin silent([](int fd, const std::atomic<bool>& stopping) { drainUntilEnd(fd, stopping); });
    startWithShortLimits();
    const auto result = runCommand(curl("-i" + proxyOption() + silent.url("/poll")) + " 2>&1");
    EXPECT_EQ(result.output, "HTTP/1.1 504 Gateway Timeout\r\nContent-Type: text/plain\r\nContent-Length: 15\r\n"
                             "Connection: close\r\n\r\nGateway Timeout");
    const auto transactions = settled(1);
    ASSERT_EQ(transactions.size(), 1u);
    EXPECT_EQ(transactions[0]->statusCode(), 504);
    EXPECT_EQ(transactions[0]->connectionState(), ConnectionState::failed);
}

TEST_F(InterceptingProxyLimitsTest, ATLSHandshakeNotDoneInTimeClosesTheConnectionAndADoneOneStays) {
    Origin origin(originTLS);
    ProxyTimeLimits limits;
    limits.clientHandshake = 300ms;
    timeLimits = limits;
    startIntercepting();
    const auto authority = "localhost:" + std::to_string(origin.port());
    // Done at once, and used only once the unfinished ones were ended.
    TunnelClient done(proxyPort(), authority, vyreRootCertificate());
    const auto connect = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\nX-Vyre-Inspect: 1\r\n\r\n";
    struct Case {
        std::string label;
        std::string afterConnect;
    };
    const std::vector<Case> cases = {
        {"nothing after the CONNECT", ""},
        {"a ClientHello never finished", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)},
    };
    for (const auto& [label, afterConnect] : cases) {
        SCOPED_TRACE(label);
        RawPeer client(proxyPort());
        ASSERT_TRUE(client.send(connect));
        const auto& answer = client.readUntil([](const std::string& bytes) { return bytes.ends_with("\r\n\r\n"); });
        ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
        if (!afterConnect.empty()) {
            ASSERT_TRUE(client.send(afterConnect));
        }
        client.readToEnd();
        EXPECT_TRUE(client.ended());
    }
    done.send("GET /after HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
    EXPECT_TRUE(done.waitUntilReceived("GET /after 0"));
    EXPECT_TRUE(done.bytes().starts_with("HTTP/1.1 200 OK\r\n")) << done.bytes();
}

// A client that sends without reading is read only as far as a few answers
// it has not taken, whatever their size: the origin sees few of its
// requests until it reads, and then every one is answered in order.
TEST_F(ProxyLimitsTest, AClientThatPipelinesWithoutReadingIsNotReadUntilItReadsAndThenGetsEveryAnswerInOrder) {
    Origin origin;
    startProxy();
    constexpr int kRequests = 10000;
    const auto answerLength = [](int request) { return std::size_t(2000 + request % 1000); };
    const std::string padding(4000, 'p');
    // Small kernel buffers on the client's side, so what the proxy stops
    // taking soon stops the client's sending too.
    RawPeer client(proxyPort(), 16 * 1024);
    std::atomic<int> sent{0};
    std::atomic<bool> stuck{false};
    std::thread sender([&] {
        for (int i = 0; i < kRequests; ++i) {
            // Each answer's length names its request.
            const auto request = "GET http://127.0.0.1:" + std::to_string(origin.port()) + "/bytes/" +
                                 std::to_string(answerLength(i)) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: " +
                                 padding + "\r\n\r\n";
            std::string_view bytes = request;
            while (!bytes.empty()) {
                const auto count = ::send(client.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (count > 0) {
                    bytes.remove_prefix(std::size_t(count));
                    continue;
                }
                if (errno != EAGAIN && errno != EWOULDBLOCK) return;
                // The proxy takes nothing more for a second: it stopped reading.
                pollfd entry{client.fd(), POLLOUT, 0};
                if (::poll(&entry, 1, 1000) == 0) stuck = true;
                if (stuck) {
                    pollfd wait{client.fd(), POLLOUT, 0};
                    ::poll(&wait, 1, -1);  // until the test reads
                }
            }
            ++sent;
        }
    });
    // Until the sender is stuck or done.
    pollUntil([&] { return stuck.load() || sent.load() == kRequests; }, 120s);
    const bool wasStuck = stuck.load();
    int seen = 0;
    {
        std::lock_guard lock(origin.stats->signal.mutex());
        seen = origin.stats->requests;
    }
    EXPECT_TRUE(wasStuck) << "the proxy read all " << sent.load() << " requests";
    EXPECT_LT(seen, kRequests / 2);
    // The client reads: every request is answered, in order.
    std::size_t at = 0;
    int answered = 0;
    bool inOrder = true;
    const auto& bytes = client.readUntil(
        [&](const std::string& received) {
            for (;;) {
                const auto headEnd = received.find("\r\n\r\n", at);
                if (headEnd == std::string::npos) break;
                const auto field = received.find("Content-Length: ", at);
                if (field == std::string::npos || field > headEnd) return true;  // not an answer of the origin's
                const auto length = std::stoul(received.substr(field + 16, headEnd - field - 16));
                if (received.size() < headEnd + 4 + length) break;
                inOrder &= length == answerLength(answered);
                ++answered;
                at = headEnd + 4 + length;
            }
            return answered == kRequests;
        },
        120s);
    sender.join();
    EXPECT_EQ(answered, kRequests) << bytes.size();
    EXPECT_TRUE(inOrder);
}

// A thread the system will not give fails the one exchange that needed it
// (its origin's name lookup) with a 503, and once threads come back the
// listener serves as before: nothing was left counting a thread never made.
TEST_F(ProxyLimitsTest, AnExchangeThatCannotHaveAThreadGetsA503AndTheNextOneIsServed) {
    Origin origin;
    startProxy();
    const auto url = "http://localhost:" + std::to_string(origin.port()) + "/x";
    BlockingTaskPool::refuseThreadsForTesting(true);
    const auto refused = runCommand(curl("-i" + proxyOption() + url) + " 2>&1");
    BlockingTaskPool::refuseThreadsForTesting(false);
    EXPECT_EQ(refused.output, "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 19\r\n"
                              "Connection: close\r\n\r\nService Unavailable");
    const auto served = runCommand(curl("-s" + proxyOption() + url) + " 2>&1");
    EXPECT_EQ(served.output, "GET /x 0");
    const auto transactions = settled(2);
    ASSERT_EQ(transactions.size(), 2u);
    EXPECT_EQ(transactions[0]->statusCode(), 503);
    EXPECT_EQ(transactions[1]->statusCode(), 200);
}
