#pragma once

// Which local application is behind a client connection, found from the two
// ends of the TCP connection: /proc/net/tcp and tcp6 give the client
// socket's inode, /proc/<pid>/fd the process that holds it, /proc/<pid>/exe
// that process's executable. Also the client address recorded for a
// connection.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Platform/Channels/Core/BlockingTaskPool.hpp"
#include "Platform/Channels/Core/Future.hpp"
#include "ProxyEngine/Filter/TrafficClientIdentification.hpp"

namespace vyre {

class Channel;

// Safe to call from any thread. The searches read /proc, so they run on the
// resolver's own worker thread, never on an event loop: event-loop code uses
// the asynchronous entry. Made with make_shared (the worker holds it).
class ClientProcessResolver : public std::enable_shared_from_this<ClientProcessResolver> {
public:
    // found: the application; notFound: none (a remote client, no such
    // socket, nobody we may look at holds it); deferred: a search found
    // nothing a moment ago, ask again at a later request.
    struct Lookup {
        enum class Kind { found, notFound, deferred };
        Kind kind = Kind::notFound;
        std::optional<TrafficClientApp> app;

        static Lookup found(TrafficClientApp app) { return {Kind::found, std::move(app)}; }
        static Lookup notFound() { return {Kind::notFound, std::nullopt}; }
        static Lookup deferred() { return {Kind::deferred, std::nullopt}; }
        friend bool operator==(const Lookup&, const Lookup&) = default;
    };

    static constexpr std::size_t recentProcessLimit = 24;
    static constexpr std::size_t applicationCacheLimit = 256;
    static constexpr auto missBackOff = std::chrono::milliseconds(50);

    using Now = std::function<std::chrono::steady_clock::time_point()>;

    // The process-wide resolver, made on first use.
    static const std::shared_ptr<ClientProcessResolver>& shared();
    // `procRoot`: where the process file system is mounted, `now`: the
    // clock the back-off is timed by (tests).
    explicit ClientProcessResolver(std::filesystem::path procRoot = "/proc", Now now = std::chrono::steady_clock::now);
    ClientProcessResolver(const ClientProcessResolver&) = delete;
    ClientProcessResolver& operator=(const ClientProcessResolver&) = delete;

    // For event-loop code: notFound at once for a client that is not on this
    // machine or a channel without addresses; otherwise the search runs on
    // the worker and the answer comes on `loop`.
    Future<Lookup> lookup(const Channel& channel, EventLoop& loop);

    // Blocking searches (they read /proc): never on an event loop.
    // `localAddress`: the proxy's own address on the connection;
    // `clientAddress`: the client's, when known (the kernel is then asked
    // for the one socket instead of reading every socket's line).
    Lookup lookup(int clientPort, int localPort, const std::optional<std::string>& localAddress,
                  const std::optional<std::string>& clientAddress = std::nullopt);
    std::optional<TrafficClientApp> clientApp(int clientPort, int localPort, const std::optional<std::string>& localAddress);
    std::optional<pid_t> processID(int clientPort, int localPort, const std::optional<std::string>& localAddress);

    // The client address to record: the remote address, or "127.0.0.1" for a
    // client on this machine that came through one of its own non-loopback
    // addresses. Any thread.
    static std::optional<std::string> clientAddress(const Channel& channel);

private:
    struct Search {
        std::optional<pid_t> pid;
        bool deferred = false;
    };
    Search searchProcess(int clientPort, int localPort, const std::optional<std::string>& localAddress,
                         const std::optional<std::string>& clientAddress = std::nullopt);
    std::vector<std::uint64_t> socketInodes(int clientPort, int localPort, const std::string& localAddress,
                                            const std::optional<std::string>& serverAddress,
                                            const std::optional<std::string>& clientAddress) const;
    bool ownsSocket(pid_t pid, const std::vector<std::uint64_t>& inodes) const;
    std::vector<pid_t> allProcesses() const;
    std::optional<std::string> executablePath(pid_t pid) const;
    void remember(pid_t pid);

    std::filesystem::path procRoot_;
    Now now_;
    std::mutex mutex_;
    std::vector<pid_t> recentPIDs_;  // most recent first
    std::optional<std::chrono::steady_clock::time_point> lastMiss_;
    std::unordered_map<std::string, TrafficClientApp> apps_;  // by executable path
    BlockingTaskPool worker_{1};
};

}  // namespace vyre
