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
#include "Platform/Cloud/Internal/CloudFolderWalk.hpp"
#include "Platform/Foundation/FileDescriptor.hpp"

namespace vyre {

namespace {

[[noreturn]] void fail(const std::string& what, int error = errno) {
    throw std::system_error(error, std::generic_category(), what);
}

// Where a path leads: the folder it lies in, opened, and its last name; of a
// path below no confined folder, the path itself, resolved as the system does.
struct Place {
    FileDescriptor folder;  // below a confined folder only
    std::string name;
    std::filesystem::path parent;  // of an unconfined path
    int error = 0;                 // why the folder could not be reached
    bool confined = false;

    int at() const { return confined ? folder.get() : AT_FDCWD; }
    // A name beside the last one, as `at()` takes it.
    std::string beside(const std::string& sibling) const { return confined ? sibling : (parent / sibling).string(); }
    bool reached() const { return error == 0; }
};

template <typename Confined>
Place placeOf(const std::filesystem::path& path, const std::optional<Confined>& confined) {
    Place place;
    if (!confined) {
        place.name = path.string();
        place.parent = path.parent_path();
        return place;
    }
    place.confined = true;
    const std::string& relative = confined->relative;
    const auto slash = relative.rfind('/');
    place.name = slash == std::string::npos ? relative : relative.substr(slash + 1);
    FileDescriptor base(::open(confined->root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (base) place.folder = CloudFolderWalk::open(base.get(), slash == std::string::npos ? "" : relative.substr(0, slash), O_PATH);
    if (!place.folder) place.error = errno;
    return place;
}

// What a failure to reach a path's folder is called.
[[noreturn]] void failToReach(const std::filesystem::path& path, const Place& place) {
    fail(place.error == ELOOP ? path.string() + " lies behind a symbolic link" : "cannot reach " + path.string(),
         place.error);
}

// The folder of `file`, reached as `place` reached it.
void syncFolder(const Place& place, const std::filesystem::path& file) {
    FileDescriptor fd(place.confined ? ::openat(place.at(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                     : ::open(place.parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Some file systems refuse to sync a folder (EINVAL); the rename is all they offer.
    if (fd && ::fsync(fd.get()) != 0 && errno != EINVAL && errno != EROFS) fail("cannot sync " + file.parent_path().string());
}

// Moves `from` to `to` unless `to` exists: atomically where the file system
// can, else through a hard link, else (file systems with neither) by looking first.
void renameWithoutReplacing(const Place& from, const Place& to, const std::filesystem::path& target,
                            const std::string& fromName, const std::string& toName) {
    if (::renameat2(from.at(), fromName.c_str(), to.at(), toName.c_str(), RENAME_NOREPLACE) == 0) return;
    if (errno == EEXIST) fail(target.string() + " exists");
    if (errno != EINVAL && errno != ENOSYS) fail("cannot rename to " + target.string());
    if (::linkat(from.at(), fromName.c_str(), to.at(), toName.c_str(), 0) == 0) {
        ::unlinkat(from.at(), fromName.c_str(), 0);
        return;
    }
    if (errno == EEXIST) fail(target.string() + " exists");
    struct stat status {};
    if (::fstatat(to.at(), toName.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) fail(target.string() + " exists", EEXIST);
    if (::renameat(from.at(), fromName.c_str(), to.at(), toName.c_str()) != 0) fail("cannot rename to " + target.string());
}

// The folder and its missing parents, as the system resolves the path.
void makeResolvedFolders(const std::filesystem::path& folder, mode_t mode) {
    if (folder.empty()) return;
    struct stat status {};
    if (::stat(folder.c_str(), &status) == 0) {
        if (!S_ISDIR(status.st_mode)) fail(folder.string() + " is not a folder", ENOTDIR);
        return;
    }
    if (errno != ENOENT) fail("cannot reach " + folder.string());
    if (folder.has_parent_path() && folder.parent_path() != folder) makeResolvedFolders(folder.parent_path(), mode);
    if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) fail("cannot create " + folder.string());
}

class PosixFileSystem final : public CloudFileSystem {};

CloudEntryKind kindOf(mode_t mode) {
    if (S_ISREG(mode)) return CloudEntryKind::file;
    if (S_ISDIR(mode)) return CloudEntryKind::folder;
    return CloudEntryKind::other;
}

// A path as confined folders are compared: lexically normal, without a trailing separator.
std::filesystem::path normalPath(const std::filesystem::path& path) {
    auto normal = path.lexically_normal();
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

// Whether `text` is an absolute path that lexical normalisation leaves as it is: names between single
// separators, none of them "." or "..", no separator at the end. Such paths are compared as text.
bool isPlainAbsolute(std::string_view text) {
    return text.size() >= 2 && text.front() == '/' && text.find("//") == std::string_view::npos &&
           CloudFolderWalk::isPlainRelative(text.substr(1));
}

// What lies where `place` leads, never followed; nothing when nothing is (or a link on the way leads elsewhere).
std::optional<struct stat> statusAt(const std::filesystem::path& path, const Place& place) {
    struct stat status {};
    if (place.reached() && ::fstatat(place.at(), place.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) return status;
    const int error = place.reached() ? errno : place.error;
    if (error == ENOENT || error == ENOTDIR || (error == ELOOP && !place.reached())) return std::nullopt;
    fail("cannot reach " + path.string(), error);
}

std::int64_t nanosecondsOf(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

CloudFileIdentity identityFrom(const struct stat& status) {
    return CloudFileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
                             static_cast<std::int64_t>(status.st_size), nanosecondsOf(status.st_mtim),
                             nanosecondsOf(status.st_ctim)};
}

// The identity of what lies where `place` leads (never followed), when it is of the `type` (S_IFREG, S_IFDIR).
std::optional<CloudFileIdentity> identityOf(const std::filesystem::path& path, const Place& place, mode_t type) {
    const auto status = statusAt(path, place);
    if (!status || (status->st_mode & S_IFMT) != type) return std::nullopt;
    return identityFrom(*status);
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

// What `read` and `readJudged` share: one open where `place` leads, never through a link.
std::string readRegular(const std::filesystem::path& file, const Place& place, std::size_t limit, std::size_t head,
                        const CloudFileSystem::HeadCheck& proceed) {
    if (!place.reached()) failToReach(file, place);
    FileDescriptor fd(::openat(place.at(), place.name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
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

void CloudFileSystem::confineBelow(const std::filesystem::path& folder) {
    auto normal = normalPath(folder);
    if (normal.empty()) return;
    std::lock_guard lock(mutex_);
    if (std::find(confined_.begin(), confined_.end(), normal) == confined_.end()) confined_.push_back(std::move(normal));
}

std::optional<CloudFileSystem::Confined> CloudFileSystem::beneath(const std::filesystem::path& path) const {
    std::lock_guard lock(mutex_);
    if (confined_.empty()) return std::nullopt;
    // The paths the container makes are plain: compared as text, without parsing them name by name.
    if (const std::string& text = path.native(); isPlainAbsolute(text)) {
        const std::string* found = nullptr;
        bool plainRoots = true;
        for (const auto& root : confined_) {
            const std::string& prefix = root.native();
            if (prefix != "/" && !isPlainAbsolute(prefix)) {
                plainRoots = false;
                break;
            }
            const std::size_t length = prefix == "/" ? 0 : prefix.size();
            if (text.size() <= length + 1 || text.compare(0, length, prefix, 0, length) != 0 || text[length] != '/') continue;
            if (!found || found->size() < prefix.size()) found = &prefix;
        }
        if (plainRoots) {
            if (!found) return std::nullopt;
            const std::size_t length = *found == "/" ? 0 : found->size();
            return Confined{*found, text.substr(length + 1)};
        }
    }
    const auto normal = normalPath(path);
    const std::filesystem::path* found = nullptr;
    std::filesystem::path below;
    for (const auto& root : confined_) {
        auto at = normal.begin();
        bool inside = true;
        for (const auto& part : root) {
            if (at == normal.end() || *at != part) {
                inside = false;
                break;
            }
            ++at;
        }
        // The deepest folder holding it; the folder itself is no path below it.
        if (!inside || at == normal.end() || (found && found->native().size() >= root.native().size())) continue;
        found = &root;
        below.clear();
        for (; at != normal.end(); ++at) below /= *at;
    }
    if (!found) return std::nullopt;
    return Confined{found->native(), below.native()};
}

std::string CloudFileSystem::read(const std::filesystem::path& file, std::size_t limit) const {
    return readRegular(file, placeOf(file, beneath(file)), limit, 0, nullptr);
}

std::string CloudFileSystem::readJudged(const std::filesystem::path& file, std::size_t limit, std::size_t head,
                                        const HeadCheck& proceed) const {
    return readRegular(file, placeOf(file, beneath(file)), limit, head, proceed);
}

std::vector<CloudFolderEntry> CloudFileSystem::list(const std::filesystem::path& folder) const {
    const Place place = placeOf(folder, beneath(folder));
    if (!place.reached()) failToReach(folder, place);
    FileDescriptor fd(::openat(place.at(), place.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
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
    const auto status = statusAt(path, placeOf(path, beneath(path)));
    if (!status) return std::nullopt;
    return kindOf(status->st_mode);
}

void CloudFileSystem::makeFolders(const std::filesystem::path& folder, mode_t mode) const {
    const auto confined = beneath(folder);
    if (!confined) return makeResolvedFolders(folder, mode);
    const std::filesystem::path root(confined->root);
    makeResolvedFolders(root, mode);
    FileDescriptor at(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!at) fail("cannot reach " + root.string());
    std::filesystem::path made = root;
    for (const auto& name : std::filesystem::path(confined->relative)) {
        const std::string& part = name.native();
        made /= part;
        if (::mkdirat(at.get(), part.c_str(), mode) != 0 && errno != EEXIST) fail("cannot create " + made.string());
        auto next = CloudFolderWalk::open(at.get(), part, O_PATH);
        if (!next) {
            if (errno == ELOOP || errno == ENOTDIR) fail(made.string() + " is not a folder", ENOTDIR);
            fail("cannot reach " + made.string());
        }
        at = std::move(next);
    }
}

void CloudFileSystem::write(const std::filesystem::path& file, std::string_view bytes, mode_t mode,
                            bool replace) const {
    const Place place = placeOf(file, beneath(file));
    if (!place.reached()) failToReach(file, place);
    const std::string temporaryName = "." + file.filename().string() + "." + CloudCrypto::hex(CloudCrypto::randomBytes(8)) + ".tmp";
    const std::string temporary = place.beside(temporaryName);
    const std::filesystem::path shown = file.parent_path() / temporaryName;
    FileDescriptor fd(::openat(place.at(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) fail("cannot create " + shown.string());
    ::fchmod(fd.get(), mode);
    try {
        std::size_t written = 0;
        while (written < bytes.size()) {
            const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
            if (n < 0) {
                if (errno == EINTR) continue;
                fail("cannot write " + shown.string());
            }
            written += static_cast<std::size_t>(n);
        }
        if (::fsync(fd.get()) != 0) fail("cannot sync " + shown.string());
        if (::close(fd.release()) != 0) fail("cannot close " + shown.string());
        if (replace) {
            if (::renameat(place.at(), temporary.c_str(), place.at(), place.name.c_str()) != 0) {
                fail("cannot rename to " + file.string());
            }
        } else {
            renameWithoutReplacing(place, place, file, temporary, place.name);
        }
    } catch (...) {
        ::unlinkat(place.at(), temporary.c_str(), 0);
        throw;
    }
    syncFolder(place, file);
}

int CloudFileSystem::probe(const std::filesystem::path& folder, bool forWriting) const {
    const auto confined = beneath(folder);
    struct stat status {};
    if (!confined) {
        if (::stat(folder.c_str(), &status) != 0) return errno;
        if (!S_ISDIR(status.st_mode)) return ENOTDIR;
        if (forWriting && ::access(folder.c_str(), W_OK) != 0) return errno;
        return 0;
    }
    const Place place = placeOf(folder, confined);
    if (!place.reached()) return place.error;
    if (::fstatat(place.at(), place.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (!S_ISDIR(status.st_mode)) return ENOTDIR;
    if (forWriting && ::faccessat(place.at(), place.name.c_str(), W_OK, 0) != 0) return errno;
    return 0;
}

bool CloudFileSystem::exists(const std::filesystem::path& path) const {
    const Place place = placeOf(path, beneath(path));
    struct stat status {};
    return place.reached() && ::fstatat(place.at(), place.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

CloudEntryStatus CloudFileSystem::status(const std::filesystem::path& path) const {
    const Place place = placeOf(path, beneath(path));
    if (!place.reached()) {
        if (place.error == ENOENT) return {};
        failToReach(path, place);
    }
    struct stat status {};
    if (::fstatat(place.at(), place.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) fail("cannot reach " + path.string());
        CloudEntryStatus none;
        struct stat folder {};
        const int found = place.confined ? ::fstat(place.folder.get(), &folder) : ::lstat(place.parent.c_str(), &folder);
        if (found == 0 && S_ISDIR(folder.st_mode)) none.folder = identityFrom(folder);
        return none;
    }
    CloudEntryStatus found{kindOf(status.st_mode), std::nullopt, std::nullopt};
    if (S_ISREG(status.st_mode)) found.identity = identityFrom(status);
    return found;
}

std::optional<CloudFileIdentity> CloudFileSystem::identity(const std::filesystem::path& path) const {
    return identityOf(path, placeOf(path, beneath(path)), S_IFREG);
}

std::optional<CloudFileIdentity> CloudFileSystem::folderIdentity(const std::filesystem::path& path) const {
    return identityOf(path, placeOf(path, beneath(path)), S_IFDIR);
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
    const Place source = placeOf(from, beneath(from));
    if (!source.reached()) failToReach(from, source);
    const Place target = placeOf(to, beneath(to));
    if (!target.reached()) failToReach(to, target);
    renameWithoutReplacing(source, target, to, source.name, target.name);
    syncFolder(target, to);
}

}  // namespace vyre
