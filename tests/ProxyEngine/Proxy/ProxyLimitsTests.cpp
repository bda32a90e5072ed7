// Clients that never read, met by the real listener over loopback with raw
// sockets: the proxy holds no more of such a client than a few answers.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <thread>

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

// Polls `done` until it holds or `timeout` passes; whether it held.
bool pollUntil(const std::function<bool()>& done, std::chrono::steady_clock::duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class ProxyLimitsTest : public ProxyFixture {};

}  // namespace

// A client that sends without reading is read only as far as a few answers
// it has not taken, whatever their size: the origin sees few of its
// requests until it reads, and then every one is answered in order.
TEST_F(ProxyLimitsTest, AClientThatPipelinesWithoutReadingIsNotReadUntilItReadsAndThenGetsEveryAnswerInOrder) {
    Origin origin;
    startProxy();
    constexpr int kRequests = 10000;
    const auto answerLength = [](int request) { return std::size_t(2000 + request % 1000); };
    const std::string padding(2000, 'p');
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
