#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "Platform/Channels/Core/EmbeddedChannel.hpp"
#include "Platform/Foundation/FileDescriptor.hpp"
#include "ProxyEngine/Proxy/ClientProcessResolver.hpp"

using namespace vyre;

namespace {

// A process file system of the test's making: socket tables, processes with
// their descriptors and executables.
class FakeProc {
public:
    FakeProc() {
        char pattern[] = "/tmp/vyre-proc-XXXXXX";
        root_ = ::mkdtemp(pattern);
        std::filesystem::create_directories(root_ / "net");
        std::ofstream(root_ / "net/tcp6") << "  sl  local_address remote_address st\n";
    }
    ~FakeProc() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    const std::filesystem::path& root() const { return root_; }

    // A client socket from 127.0.0.1:clientPort to 127.0.0.1:proxyPort.
    void addSocket(int clientPort, int proxyPort, unsigned long inode) {
        char line[200];
        std::snprintf(line, sizeof line,
                      "   0: 0100007F:%04X 0100007F:%04X 01 00000000:00000000 00:00000000 00000000  1000        0 %lu 1\n",
                      clientPort, proxyPort, inode);
        tcp_ += line;
        std::ofstream(root_ / "net/tcp") << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when "
                                            "retrnsmt   uid  timeout inode\n"
                                         << tcp_;
    }
    void addProcess(int pid, const std::string& executable, std::vector<unsigned long> inodes) {
        const auto folder = root_ / std::to_string(pid);
        std::filesystem::create_directories(folder / "fd");
        std::filesystem::create_symlink(executable, folder / "exe");
        int fd = 3;
        for (auto inode : inodes) {
            std::filesystem::create_symlink("socket:[" + std::to_string(inode) + "]", folder / "fd" / std::to_string(fd++));
        }
    }

private:
    std::filesystem::path root_;
    std::string tcp_;
};

using Lookup = ClientProcessResolver::Lookup;

}  // namespace

TEST(ClientProcessResolverTest, TheOwnerOfTheClientSocketNamesTheApplication) {
    FakeProc proc;
    proc.addSocket(50000, 9090, 555);
    proc.addSocket(50001, 9090, 777);  // nobody holds this one
    proc.addProcess(100, "/usr/sbin/daemon", {1, 2});
    proc.addProcess(300, "/usr/bin/tool", {4, 555});
    auto now = std::chrono::steady_clock::now();
    auto resolver = std::make_shared<ClientProcessResolver>(proc.root(), [&now] { return now; });
    const auto tool = TrafficClientApp("tool", std::nullopt, "/usr/bin/tool");

    EXPECT_EQ(resolver->lookup(50000, 9090, "127.0.0.1"), Lookup::found(tool));
    EXPECT_EQ(resolver->processID(50000, 9090, "::ffff:127.0.0.1"), 300);
    EXPECT_EQ(resolver->lookup(50000, 9091, "127.0.0.1"), Lookup::notFound());  // another proxy port
    // A search that finds nothing holds the next full search back a moment.
    EXPECT_EQ(resolver->lookup(50001, 9090, "127.0.0.1"), Lookup::notFound());
    EXPECT_EQ(resolver->lookup(50001, 9090, "127.0.0.1"), Lookup::deferred());
    // A known process is still asked at once.
    EXPECT_EQ(resolver->lookup(50000, 9090, "127.0.0.1"), Lookup::found(tool));
    now += ClientProcessResolver::missBackOff - std::chrono::milliseconds(1);
    EXPECT_EQ(resolver->lookup(50001, 9090, "127.0.0.1"), Lookup::deferred()) << "still within the back-off";
    now += std::chrono::milliseconds(1);
    EXPECT_EQ(resolver->lookup(50001, 9090, "127.0.0.1"), Lookup::notFound());
    // Ports out of range are no search at all.
    EXPECT_EQ(resolver->lookup(70000, 9090, "127.0.0.1"), Lookup::notFound());
}

TEST(ClientProcessResolverTest, AConnectionOfThisProcessIsFoundInTheRealProcessTable) {
    FileDescriptor listener(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
    const int proxyPort = ntohs(address.sin_port);
    FileDescriptor client(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    sockaddr_in local{};
    length = sizeof local;
    ::getsockname(client.get(), reinterpret_cast<sockaddr*>(&local), &length);

    ClientProcessResolver resolver;
    const auto found = resolver.lookup(ntohs(local.sin_port), proxyPort, "127.0.0.1");
    ASSERT_EQ(found.kind, Lookup::Kind::found);
    EXPECT_EQ(found.app->path, std::filesystem::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(resolver.processID(ntohs(local.sin_port), proxyPort, "127.0.0.1"), ::getpid());
    // With the client's address the kernel is asked for that one socket, also
    // when the proxy sees the address in its IPv6 form.
    struct Case {
        std::string clientAddress;
        int clientPort;
        Lookup::Kind expected;
    };
    const std::vector<Case> cases = {{"127.0.0.1", ntohs(local.sin_port), Lookup::Kind::found},
                                     {"::ffff:127.0.0.1", ntohs(local.sin_port), Lookup::Kind::found},
                                     {"127.0.0.2", ntohs(local.sin_port), Lookup::Kind::notFound},
                                     {"127.0.0.1", ntohs(local.sin_port) == 65535 ? 1 : ntohs(local.sin_port) + 1,
                                      Lookup::Kind::notFound}};
    for (const auto& [clientAddress, clientPort, expected] : cases) {
        SCOPED_TRACE(clientAddress + ":" + std::to_string(clientPort));
        ClientProcessResolver fresh;
        const auto answer = fresh.lookup(clientPort, proxyPort, "127.0.0.1", clientAddress);
        EXPECT_EQ(answer.kind, expected);
        if (answer.app) {
            EXPECT_EQ(answer.app->path, found.app->path);
        }
    }
}

TEST(ClientProcessResolverTest, ClientsOnOtherMachinesAreNotSearched) {
    struct Case {
        std::string remote;
        std::string local;
        std::optional<std::string> recorded;
    };
    const std::vector<Case> cases = {
        {"192.0.2.7", "192.0.2.1", "192.0.2.7"},
        {"10.1.2.3", "10.1.2.3", "127.0.0.1"},  // this machine through its own address
        {"::1", "::1", "::1"},
    };
    auto resolver = std::make_shared<ClientProcessResolver>("/nonexistent");
    for (const auto& [remote, local, recorded] : cases) {
        SCOPED_TRACE(remote);
        auto channel = EmbeddedChannel::make();
        channel->setAddressesForTesting(SocketAddress::fromIP(local, 9090), SocketAddress::fromIP(remote, 50000));
        EXPECT_EQ(ClientProcessResolver::clientAddress(*channel), recorded);
        auto lookup = resolver->lookup(*channel, channel->eventLoop());
        channel->eventLoop().runUntil([&] { return lookup.isCompleted(); });
        // Nothing can be found in an empty process table either way; a
        // remote client is answered at once, without the worker.
        EXPECT_EQ(lookup.result()->value(), Lookup::notFound());
        channel->finish();
    }
}
