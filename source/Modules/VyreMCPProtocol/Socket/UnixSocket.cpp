#include "VyreMCPProtocol/Socket/UnixSocket.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Platform/Foundation/FileDescriptor.hpp"

namespace vyre::UnixSocket {

namespace {

constexpr int kBacklog = 16;

struct Address {
    sockaddr_un storage{};
    socklen_t length = 0;
};

// Linux allows 107 path bytes; the limit of 103 keeps paths portable to the
// peers that share the socket's rules.
Address makeAddress(std::string_view path, std::size_t limit = kMaxPathBytes) {
    if (path.size() > limit) {
        throw Failure("socket path (" + std::to_string(path.size()) + " bytes)", ENAMETOOLONG);
    }
    Address address;
    address.storage.sun_family = AF_UNIX;
    std::memcpy(address.storage.sun_path, path.data(), path.size());
    address.storage.sun_path[path.size()] = '\0';
    address.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return address;
}

FileDescriptor makeSocket() {
    FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) throw Failure("socket", errno);
    return fd;
}

// Removes a socket that an earlier run left behind: one that nobody answers
// on. A socket that answers is another server's, and anything that is not a
// socket (a file, a folder, a link) stays too; binding there fails.
void removeStaleSocket(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return;
    if (!S_ISSOCK(info.st_mode)) throw Failure("bind", EADDRINUSE);
    const auto address = makeAddress(path);
    const auto probe = makeSocket();
    if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0) {
        throw Failure("bind", EADDRINUSE);
    }
    if (errno == ENOENT) return;  // gone meanwhile
    // Anything but a refusal (a full backlog, a socket we may not use) may be alive.
    if (errno != ECONNREFUSED) throw Failure("bind", EADDRINUSE);
    ::unlink(path.c_str());
}

// A private folder (0700) beside the socket path, removed with what it holds.
class StagingFolder {
public:
    explicit StagingFolder(const std::string& path) {
        auto slash = path.rfind('/');
        std::string parent = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
        folder_ = parent + (parent.ends_with('/') ? "" : "/") + ".vsXXXXXX";
        if (!::mkdtemp(folder_.data())) throw Failure("bind", errno);
        fd_.reset(::open(folder_.c_str(), O_DIRECTORY | O_CLOEXEC));
        if (!fd_) {
            int saved = errno;
            ::rmdir(folder_.c_str());
            throw Failure("bind", saved);
        }
        socket_ = folder_ + "/s";
        // A path near the limit leaves no room for the staging folder's name;
        // the folder's descriptor reaches it by a short path instead.
        if (socket_.size() >= sizeof(sockaddr_un::sun_path)) {
            bindPath_ = "/proc/self/fd/" + std::to_string(fd_.get()) + "/s";
        } else {
            bindPath_ = socket_;
        }
    }
    ~StagingFolder() {
        ::unlinkat(fd_.get(), "s", 0);
        ::rmdir(folder_.c_str());
    }
    const std::string& bindPath() const { return bindPath_; }
    const std::string& socketPath() const { return socket_; }
    // Moves the socket to `path`, never replacing what stands there.
    bool moveSocket(const std::string& path) const {
        return ::renameat2(fd_.get(), "s", AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0;
    }

private:
    std::string folder_;
    std::string socket_;
    std::string bindPath_;
    FileDescriptor fd_;
};

}  // namespace

Failure::Failure(std::string operation, int code)
    : std::runtime_error(operation + " failed: " + std::strerror(code)), operation_(std::move(operation)), code_(code),
      description_(what()) {}

int listen(const std::string& path) {
    makeAddress(path);  // a path that is too long fails before anything is touched
    removeStaleSocket(path);
    auto fd = makeSocket();

    // Bound in a folder only we can enter, made 0600 there, then moved into
    // place: at no moment can another user connect.
    StagingFolder staging(path);
    auto staged = makeAddress(staging.bindPath(), sizeof(sockaddr_un::sun_path) - 1);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&staged.storage), staged.length) != 0) {
        throw Failure("bind", errno);
    }
    if (::fchmodat(AT_FDCWD, staging.socketPath().c_str(), 0600, 0) != 0) throw Failure("chmod", errno);
    if (!staging.moveSocket(path)) throw Failure("bind", errno == EEXIST ? EADDRINUSE : errno);

    if (::listen(fd.get(), kBacklog) != 0) throw Failure("listen", errno);
    int flags = ::fcntl(fd.get(), F_GETFL);
    ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
    return fd.release();
}

int connect(const std::string& path) {
    auto address = makeAddress(path);
    auto fd = makeSocket();
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
        throw Failure("connect", errno);
    }
    return fd.release();
}

std::optional<int> accept(int listeningFD) {
    int fd;
    do {
        fd = ::accept4(listeningFD, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::nullopt;
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

}  // namespace vyre::UnixSocket
