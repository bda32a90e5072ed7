#include "VyreMCPProtocol/Socket/SocketLock.hpp"

#include <fcntl.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "Platform/Foundation/Files.hpp"

namespace vyre {

namespace {

// The whole file, for writing: one holder at a time.
struct flock wholeFileLock() {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return lock;
}

}  // namespace

std::string SocketLock::filePath(const std::string& socketPath, Kind kind) {
    return socketPath + (kind == Kind::core ? ".lock" : ".launch.lock");
}

std::optional<SocketLock> SocketLock::tryAcquire(const std::string& socketPath, Kind kind) {
    const auto folder = std::filesystem::path(socketPath).parent_path();
    if (!folder.empty()) createPrivateDirectories(folder);
    const std::string path = filePath(socketPath, kind);
    FileDescriptor file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
    auto lock = wholeFileLock();
    if (::fcntl(file.get(), F_OFD_SETLK, &lock) == 0) return SocketLock(std::move(file));
    if (errno == EAGAIN || errno == EACCES) return std::nullopt;
    throw std::system_error(errno, std::generic_category(), "cannot lock " + path);
}

bool SocketLock::isHeld(const std::string& socketPath, Kind kind) {
    FileDescriptor file(::open(filePath(socketPath, kind).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!file) return false;
    auto lock = wholeFileLock();
    return ::fcntl(file.get(), F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

}  // namespace vyre
