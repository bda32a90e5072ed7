// The other process of the two-process tests. Its exit status tells the test
// what happened: 0 when everything went as expected, otherwise the number of
// the step that failed.
//
//     TestPeer client <socket>           an agent: hello, two calls, a large frame
//     TestPeer oversize <socket>         sends a length above the limit, waits for the close
//     TestPeer set-preference <key> <json>   writes the shared preference and announces it
//     TestPeer hold-core-lock <socket>   takes the socket's core lock, starts `sleep 600` as a
//                                        child, prints "held <child pid>" and waits to be killed

#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "Platform/Foundation/Async.hpp"
#include "Platform/Foundation/MainExecutor.hpp"
#include "Platform/Notifications/NotificationBus.hpp"
#include "VyreMCPProtocol/Channel/MessageChannel.hpp"
#include "VyreMCPProtocol/Preferences/VyrePreferences.hpp"
#include "VyreMCPProtocol/Socket/SocketLock.hpp"
#include "VyreMCPProtocol/Socket/UnixSocket.hpp"
#include "VyreMCPProtocol/Wire/MCPWire.hpp"

extern char** environ;

using namespace vyre;
using namespace std::chrono_literals;

namespace {

using WireChannel = MessageChannel<WireFraming>;

std::optional<WireFrame> next(WireChannel& channel) {
    std::optional<WireFrame> frame;
    bool done = false;
    spawnOnMain([&]() -> Task<void> {
        frame = co_await channel.messages().next();
        done = true;
    });
    if (!MainExecutor::shared().runUntil([&] { return done; }, 20s)) return std::nullopt;
    return frame;
}

template <class T>
std::optional<T> nextMessage(WireChannel& channel) {
    auto frame = next(channel);
    if (!frame) return std::nullopt;
    auto message = MCPWire::Message::fromFrame(*frame);
    if (!message || !message->as<T>()) return std::nullopt;
    return *message->as<T>();
}

// A 1 MiB payload holding every byte value.
std::string blob() {
    std::string bytes(1 << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 256);
    return bytes;
}

int client(const std::string& path) {
    WireChannel channel(UnixSocket::connect(path));
    channel.send(MCPWire::Message(MCPWire::Hello{MCPWire::version, MCPWire::Role::cli, "9.9", cliClientIdentity("9.9"),
                                                 static_cast<std::int32_t>(::getpid())})
                     .frame());
    auto welcome = nextMessage<MCPWire::Welcome>(channel);
    if (!welcome || welcome->appVersion != "core 1.0" || welcome->access != ToolAccess{true, false}) return 1;

    channel.send(MCPWire::Message(MCPWire::Call{1, "slow", JSONObject{{"n", 1}}}).frame());
    channel.send(MCPWire::Message(MCPWire::Call{2, "fast", JSONObject{{"n", 2}}}).frame());
    // The core answers the second call first; the ids tie them together.
    auto second = nextMessage<MCPWire::Result>(channel);
    auto first = nextMessage<MCPWire::Result>(channel);
    if (!second || second->id != 2 || second->result.texts != std::vector<std::string>{"fast done"}) return 2;
    if (!first || first->id != 1 || !first->result.requiresApp || !first->result.isError) return 3;

    channel.send(WireFrame{R"({"type":"blob"})", blob()});
    auto access = nextMessage<MCPWire::Access>(channel);
    if (!access || access->access != ToolAccess{false, true}) return 4;
    channel.close();
    return 0;
}

int oversize(const std::string& path) {
    int fd = UnixSocket::connect(path);
    const unsigned char length[] = {0x20, 0x00, 0x00, 0x01, 0, 0, 0, 0};
    if (::write(fd, length, sizeof length) != sizeof length) return 1;
    // The core must drop the connection; nothing else ends this read.
    char byte;
    return ::read(fd, &byte, 1) == 0 ? 0 : 2;
}

int setPreference(const std::string& key, const std::string& json) {
    VyrePreferences::domain().setValue(key, JSONValue::parse(json));
    NotificationBus::post(VyrePreferences::settingsChangedNotification());
    return 0;
}

// Whether `child` came to hold no descriptor of `file`, within five seconds.
bool closedItsDescriptors(pid_t child, const std::string& file) {
    struct stat lock {};
    if (::stat(file.c_str(), &lock) != 0) return false;
    const std::string folder = "/proc/" + std::to_string(child) + "/fd";
    for (int tries = 0; tries < 5000; ++tries) {
        bool holds = false;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
            struct stat open {};
            if (::stat(entry.path().c_str(), &open) == 0 && open.st_dev == lock.st_dev && open.st_ino == lock.st_ino)
                holds = true;
        }
        if (!error && !holds) return true;
        ::usleep(1000);
    }
    return false;
}

int holdCoreLock(const std::string& path) {
    auto lock = SocketLock::tryAcquire(path, SocketLock::Kind::core);
    if (!lock) return 1;
    // A child started the plainest way, inheriting what it may.
    char sleep[] = "/bin/sleep", seconds[] = "600";
    char* argv[] = {sleep, seconds, nullptr};
    pid_t child = 0;
    if (::posix_spawn(&child, sleep, nullptr, nullptr, argv, environ) != 0) return 2;
    // posix_spawn returns once the child's exec has begun, before the kernel
    // closed its close-on-exec descriptors: until then the child still shares
    // the lock's open file, and a crash of this holder would not end the lock.
    if (!closedItsDescriptors(child, SocketLock::filePath(path, SocketLock::Kind::core))) return 3;
    std::printf("held %d\n", static_cast<int>(child));
    std::fflush(stdout);
    for (;;) ::pause();
}

int run(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    try {
        if (mode == "client" && argc == 3) return client(argv[2]);
        if (mode == "oversize" && argc == 3) return oversize(argv[2]);
        if (mode == "set-preference" && argc == 4) return setPreference(argv[2], argv[3]);
        if (mode == "hold-core-lock" && argc == 3) return holdCoreLock(argv[2]);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "TestPeer: %s\n", error.what());
        return 100;
    }
    std::fprintf(stderr,
                 "usage: TestPeer client|oversize|hold-core-lock <socket> | set-preference <key> <json>\n");
    return 64;
}

}  // namespace

int main(int argc, char** argv) {
    MainExecutor::shared().adoptCurrentThread();
    int status = run(argc, argv);
    // Channel threads may still be finishing; the executor they post to must
    // not be destroyed under them by exit's static destructors.
    std::fflush(nullptr);
    ::_exit(status);
}
