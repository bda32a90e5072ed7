// A peer of the core socket in a process of its own, for the tests that need
// another program (the app check) or another user (the user check):
//
//     ServerPeer <socket> <role> [client name]
//
// It says hello as `role` (app, mcp, cli or store), claiming pid 1, and
// prints what the core answered: "welcome", "reject: <reason>" or "closed".
// Exit status 0 welcome, 1 reject, 2 closed without an answer, 3 an error.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "VyreMCPProtocol/Socket/UnixSocket.hpp"
#include "VyreMCPProtocol/Wire/MCPWire.hpp"
#include "VyreMCPProtocol/Wire/WireFraming.hpp"

using namespace vyre;

namespace {

std::optional<MCPWire::Role> role(const std::string& text) {
    for (auto each : {MCPWire::Role::app, MCPWire::Role::mcp, MCPWire::Role::cli, MCPWire::Role::store}) {
        if (MCPWire::roleText(each) == text) return each;
    }
    return std::nullopt;
}

// The first frame from the core, read without threads; nothing at end of input.
std::optional<WireFrame> firstFrame(int fd) {
    std::string buffer;
    char block[4096];
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 20000) <= 0) return std::nullopt;
        const ssize_t count = ::read(fd, block, sizeof block);
        if (count <= 0) return std::nullopt;
        buffer.append(block, static_cast<std::size_t>(count));
        auto frames = WireFraming::decode(buffer);
        if (!frames.empty()) return frames.front();
    }
}

int run(int argc, char** argv) {
    if (argc < 3 || !role(argv[2])) {
        std::fprintf(stderr, "usage: ServerPeer <socket> app|mcp|cli|store [client name]\n");
        return 3;
    }
    const int fd = UnixSocket::connect(argv[1]);
    std::optional<ClientIdentity> client;
    if (argc > 3) client = ClientIdentity{argv[3], "1.0"};
    const std::string hello =
        WireFraming::encode(MCPWire::Message(MCPWire::Hello{MCPWire::version, *role(argv[2]), "1.0", client, 1}).frame());
    // A core that refuses the connection may have closed it already.
    const bool sent = ::write(fd, hello.data(), hello.size()) == static_cast<ssize_t>(hello.size());
    const auto frame = sent ? firstFrame(fd) : std::nullopt;
    const auto message = frame ? MCPWire::Message::fromFrame(*frame) : std::nullopt;
    if (!message) {
        std::puts("closed");
        return 2;
    }
    if (message->as<MCPWire::Welcome>()) {
        std::puts("welcome");
        return 0;
    }
    if (const auto* reject = message->as<MCPWire::Reject>()) {
        std::printf("reject: %s\n", reject->reason.c_str());
        return 1;
    }
    return 3;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "ServerPeer: %s\n", error.what());
        return 3;
    }
}
