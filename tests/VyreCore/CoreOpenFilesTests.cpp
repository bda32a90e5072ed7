// The core under the open-file limit a user service starts with (soft 1024):
// thousands of requests proxied at once must all be answered, which needs
// the core to take the hard limit at start.

#include <gtest/gtest.h>

#include <sys/epoll.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "CoreProcessSupport.hpp"

namespace vyre {
namespace {

using namespace std::chrono_literals;
using namespace test;

constexpr int kRequests = 4000;

void setSoftFileLimit(rlim_t soft) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min(soft, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

rlim_t hardFileLimit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_max;
}

int listeningSocket(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 4096) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("listening failed");
    }
    port = ntohs(address.sin_port);
    return fd;
}

// An origin that holds every request until `expected` have arrived (or 40
// seconds passed), so they are all in flight through the proxy at once; then
// it answers each, and every later one at once, with "hello".
class HoldingOrigin {
public:
    explicit HoldingOrigin(int expected) : expected_(expected), listener_(listeningSocket(port_)) {
        thread_ = std::thread([this] { serve(); });
    }
    ~HoldingOrigin() {
        stopping_ = true;
        thread_.join();
    }
    int port() const { return port_; }
    int received() const { return received_; }

private:
    struct Connection {
        FileDescriptor fd;
        std::string head;
        bool complete = false;
    };

    void answer(Connection& connection) {
        static const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n"
                                         "Connection: close\r\n\r\nhello";
        (void)!::send(connection.fd.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
    }

    void serve() {
        FileDescriptor poller(::epoll_create1(EPOLL_CLOEXEC));
        epoll_event listening{EPOLLIN, {.fd = listener_.get()}};
        ::epoll_ctl(poller.get(), EPOLL_CTL_ADD, listener_.get(), &listening);
        std::unordered_map<int, Connection> connections;
        const auto holdUntil = Clock::now() + 40s;
        bool holding = true;
        epoll_event events[256];
        while (!stopping_) {
            const int count = ::epoll_wait(poller.get(), events, 256, 50);
            for (int i = 0; i < count; ++i) {
                const int fd = events[i].data.fd;
                if (fd == listener_.get()) {
                    for (int accepted; (accepted = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
                        epoll_event readable{EPOLLIN, {.fd = accepted}};
                        ::epoll_ctl(poller.get(), EPOLL_CTL_ADD, accepted, &readable);
                        connections[accepted].fd.reset(accepted);
                    }
                    continue;
                }
                auto found = connections.find(fd);
                if (found == connections.end()) continue;
                Connection& connection = found->second;
                char buffer[4096];
                const auto read = ::recv(fd, buffer, sizeof buffer, 0);
                if (read <= 0) {
                    connections.erase(found);
                    continue;
                }
                connection.head.append(buffer, static_cast<std::size_t>(read));
                if (!connection.complete && connection.head.find("\r\n\r\n") != std::string::npos) {
                    connection.complete = true;
                    ++received_;
                    if (!holding) answer(connection);
                }
            }
            if (holding && (received_ >= expected_ || Clock::now() >= holdUntil)) {
                holding = false;
                for (auto& [fd, connection] : connections) {
                    if (connection.complete) answer(connection);
                }
            }
        }
    }

    int expected_;
    int port_ = 0;
    FileDescriptor listener_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> received_{0};
    std::thread thread_;
};

// `count` clients of the proxy at once, each asking the origin through it
// for one path; how many got the origin's answer within 90 seconds. At most
// 200 connect at a time, so none waits on a full accept queue.
int fetchAllAtOnce(int proxyPort, int originPort, int count) {
    struct Client {
        FileDescriptor fd;
        std::string request;
        std::string response;
        bool connected = false;
        bool done = false;
    };
    FileDescriptor poller(::epoll_create1(EPOLL_CLOEXEC));
    std::vector<Client> clients(static_cast<std::size_t>(count));
    int started = 0, connecting = 0, answered = 0, finished = 0;
    const auto start = [&](int index) {
        Client& client = clients[static_cast<std::size_t>(index)];
        client.fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(proxyPort));
        const std::string origin = "127.0.0.1:" + std::to_string(originPort);
        client.request = "GET http://" + origin + "/load/" + std::to_string(index) + " HTTP/1.1\r\nHost: " + origin +
                         "\r\n\r\n";
        ::connect(client.fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        epoll_event event{EPOLLOUT | EPOLLIN, {.u32 = static_cast<std::uint32_t>(index)}};
        ::epoll_ctl(poller.get(), EPOLL_CTL_ADD, client.fd.get(), &event);
        ++connecting;
    };
    const auto deadline = Clock::now() + 90s;
    epoll_event events[256];
    while (finished < count && Clock::now() < deadline) {
        while (started < count && connecting < 200) start(started++);
        const int ready = ::epoll_wait(poller.get(), events, 256, 50);
        for (int i = 0; i < ready; ++i) {
            Client& client = clients[events[i].data.u32];
            if (client.done) continue;
            if (!client.connected) {
                int error = 0;
                socklen_t length = sizeof error;
                ::getsockopt(client.fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
                --connecting;
                client.connected = true;
                if (error != 0 ||
                    ::send(client.fd.get(), client.request.data(), client.request.size(), MSG_NOSIGNAL) !=
                        static_cast<ssize_t>(client.request.size())) {
                    client.done = true;
                    ++finished;
                    continue;
                }
                epoll_event readable{EPOLLIN, {.u32 = events[i].data.u32}};
                ::epoll_ctl(poller.get(), EPOLL_CTL_MOD, client.fd.get(), &readable);
                continue;
            }
            char buffer[4096];
            const auto read = ::recv(client.fd.get(), buffer, sizeof buffer, 0);
            if (read > 0) client.response.append(buffer, static_cast<std::size_t>(read));
            const auto headEnd = client.response.find("\r\n\r\n");
            const bool whole = headEnd != std::string::npos && client.response.size() >= headEnd + 4 + 5;
            if (whole || read == 0 || (read < 0 && errno != EAGAIN)) {
                if (whole && client.response.starts_with("HTTP/1.1 200") && client.response.ends_with("hello")) {
                    ++answered;
                }
                client.done = true;
                ++finished;
                ::epoll_ctl(poller.get(), EPOLL_CTL_DEL, client.fd.get(), nullptr);
                client.fd.reset();
            }
        }
    }
    return answered;
}

TEST_F(CoreProcessTest, ThousandsOfRequestsAtOnceAreAllAnsweredFromTheUsualSoftLimit) {
    // Both ends of every exchange are in this process, and the core holds two
    // descriptors for each.
    if (hardFileLimit() < 3 * kRequests) GTEST_SKIP() << "needs an open-file hard limit of " << 3 * kRequests;
    setSoftFileLimit(1024);
    allowFullTools();
    storeLoopbackListener();
    std::unique_ptr<CoreProcess> core;
    try {
        core = std::make_unique<CoreProcess>(environment());  // started with the soft limit of a user service
    } catch (...) {
        setSoftFileLimit(hardFileLimit());
        throw;
    }
    setSoftFileLimit(hardFileLimit());
    ASSERT_TRUE(core->waitForError("Core started on " + socketPath_ + "\n")) << core->errorText();
    Agent agent(socketPath_);
    const std::string endpoint = agent.startProxy();
    const int proxyPort = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));

    HoldingOrigin origin(kRequests);
    std::atomic<int> answered{-1};
    std::thread clients([&] { answered = fetchAllAtOnce(proxyPort, origin.port(), kRequests); });
    while (answered < 0) core->readErrors(200ms);
    clients.join();
    EXPECT_EQ(origin.received(), kRequests);
    EXPECT_EQ(answered, kRequests);
    // Every exchange was captured, and nothing ran out of descriptors.
    const auto captured = [&] {
        const JSONValue status = agent.call("get_status");
        const JSONValue* capture = status["capture"];
        const JSONValue* count = capture ? (*capture)["transactions"] : nullptr;
        return count && count->intValue() ? *count->intValue() : 0;
    };
    for (int attempt = 0; attempt < 300 && captured() < kRequests; ++attempt) core->readErrors(100ms);
    EXPECT_EQ(captured(), kRequests);
    core->readErrors(100ms);
    EXPECT_EQ(core->errorText().find("Too many open files"), std::string::npos) << core->errorText();

    core->terminate();
    EXPECT_EQ(core->waitForExit(), 0);
}

}  // namespace
}  // namespace vyre
