#include "Platform/Cloud/CloudFileSystem.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "Platform/Cloud/Internal/CloudCrypto.hpp"
#include "Platform/Foundation/FileDescriptor.hpp"

namespace vyre {

namespace {

[[noreturn]] void fail(const std::string& what, int error = errno) {
    throw std::system_error(error, std::generic_category(), what);
}

void syncFolder(const std::filesystem::path& folder) {
    FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Some file systems refuse to sync a folder (EINVAL); the rename is all they offer.
    if (fd && ::fsync(fd.get()) != 0 && errno != EINVAL && errno != EROFS) fail("cannot sync " + folder.string());
}

// Moves `from` to `to` unless `to` exists: atomically where the file system
// can, else through a hard link, else (file systems with neither) by looking first.
void renameWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
    if (errno == EEXIST) fail(to.string() + " exists");
    if (errno != EINVAL && errno != ENOSYS) fail("cannot rename to " + to.string());
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return;
    }
    if (errno == EEXIST) fail(to.string() + " exists");
    struct stat status {};
    if (::lstat(to.c_str(), &status) == 0) fail(to.string() + " exists", EEXIST);
    if (::rename(from.c_str(), to.c_str()) != 0) fail("cannot rename to " + to.string());
}

class PosixFileSystem final : public CloudFileSystem {};

CloudEntryKind kindOf(mode_t mode) {
    if (S_ISREG(mode)) return CloudEntryKind::file;
    if (S_ISDIR(mode)) return CloudEntryKind::folder;
    return CloudEntryKind::other;
}

std::int64_t nanosecondsOf(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// The identity of what lies at `path` (never followed), when it is of the `type` (S_IFREG, S_IFDIR).
std::optional<CloudFileIdentity> identityOf(const std::filesystem::path& path, mode_t type) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        fail("cannot reach " + path.string());
    }
    if ((status.st_mode & S_IFMT) != type) return std::nullopt;
    return CloudFileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
                             static_cast<std::int64_t>(status.st_size), nanosecondsOf(status.st_mtim),
                             nanosecondsOf(status.st_ctim)};
}

// Reads into `contents` from `done` on until it holds `until` bytes or the file ends; answers where it got to.
std::size_t readUpTo(int fd, std::string& contents, std::size_t done, std::size_t until, std::size_t limit,
                     const std::filesystem::path& file) {
    for (;;) {
        if (done == until) return done;
        if (done == contents.size()) contents.resize(std::min(done + 4096, until));  // it grew since the stat
        const ssize_t n = ::read(fd, contents.data() + done, std::min(contents.size(), until) - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot read " + file.string());
        }
        if (n == 0) return done;
        done += static_cast<std::size_t>(n);
        if (done > limit) fail(file.string() + " is too large", EFBIG);
    }
}

// What `read` and `readJudged` share: one open, never through a link.
std::string readRegular(const std::filesystem::path& file, std::size_t limit, std::size_t head,
                        const CloudFileSystem::HeadCheck& proceed) {
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
    if (!fd) {
        const int error = errno;
        fail(error == ELOOP ? file.string() + " is a symbolic link" : "cannot open " + file.string(), error);
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) fail("cannot read " + file.string());
    if (!S_ISREG(status.st_mode)) fail(file.string() + " is not a file", S_ISDIR(status.st_mode) ? EISDIR : ENODEV);
    const auto size = static_cast<std::size_t>(status.st_size);
    if (size > limit) fail(file.string() + " is too large", EFBIG);
    std::string contents;
    std::size_t done = 0;
    if (proceed) {
        // Only the head until it is judged: a large file that is refused costs no more.
        contents.resize(std::min(head, size));
        done = readUpTo(fd.get(), contents, 0, contents.size(), limit, file);
        if (!proceed(std::string_view(contents).substr(0, done), size)) {
            contents.resize(done);
            return contents;
        }
    }
    contents.resize(std::max(size, done));
    done = readUpTo(fd.get(), contents, done, limit + 1, limit, file);
    contents.resize(done);
    return contents;
}

}  // namespace

std::shared_ptr<CloudFileSystem> CloudFileSystem::posix() {
    static const auto shared = std::make_shared<PosixFileSystem>();
    return shared;
}

std::string CloudFileSystem::read(const std::filesystem::path& file, std::size_t limit) const {
    return readRegular(file, limit, 0, nullptr);
}

std::string CloudFileSystem::readJudged(const std::filesystem::path& file, std::size_t limit, std::size_t head,
                                        const HeadCheck& proceed) const {
    return readRegular(file, limit, head, proceed);
}

std::vector<CloudFolderEntry> CloudFileSystem::list(const std::filesystem::path& folder) const {
    FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) fail("cannot list " + folder.string());
    DIR* dir = ::fdopendir(fd.get());
    if (!dir) fail("cannot list " + folder.string());
    const int dirFD = fd.release();  // the stream owns it now
    std::vector<CloudFolderEntry> entries;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        CloudEntryKind kind = CloudEntryKind::other;
        switch (entry->d_type) {
            case DT_REG: kind = CloudEntryKind::file; break;
            case DT_DIR: kind = CloudEntryKind::folder; break;
            case DT_UNKNOWN: {
                // Some file systems leave the kind to a look of one's own.
                struct stat status {};
                if (::fstatat(dirFD, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
                kind = kindOf(status.st_mode);
                break;
            }
            default: break;
        }
        entries.push_back({std::string(name), kind});
        errno = 0;
    }
    const int error = errno;
    ::closedir(dir);
    if (error != 0) fail("cannot list " + folder.string(), error);
    return entries;
}

std::optional<CloudEntryKind> CloudFileSystem::kind(const std::filesystem::path& path) const {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        fail("cannot reach " + path.string());
    }
    return kindOf(status.st_mode);
}

void CloudFileSystem::makeFolders(const std::filesystem::path& folder, mode_t mode) const {
    if (folder.empty()) return;
    struct stat status {};
    if (::stat(folder.c_str(), &status) == 0) {
        if (!S_ISDIR(status.st_mode)) fail(folder.string() + " is not a folder", ENOTDIR);
        return;
    }
    if (errno != ENOENT) fail("cannot reach " + folder.string());
    if (folder.has_parent_path() && folder.parent_path() != folder) makeFolders(folder.parent_path(), mode);
    if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) fail("cannot create " + folder.string());
}

void CloudFileSystem::write(const std::filesystem::path& file, std::string_view bytes, mode_t mode,
                            bool replace) const {
    const std::filesystem::path folder = file.parent_path();
    const std::filesystem::path temporary =
        folder / ("." + file.filename().string() + "." + CloudCrypto::hex(CloudCrypto::randomBytes(8)) + ".tmp");
    FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd) fail("cannot create " + temporary.string());
    ::fchmod(fd.get(), mode);
    try {
        std::size_t written = 0;
        while (written < bytes.size()) {
            const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
            if (n < 0) {
                if (errno == EINTR) continue;
                fail("cannot write " + temporary.string());
            }
            written += static_cast<std::size_t>(n);
        }
        if (::fsync(fd.get()) != 0) fail("cannot sync " + temporary.string());
        if (::close(fd.release()) != 0) fail("cannot close " + temporary.string());
        if (replace) {
            if (::rename(temporary.c_str(), file.c_str()) != 0) fail("cannot rename to " + file.string());
        } else {
            renameWithoutReplacing(temporary, file);
        }
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    syncFolder(folder);
}

int CloudFileSystem::probe(const std::filesystem::path& folder, bool forWriting) const {
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0) return errno;
    if (!S_ISDIR(status.st_mode)) return ENOTDIR;
    if (forWriting && ::access(folder.c_str(), W_OK) != 0) return errno;
    return 0;
}

bool CloudFileSystem::exists(const std::filesystem::path& path) const {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

std::optional<CloudFileIdentity> CloudFileSystem::identity(const std::filesystem::path& path) const {
    return identityOf(path, S_IFREG);
}

std::optional<CloudFileIdentity> CloudFileSystem::folderIdentity(const std::filesystem::path& path) const {
    return identityOf(path, S_IFDIR);
}

bool isSettled(const CloudFileIdentity& identity, std::chrono::system_clock::time_point now) {
    using std::chrono::nanoseconds;
    constexpr std::int64_t second = 1'000'000'000;
    // Whole seconds in both stamps: a file system that keeps no finer time.
    const bool wholeSeconds = identity.changed % second == 0 && identity.modified % second == 0;
    const std::int64_t tick = wholeSeconds ? 2 * second : 20'000'000;
    const std::int64_t clock = std::chrono::duration_cast<nanoseconds>(now.time_since_epoch()).count();
    return identity.changed < clock - tick;
}

void CloudFileSystem::rename(const std::filesystem::path& from, const std::filesystem::path& to) const {
    renameWithoutReplacing(from, to);
    syncFolder(to.parent_path());
}

}  // namespace vyre
