#include "Platform/Cloud/CloudFileSystem.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "Platform/Cloud/Internal/CloudCrypto.hpp"
#include "Platform/Cloud/Internal/CloudFolderWalk.hpp"
#include "Platform/Foundation/Logger.hpp"

namespace vyre {

namespace {

CloudFileError failure(std::string what, int error = errno) { return {error, std::move(what)}; }

const Logger& cloudFileSystemLogger() {
    static const Logger shared("CloudFileSystem");
    return shared;
}

// Where a call leads: the folder it lies in, opened, and its last name; of a
// path of one's own (and of a root itself), the path, resolved as the system does.
struct Place {
    std::shared_ptr<const FileDescriptor> root;  // held while the call lasts
    FileDescriptor folder;                       // below a root only
    std::string name;
    std::filesystem::path parent;  // of a path of one's own
    int error = 0;                 // why the folder could not be reached
    bool confined = false;

    int at() const { return confined ? folder.get() : AT_FDCWD; }
    bool reached() const { return error == 0; }
};

Place placeOf(const CloudPath& path) {
    Place place;
    if (!path.root() || path.name().empty()) {
        place.name = path.path().string();
        place.parent = path.path().parent_path();
        return place;
    }
    place.confined = true;
    const std::string& relative = path.name();
    if (!CloudFolderWalk::isPlainRelative(relative)) {
        place.error = EINVAL;
        return place;
    }
    const auto slash = relative.rfind('/');
    place.name = slash == std::string::npos ? relative : relative.substr(slash + 1);
    place.root = path.root()->descriptor(place.error);
    if (!place.root) return place;
    place.folder = CloudFolderWalk::open(place.root->get(), slash == std::string::npos ? "" : relative.substr(0, slash), O_PATH);
    if (!place.folder) place.error = errno;
    return place;
}

// What a failure to reach a call's folder is called.
CloudFileError unreached(const CloudPath& path, const Place& place) {
    return failure(place.error == ELOOP ? path.path().string() + " lies behind a symbolic link"
                                        : "cannot reach " + path.path().string(),
                   place.error);
}

// The folder of `file`, reached as `place` reached it.
CloudFileError syncFolder(const Place& place, const std::filesystem::path& file) {
    FileDescriptor fd(place.confined ? ::openat(place.at(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                     : ::open(place.parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Some file systems refuse to sync a folder (EINVAL); the rename is all they offer.
    if (fd && ::fsync(fd.get()) != 0 && errno != EINVAL && errno != EROFS) {
        return failure("cannot sync " + file.parent_path().string());
    }
    return {};
}

// Moves `from` to `to` unless `to` exists: atomically where the file system
// can, else through a hard link, else (file systems with neither) by looking first.
CloudFileError renameWithoutReplacing(const Place& from, const Place& to, const std::filesystem::path& target,
                                      const std::string& fromName, const std::string& toName) {
    if (::renameat2(from.at(), fromName.c_str(), to.at(), toName.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno == EEXIST) return failure(target.string() + " exists");
    if (errno != EINVAL && errno != ENOSYS) return failure("cannot rename to " + target.string());
    if (::linkat(from.at(), fromName.c_str(), to.at(), toName.c_str(), 0) == 0) {
        ::unlinkat(from.at(), fromName.c_str(), 0);
        return {};
    }
    if (errno == EEXIST) return failure(target.string() + " exists");
    struct stat status {};
    if (::fstatat(to.at(), toName.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) return failure(target.string() + " exists", EEXIST);
    if (::renameat(from.at(), fromName.c_str(), to.at(), toName.c_str()) != 0) {
        return failure("cannot rename to " + target.string());
    }
    return {};
}

// The folder and its missing parents, as the system resolves the path.
CloudFileError makeResolvedFolders(const std::filesystem::path& folder, mode_t mode) {
    if (folder.empty()) return {};
    struct stat status {};
    if (::stat(folder.c_str(), &status) == 0) {
        if (!S_ISDIR(status.st_mode)) return failure(folder.string() + " is not a folder", ENOTDIR);
        return {};
    }
    if (errno != ENOENT) return failure("cannot reach " + folder.string());
    if (folder.has_parent_path() && folder.parent_path() != folder) {
        if (auto error = makeResolvedFolders(folder.parent_path(), mode)) return error;
    }
    if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) return failure("cannot create " + folder.string());
    return {};
}

// A folder made in the container takes the container folder's group and its
// group's bits (a setgid folder's members each make folders the others write
// in): the system gives a new folder the maker's group, or the setgid
// folder's, and the maker's umask takes its group write away.
CloudFileError takeGroupOf(const struct stat& container, int folder, const std::filesystem::path& shown) {
    struct stat made {};
    if (::fstat(folder, &made) != 0) return failure("cannot reach " + shown.string());
    if (made.st_gid != container.st_gid && ::fchown(folder, static_cast<uid_t>(-1), container.st_gid) != 0) {
        // Not a member of that group: the folder is this user's alone, which the others' writes say.
        cloudFileSystemLogger().warning("could not give " + shown.string() + " the sync folder's group: " +
                                        std::generic_category().message(errno));
        return {};
    }
    const mode_t wanted = (made.st_mode & 07777) | (container.st_mode & (S_IRWXG | S_ISGID));
    if (wanted != (made.st_mode & 07777) && ::fchmod(folder, wanted) != 0) {
        return failure("cannot give " + shown.string() + " the sync folder's group bits");
    }
    return {};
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

CloudFileIdentity identityFrom(const struct stat& status) {
    return CloudFileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
                             static_cast<std::int64_t>(status.st_size), nanosecondsOf(status.st_mtim),
                             nanosecondsOf(status.st_ctim)};
}

// Reads into `contents` from `done` on until it holds `until` bytes or the file ends; answers where it got to.
CloudFileResult<std::size_t> readUpTo(int fd, std::string& contents, std::size_t done, std::size_t until,
                                      std::size_t limit, const std::filesystem::path& file) {
    for (;;) {
        if (done == until) return done;
        if (done == contents.size()) contents.resize(std::min(done + 4096, until));  // it grew since the stat
        const ssize_t n = ::read(fd, contents.data() + done, std::min(contents.size(), until) - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failure("cannot read " + file.string());
        }
        if (n == 0) return done;
        done += static_cast<std::size_t>(n);
        if (done > limit) return failure(file.string() + " is too large", EFBIG);
    }
}

}  // namespace

std::shared_ptr<CloudFileSystem> CloudFileSystem::posix() {
    static const auto shared = std::make_shared<PosixFileSystem>();
    return shared;
}

CloudPath::CloudPath(const CloudRoot& root, std::string name)
    : root_(&root), name_(std::move(name)), path_(root.path(name_)) {}

CloudRoot::CloudRoot(std::shared_ptr<CloudFileSystem> files, std::filesystem::path folder)
    : files_(std::move(files)), folder_(std::move(folder)) {}

std::filesystem::path CloudRoot::below(const std::filesystem::path& folder, std::string_view name) {
    if (name.empty()) return folder;
    std::string text = folder.native();
    if (!text.empty() && text.back() != '/') text += '/';
    text += name;
    return text;
}

std::shared_ptr<const FileDescriptor> CloudRoot::descriptor(int& error) const {
    // One look at the path tells whether the folder held is still the one there (a mount, a folder put in
    // its place, the user's link pointed elsewhere): the same cost as opening it.
    struct stat status {};
    if (::stat(folder_.c_str(), &status) != 0) {
        error = errno;
        return nullptr;
    }
    const Identity identity{status.st_dev, status.st_ino};
    {
        std::lock_guard lock(mutex_);
        if (held_ && identity == heldIdentity_) return held_;
    }
    FileDescriptor opened(::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!opened || ::fstat(opened.get(), &status) != 0) {
        error = errno;
        return nullptr;
    }
    auto held = std::make_shared<const FileDescriptor>(std::move(opened));
    std::lock_guard lock(mutex_);
    held_ = held;
    heldIdentity_ = {status.st_dev, status.st_ino};
    return held;
}

std::optional<CloudRoot::Identity> CloudRoot::identity() const {
    int error = 0;
    if (!descriptor(error)) return std::nullopt;
    std::lock_guard lock(mutex_);
    return heldIdentity_;
}

CloudFileResult<std::string> CloudFileSystem::read(const CloudPath& file, std::size_t limit, std::size_t head,
                                                   const HeadCheck& proceed) const {
    const Place place = placeOf(file);
    if (!place.reached()) return unreached(file, place);
    FileDescriptor fd(::openat(place.at(), place.name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
    const auto& shown = file.path();
    if (!fd) {
        const int error = errno;
        return failure(error == ELOOP ? shown.string() + " is a symbolic link" : "cannot open " + shown.string(), error);
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return failure("cannot read " + shown.string());
    if (!S_ISREG(status.st_mode)) {
        return failure(shown.string() + " is not a file", S_ISDIR(status.st_mode) ? EISDIR : ENODEV);
    }
    const auto size = static_cast<std::size_t>(status.st_size);
    if (size > limit) return failure(shown.string() + " is too large", EFBIG);
    std::string contents;
    std::size_t done = 0;
    if (proceed) {
        // Only the head until it is judged: a large file that is refused costs no more.
        contents.resize(std::min(head, size));
        const auto first = readUpTo(fd.get(), contents, 0, contents.size(), limit, shown);
        if (!first) return first.error();
        done = *first;
        if (!proceed(std::string_view(contents).substr(0, done), size)) {
            contents.resize(done);
            return contents;
        }
    }
    contents.resize(std::max(size, done));
    const auto whole = readUpTo(fd.get(), contents, done, limit + 1, limit, shown);
    if (!whole) return whole.error();
    contents.resize(*whole);
    return contents;
}

CloudFileResult<std::vector<CloudFolderEntry>> CloudFileSystem::list(const CloudPath& folder) const {
    const Place place = placeOf(folder);
    if (!place.reached()) return unreached(folder, place);
    const auto& shown = folder.path();
    FileDescriptor fd(::openat(place.at(), place.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return failure("cannot list " + shown.string());
    DIR* dir = ::fdopendir(fd.get());
    if (!dir) return failure("cannot list " + shown.string());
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
    if (error != 0) return failure("cannot list " + shown.string(), error);
    return entries;
}

CloudEntryStatus CloudFileSystem::status(const CloudPath& path) const {
    using Kind = CloudEntryStatus::Kind;
    const Place place = placeOf(path);
    CloudEntryStatus found;
    if (!place.reached()) {
        switch (place.error) {
            case ENOENT: found.kind = Kind::missing; return found;
            case ENOTDIR:
            case ELOOP: found.kind = Kind::blocked; break;
            default: found.kind = Kind::failed; break;
        }
        found.error = unreached(path, place);
        return found;
    }
    struct stat status {};
    if (::fstatat(place.at(), place.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        const int error = errno;
        if (error == ENOENT) {
            struct stat folder {};
            const int reached = place.confined ? ::fstat(place.folder.get(), &folder) : ::lstat(place.parent.c_str(), &folder);
            if (reached == 0 && S_ISDIR(folder.st_mode)) found.folder = identityFrom(folder);
            return found;
        }
        // A path of one's own reaches a file on its way as the system says: ENOTDIR.
        found.kind = error == ENOTDIR ? Kind::blocked : Kind::failed;
        found.error = failure("cannot reach " + path.path().string(), error);
        return found;
    }
    if (S_ISREG(status.st_mode)) {
        found.kind = Kind::file;
    } else if (S_ISDIR(status.st_mode)) {
        found.kind = Kind::folder;
    } else {
        found.kind = S_ISLNK(status.st_mode) ? Kind::link : Kind::other;
        return found;
    }
    found.identity = identityFrom(status);
    return found;
}

CloudFileError CloudFileSystem::makeFolders(const CloudPath& folder, mode_t mode) const {
    const CloudRoot* root = folder.root();
    if (!root || folder.name().empty()) return makeResolvedFolders(folder.path(), mode);
    if (!CloudFolderWalk::isPlainRelative(folder.name())) return failure("cannot create " + folder.path().string(), EINVAL);
    if (auto error = makeResolvedFolders(root->folder(), mode)) return error;
    FileDescriptor at(::open(root->folder().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!at) return failure("cannot reach " + root->folder().string());
    struct stat container {};
    if (::fstat(at.get(), &container) != 0) return failure("cannot reach " + root->folder().string());
    std::filesystem::path made = root->folder();
    for (const auto& name : std::filesystem::path(folder.name())) {
        const std::string& part = name.native();
        made /= part;
        const bool isNew = ::mkdirat(at.get(), part.c_str(), mode) == 0;
        if (!isNew && errno != EEXIST) return failure("cannot create " + made.string());
        // A folder made here is opened to be given the container folder's group.
        auto next = CloudFolderWalk::open(at.get(), part, isNew ? O_RDONLY : O_PATH);
        if (!next) {
            if (errno == ELOOP || errno == ENOTDIR) return failure(made.string() + " is not a folder", ENOTDIR);
            return failure("cannot reach " + made.string());
        }
        if (isNew) {
            if (auto error = takeGroupOf(container, next.get(), made)) return error;
        }
        at = std::move(next);
    }
    return {};
}

CloudFileError CloudFileSystem::write(const CloudPath& file, std::string_view bytes, mode_t mode, bool replace) const {
    const Place place = placeOf(file);
    if (!place.reached()) return unreached(file, place);
    const auto& shownFile = file.path();
    const std::string temporaryName =
        "." + shownFile.filename().string() + "." + CloudCrypto::hex(CloudCrypto::randomBytes(8)) + ".tmp";
    const std::string temporary = place.confined ? temporaryName : (place.parent / temporaryName).string();
    const std::filesystem::path shown = shownFile.parent_path() / temporaryName;
    FileDescriptor fd(::openat(place.at(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return failure("cannot create " + shown.string());
    ::fchmod(fd.get(), mode);
    const auto written = [&]() -> CloudFileError {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                return failure("cannot write " + shown.string());
            }
            done += static_cast<std::size_t>(n);
        }
        if (::fsync(fd.get()) != 0) return failure("cannot sync " + shown.string());
        if (::close(fd.release()) != 0) return failure("cannot close " + shown.string());
        if (!replace) return renameWithoutReplacing(place, place, shownFile, temporary, place.name);
        if (::renameat(place.at(), temporary.c_str(), place.at(), place.name.c_str()) != 0) {
            return failure("cannot rename to " + shownFile.string());
        }
        return {};
    }();
    if (written) {
        ::unlinkat(place.at(), temporary.c_str(), 0);
        return written;
    }
    return syncFolder(place, shownFile);
}

int CloudFileSystem::probe(const CloudPath& folder, bool forWriting) const {
    struct stat status {};
    if (!folder.root() || folder.name().empty()) {
        const auto& path = folder.path();
        if (::stat(path.c_str(), &status) != 0) return errno;
        if (!S_ISDIR(status.st_mode)) return ENOTDIR;
        if (forWriting && ::access(path.c_str(), W_OK) != 0) return errno;
        return 0;
    }
    const Place place = placeOf(folder);
    if (!place.reached()) return place.error;
    if (::fstatat(place.at(), place.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (!S_ISDIR(status.st_mode)) return ENOTDIR;
    if (forWriting && ::faccessat(place.at(), place.name.c_str(), W_OK, 0) != 0) return errno;
    return 0;
}

CloudFileError CloudFileSystem::rename(const CloudPath& from, const CloudPath& to) const {
    const Place source = placeOf(from);
    if (!source.reached()) return unreached(from, source);
    const Place target = placeOf(to);
    if (!target.reached()) return unreached(to, target);
    if (auto error = renameWithoutReplacing(source, target, to.path(), source.name, target.name)) return error;
    return syncFolder(target, to.path());
}

CloudClock systemCloudClock() {
    return [] { return std::chrono::system_clock::now(); };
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

}  // namespace vyre
