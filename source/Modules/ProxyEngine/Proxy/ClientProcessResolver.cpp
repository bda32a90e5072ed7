#include "ProxyEngine/Proxy/ClientProcessResolver.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <system_error>

#include "Platform/Channels/Core/Channel.hpp"
#include "Platform/Foundation/FileDescriptor.hpp"
#include "Platform/Foundation/Logger.hpp"

namespace vyre {

namespace {

// One line of /proc/net/tcp or tcp6, the fields the search needs.
struct SocketEntry {
    std::uint8_t remoteAddress[16] = {};
    bool isIPv4 = false;
    int localPort = -1;
    int remotePort = -1;
    std::uint64_t inode = 0;
};

std::optional<std::uint32_t> hexWord(std::string_view text) {
    std::uint32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// "0100007F:1F90": the address as the kernel prints it (32-bit words in the
// machine's order), then the port.
bool parseEndpoint(std::string_view text, std::uint8_t* address, bool& isIPv4, int& port) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    const auto hex = text.substr(0, colon);
    if (hex.size() != 8 && hex.size() != 32) return false;
    isIPv4 = hex.size() == 8;
    std::memset(address, 0, 16);
    for (std::size_t word = 0; word < hex.size() / 8; ++word) {
        const auto value = hexWord(hex.substr(word * 8, 8));
        if (!value) return false;
        std::memcpy(address + (isIPv4 ? 12 : word * 4), &*value, 4);
    }
    const auto portValue = hexWord(text.substr(colon + 1));
    if (!portValue) return false;
    port = int(*portValue);
    return true;
}

std::vector<SocketEntry> readSocketTable(const std::filesystem::path& path) {
    std::vector<SocketEntry> entries;
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);  // the column titles
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
        SocketEntry entry;
        std::uint8_t ignored[16];
        bool localIsIPv4 = false;
        if (!parseEndpoint(local, ignored, localIsIPv4, entry.localPort)) continue;
        if (!parseEndpoint(remote, entry.remoteAddress, entry.isIPv4, entry.remotePort)) continue;
        auto [end, error] = std::from_chars(inode.data(), inode.data() + inode.size(), entry.inode);
        if (error != std::errc() || entry.inode == 0) continue;
        entries.push_back(entry);
    }
    return entries;
}

// An address as the kernel keeps it: IPv4 (also for an IPv4-mapped IPv6
// address) or IPv6.
struct KernelAddress {
    int family = AF_UNSPEC;
    std::uint8_t bytes[16] = {};
};

std::vector<KernelAddress> kernelForms(const std::string& text) {
    std::vector<KernelAddress> forms;
    KernelAddress address;
    if (::inet_pton(AF_INET, text.c_str(), address.bytes) == 1) {
        address.family = AF_INET;
        forms.push_back(address);
        return forms;
    }
    const auto percent = text.find('%');
    if (::inet_pton(AF_INET6, text.substr(0, percent).c_str(), address.bytes) != 1) return forms;
    address.family = AF_INET6;
    static const std::uint8_t mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(address.bytes, mappedPrefix, 12) == 0) {
        // Most clients of a mapped address hold an IPv4 socket.
        KernelAddress v4;
        v4.family = AF_INET;
        std::memcpy(v4.bytes, address.bytes + 12, 4);
        forms.push_back(v4);
    }
    forms.push_back(address);
    return forms;
}

// The client's socket of one connection, asked of the kernel by its four
// ends (sock_diag): a hash lookup, whatever the machine's other sockets.
// Empty when the kernel knows no such socket; nothing when it cannot be
// asked here (the tables' text is read instead).
std::optional<std::vector<SocketEntry>> querySocket(const std::string& clientAddress, int clientPort,
                                                    const std::string& serverAddress, int serverPort) {
    const auto clients = kernelForms(clientAddress);
    const auto servers = kernelForms(serverAddress);
    if (clients.empty() || servers.empty()) return std::nullopt;
    FileDescriptor socket(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!socket) return std::nullopt;
    for (const auto& client : clients) {
        const auto server = std::find_if(servers.begin(), servers.end(),
                                         [&](const KernelAddress& a) { return a.family == client.family; });
        if (server == servers.end()) continue;
        struct {
            nlmsghdr header;
            inet_diag_req_v2 request;
        } message{};
        message.header.nlmsg_len = sizeof message;
        message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        message.header.nlmsg_flags = NLM_F_REQUEST;
        message.request.sdiag_family = std::uint8_t(client.family);
        message.request.sdiag_protocol = IPPROTO_TCP;
        message.request.idiag_states = ~0u;
        message.request.id.idiag_sport = htons(std::uint16_t(clientPort));
        message.request.id.idiag_dport = htons(std::uint16_t(serverPort));
        std::memcpy(message.request.id.idiag_src, client.bytes, client.family == AF_INET ? 4 : 16);
        std::memcpy(message.request.id.idiag_dst, server->bytes, client.family == AF_INET ? 4 : 16);
        message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
        message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(socket.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
            return std::nullopt;
        }
        alignas(nlmsghdr) char buffer[8192];
        const auto received = ::recv(socket.get(), buffer, sizeof buffer, 0);
        if (received <= 0) return std::nullopt;
        const auto* reply = reinterpret_cast<const nlmsghdr*>(buffer);
        // NLMSG_OK, without its signed/unsigned comparison.
        const auto length = static_cast<std::size_t>(received);
        if (length < sizeof(nlmsghdr) || reply->nlmsg_len < sizeof(nlmsghdr) || reply->nlmsg_len > length) {
            return std::nullopt;
        }
        if (reply->nlmsg_type == NLMSG_ERROR) {
            const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(reply));
            if (error->error == -ENOENT) continue;  // not in this family
            return std::nullopt;
        }
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(reply));
        SocketEntry entry;
        entry.isIPv4 = found->idiag_family == AF_INET;
        std::memcpy(entry.remoteAddress + (entry.isIPv4 ? 12 : 0), found->id.idiag_dst, entry.isIPv4 ? 4 : 16);
        entry.localPort = ntohs(found->id.idiag_sport);
        entry.remotePort = ntohs(found->id.idiag_dport);
        entry.inode = found->idiag_inode;
        if (entry.inode == 0) return std::vector<SocketEntry>{};
        return std::vector<SocketEntry>{entry};
    }
    return std::vector<SocketEntry>{};
}

bool isLoopback(const SocketEntry& entry) {
    const auto* a = entry.remoteAddress;
    if (entry.isIPv4) return a[12] == 127;
    static const std::uint8_t mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(a, mappedPrefix, 12) == 0) return a[12] == 127;
    for (int i = 0; i < 15; ++i) {
        if (a[i] != 0) return false;
    }
    return a[15] == 1;
}

std::string addressText(const SocketEntry& entry) {
    char text[INET6_ADDRSTRLEN] = {};
    if (entry.isIPv4) {
        ::inet_ntop(AF_INET, entry.remoteAddress + 12, text, sizeof text);
    } else {
        ::inet_ntop(AF_INET6, entry.remoteAddress, text, sizeof text);
    }
    return TrafficClientID::normalizedAddress(text);
}

// Whether the client socket's far end is the proxy's own address.
bool foreignAddressMatches(const SocketEntry& entry, const std::string& localAddress) {
    if (localAddress.empty() || TrafficClientID::isLoopbackAddress(localAddress)) return isLoopback(entry);
    if (localAddress.starts_with("fe80:")) {
        return !entry.isIPv4 && entry.remoteAddress[0] == 0xFE && (entry.remoteAddress[1] & 0xC0) == 0x80;
    }
    return addressText(entry) == localAddress;
}

std::optional<std::string> readLink(const std::filesystem::path& path) {
    std::error_code error;
    auto target = std::filesystem::read_symlink(path, error);
    if (error) return std::nullopt;
    return target.string();
}

}  // namespace

const std::shared_ptr<ClientProcessResolver>& ClientProcessResolver::shared() {
    static const auto resolver = std::make_shared<ClientProcessResolver>();
    return resolver;
}

ClientProcessResolver::ClientProcessResolver(std::filesystem::path procRoot, Now now)
    : procRoot_(std::move(procRoot)), now_(std::move(now)) {}

std::optional<std::string> ClientProcessResolver::clientAddress(const Channel& channel) {
    const auto remote = channel.remoteAddress();
    const auto local = channel.localAddress();
    return TrafficClientID::normalizedClientAddress(remote ? std::optional(remote->ipAddress()) : std::nullopt,
                                                    local ? std::optional(local->ipAddress()) : std::nullopt);
}

Future<ClientProcessResolver::Lookup> ClientProcessResolver::lookup(const Channel& channel, EventLoop& loop) {
    auto promise = loop.makePromise<Lookup>();
    const auto remote = channel.remoteAddress();
    const auto local = channel.localAddress();
    if (!remote || !local ||
        !TrafficClientID::isThisMac(std::optional(remote->ipAddress()), std::optional(local->ipAddress()))) {
        promise.succeed(Lookup::notFound());
        return promise.future();
    }
    try {
        worker_.submit([self = shared_from_this(), promise, clientPort = int(remote->port()),
                        localPort = int(local->port()), localAddress = local->ipAddress(),
                        clientAddress = remote->ipAddress()] {
            promise.succeed(self->lookup(clientPort, localPort, localAddress, clientAddress));
        });
    } catch (const std::system_error& error) {
        // The exchange goes on without knowing its application.
        proxyServerLogger().warning(std::string("No thread to look up a client's application: ") + error.what());
        promise.succeed(Lookup::notFound());
    }
    return promise.future();
}

ClientProcessResolver::Lookup ClientProcessResolver::lookup(int clientPort, int localPort,
                                                            const std::optional<std::string>& localAddress,
                                                            const std::optional<std::string>& clientAddress) {
    Search search;
    {
        std::lock_guard lock(mutex_);
        search = searchProcess(clientPort, localPort, localAddress, clientAddress);
    }
    if (!search.pid) return search.deferred ? Lookup::deferred() : Lookup::notFound();
    const auto path = executablePath(*search.pid);
    if (!path) return Lookup::notFound();
    {
        std::lock_guard lock(mutex_);
        if (auto found = apps_.find(*path); found != apps_.end()) return Lookup::found(found->second);
    }
    // No application bundles here: a program is named after its file.
    auto app = TrafficClientApp::fromExecutablePath(*path, nullptr);
    std::lock_guard lock(mutex_);
    if (apps_.size() >= applicationCacheLimit) apps_.clear();
    apps_.insert_or_assign(*path, app);
    return Lookup::found(std::move(app));
}

std::optional<TrafficClientApp> ClientProcessResolver::clientApp(int clientPort, int localPort,
                                                                 const std::optional<std::string>& localAddress) {
    return lookup(clientPort, localPort, localAddress).app;
}

std::optional<pid_t> ClientProcessResolver::processID(int clientPort, int localPort,
                                                      const std::optional<std::string>& localAddress) {
    std::lock_guard lock(mutex_);
    return searchProcess(clientPort, localPort, localAddress).pid;
}

ClientProcessResolver::Search ClientProcessResolver::searchProcess(int clientPort, int localPort,
                                                                   const std::optional<std::string>& localAddress,
                                                                   const std::optional<std::string>& clientAddress) {
    if (clientPort < 0 || clientPort > 65535 || localPort < 0 || localPort > 65535) return {};
    const std::string local = localAddress ? TrafficClientID::normalizedAddress(*localAddress) : std::string();
    const auto inodes = socketInodes(clientPort, localPort, local, localAddress, clientAddress);
    if (inodes.empty()) return {};  // no such socket here: nothing to search for
    for (const pid_t pid : recentPIDs_) {
        if (ownsSocket(pid, inodes)) {
            remember(pid);
            return {pid};
        }
    }
    if (lastMiss_ && now_() - *lastMiss_ < missBackOff) return {std::nullopt, true};
    for (const pid_t pid : allProcesses()) {
        if (std::find(recentPIDs_.begin(), recentPIDs_.end(), pid) != recentPIDs_.end()) continue;
        if (ownsSocket(pid, inodes)) {
            remember(pid);
            return {pid};
        }
    }
    lastMiss_ = now_();
    return {};
}

std::vector<std::uint64_t> ClientProcessResolver::socketInodes(int clientPort, int localPort,
                                                              const std::string& localAddress,
                                                              const std::optional<std::string>& serverAddress,
                                                              const std::optional<std::string>& clientAddress) const {
    std::vector<std::uint64_t> inodes;
    auto consider = [&](const SocketEntry& entry) {
        if (entry.localPort == clientPort && entry.remotePort == localPort && foreignAddressMatches(entry, localAddress)) {
            inodes.push_back(entry.inode);
        }
    };
    // With both addresses, the kernel answers for the real process file
    // system at once; the tables' text (slow with many sockets) otherwise.
    if (procRoot_ == "/proc" && clientAddress && serverAddress) {
        if (const auto entries = querySocket(*clientAddress, clientPort, *serverAddress, localPort)) {
            for (const auto& entry : *entries) consider(entry);
            return inodes;
        }
    }
    for (const char* table : {"net/tcp", "net/tcp6"}) {
        for (const auto& entry : readSocketTable(procRoot_ / table)) consider(entry);
    }
    return inodes;
}

bool ClientProcessResolver::ownsSocket(pid_t pid, const std::vector<std::uint64_t>& inodes) const {
    std::error_code error;
    std::filesystem::directory_iterator descriptors(procRoot_ / std::to_string(pid) / "fd", error);
    if (error) return false;
    for (const auto& descriptor : descriptors) {
        const auto target = readLink(descriptor.path());
        if (!target || !target->starts_with("socket:[")) continue;
        std::uint64_t inode = 0;
        const char* begin = target->data() + 8;
        auto [end, parseError] = std::from_chars(begin, target->data() + target->size(), inode);
        if (parseError != std::errc() || *end != ']') continue;
        if (std::find(inodes.begin(), inodes.end(), inode) != inodes.end()) return true;
    }
    return false;
}

std::vector<pid_t> ClientProcessResolver::allProcesses() const {
    std::vector<pid_t> pids;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(procRoot_, error)) {
        const auto name = entry.path().filename().string();
        pid_t pid = 0;
        auto [end, parseError] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (parseError == std::errc() && end == name.data() + name.size() && pid > 0) pids.push_back(pid);
    }
    // Newest first: a client that just started (a command-line tool) is found
    // before the long-running processes are searched.
    std::sort(pids.begin(), pids.end(), std::greater<>());
    return pids;
}

std::optional<std::string> ClientProcessResolver::executablePath(pid_t pid) const {
    auto path = readLink(procRoot_ / std::to_string(pid) / "exe");
    if (!path || path->empty()) return std::nullopt;
    static constexpr std::string_view deleted = " (deleted)";
    if (path->ends_with(deleted)) path->resize(path->size() - deleted.size());
    return path;
}

void ClientProcessResolver::remember(pid_t pid) {
    recentPIDs_.erase(std::remove(recentPIDs_.begin(), recentPIDs_.end(), pid), recentPIDs_.end());
    recentPIDs_.insert(recentPIDs_.begin(), pid);
    if (recentPIDs_.size() > recentProcessLimit) recentPIDs_.pop_back();
}

}  // namespace vyre
