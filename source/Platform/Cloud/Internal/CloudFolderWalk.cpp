#include "Platform/Cloud/Internal/CloudFolderWalk.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <string>
#include <string_view>

namespace vyre::CloudFolderWalk {

namespace {

// Cleared once the kernel (or a sandbox's filter) turns openat2 down.
std::atomic<bool> kernelResolves{true};

// One name below `folder`, never through a link: ELOOP for one, as for the last name of a path.
int openName(int folder, const std::string& name, int flags) {
    const int fd = ::openat(folder, name.c_str(), flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || errno != ENOTDIR) return fd;
    // O_PATH opens a link itself, which O_DIRECTORY then refuses as no folder.
    struct stat status {};
    if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode)) {
        errno = ELOOP;
    } else {
        errno = ENOTDIR;
    }
    return -1;
}

FileDescriptor namePerName(int base, const std::string& relative, int flags) {
    FileDescriptor at(::openat(base, ".", flags | O_DIRECTORY | O_CLOEXEC));
    if (!at) return at;
    const std::filesystem::path names(relative);
    for (auto part = names.begin(); part != names.end(); ++part) {
        const bool last = std::next(part) == names.end();
        const int fd = openName(at.get(), part->string(), last ? flags : O_PATH);
        if (fd < 0) {
            const int error = errno;
            at.reset();
            errno = error;
            return at;
        }
        at.reset(fd);
    }
    return at;
}

}  // namespace

bool isPlainRelative(std::string_view relative) {
    if (relative.empty()) return true;
    if (relative.front() == '/' || relative.back() == '/') return false;
    for (std::size_t start = 0; start <= relative.size();) {
        const auto end = std::min(relative.find('/', start), relative.size());
        const auto name = relative.substr(start, end - start);
        // Repeated separators are one, as a path reads them.
        if (name == "." || name == "..") return false;
        start = end + 1;
    }
    return true;
}

FileDescriptor open(int base, const std::string& relative, int flags, Resolution resolution) {
    if (!isPlainRelative(relative)) {
        errno = EINVAL;
        return FileDescriptor();
    }
    if (resolution == Resolution::namePerName || relative.empty() || !kernelResolves.load(std::memory_order_relaxed)) {
        return namePerName(base, relative, flags);
    }
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_DIRECTORY | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0;; ++attempt) {
        const long fd = ::syscall(SYS_openat2, base, relative.c_str(), &how, sizeof how);
        if (fd >= 0) return FileDescriptor(static_cast<int>(fd));
        // EAGAIN: a rename raced the lookup.
        if (errno == EAGAIN && attempt < 3) continue;
        if (errno == ENOSYS || errno == EPERM) break;
        return FileDescriptor();
    }
    auto walked = namePerName(base, relative, flags);
    // A sandbox may refuse openat2 with EPERM where a walk goes through: it is no answer about the path.
    if (walked || errno != EPERM) kernelResolves.store(false, std::memory_order_relaxed);
    return walked;
}

}  // namespace vyre::CloudFolderWalk
