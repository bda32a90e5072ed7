#pragma once

// The container's way to the file system: a folder rooted at the container
// folder (`CloudRoot`, names below it), over a seam tests replace
// (`CloudFileSystem`) to make happen what a root-run CI cannot: a folder
// that refuses writes, a disk that is full.
//
// Anyone who can write the container folder can put a symbolic link
// anywhere in it, so every name below the root is reached from the root's
// descriptor without following one (openat2 with RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS, else one O_NOFOLLOW openat per name): nothing
// outside is read or written through a link, even while the folder changes.
// The root itself is the user's choice and may be a link. Paths of one's
// own (the data folder's files) are taken as the system resolves them.
//
// Nothing is thrown: what a call finds instead of its file ("not there",
// "not a folder", "a link") or what stops it (the errno) is its answer.
//
// Files are written whole and once: under a temporary name beside the
// target (".<name>.<random>.tmp", which every reader skips), synced, renamed
// into place, and the folder synced, so a reader (or a file-sync tool) never
// sees part of a file from this writer.

#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "Platform/Foundation/FileDescriptor.hpp"

namespace vyre {

// What a listing says lies at a name: a symbolic link is `other`, never followed.
enum class CloudEntryKind { file, folder, other };

struct CloudFolderEntry {
    std::string name;
    CloudEntryKind kind = CloudEntryKind::file;
    friend bool operator==(const CloudFolderEntry&, const CloudFolderEntry&) = default;
};

// What tells one file from another put in its place: a file replaced (even
// by one of the same size, its modification time set back) changes at least
// one of them. The change time and the inode are what nobody can set back
// to what they were: a change always takes the clock's time, and a file put
// in the place of another is another inode while both exist.
struct CloudFileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified = 0;  // nanoseconds
    std::int64_t changed = 0;   // nanoseconds
    friend bool operator==(const CloudFileIdentity&, const CloudFileIdentity&) = default;
};

// The wall clock change times are judged by (isSettled): the system's, or a test's.
using CloudClock = std::function<std::chrono::system_clock::time_point()>;
CloudClock systemCloudClock();

// Whether a later change of what `identity` describes shows another change
// time: once the clock has passed the tick that time stamp was taken from (a
// file system's clock ticks every few milliseconds, or every second where it
// keeps whole seconds), which `now` tells. Before, a change within the same
// tick may leave the identity as it was, so it proves nothing yet.
bool isSettled(const CloudFileIdentity& identity,
               std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Why a call did not do its work: the errno, and a sentence naming the
// path. A code of 0 is no error.
struct CloudFileError {
    int code = 0;
    std::string what;

    explicit operator bool() const { return code != 0; }
    bool isMissing() const { return code == ENOENT; }
    // A folder, a link or anything else where a file belongs, or no folder on its way.
    bool isNotAFile() const { return code == EISDIR || code == ENODEV || code == ELOOP || code == ENOTDIR; }
    // Nothing at a folder's place, or something else there.
    bool isNotAFolder() const { return code == ENOENT || code == ENOTDIR || code == ELOOP; }
    std::system_error exception() const { return {code, std::generic_category(), what}; }
    // As a std::system_error says it: what, and the errno's text.
    std::string text() const { return exception().what(); }
};

// A call's value, or the error that kept it from one.
template <typename T>
class CloudFileResult {
public:
    CloudFileResult(T value) : value_(std::move(value)) {}  // NOLINT: a result is its value
    CloudFileResult(CloudFileError error) : error_(std::move(error)) {}  // NOLINT

    explicit operator bool() const { return value_.has_value(); }
    T& operator*() { return *value_; }
    const T& operator*() const { return *value_; }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }
    // No error when there is a value.
    const CloudFileError& error() const { return error_; }

private:
    std::optional<T> value_;
    CloudFileError error_;
};

// What one look at a name finds, never following a link.
struct CloudEntryStatus {
    enum class Kind {
        missing,  // nothing at the name, or on its way
        file,
        folder,
        link,     // a symbolic link
        other,    // a pipe, a socket, a device
        blocked,  // a file or a link where a folder on its way belongs (`error` says which)
        failed,   // the look itself failed (`error`)
    };
    Kind kind = Kind::missing;
    std::optional<CloudFileIdentity> identity;  // of a file or a folder
    std::optional<CloudFileIdentity> folder;    // missing: the folder it would lie in, once reached
    CloudFileError error;

    bool isThere() const { return kind == Kind::file || kind == Kind::folder || kind == Kind::link || kind == Kind::other; }
    bool is(Kind wanted) const { return kind == wanted; }
    // A file's identity, nothing for anything else.
    std::optional<CloudFileIdentity> fileIdentity() const {
        return kind == Kind::file ? identity : std::nullopt;
    }
};

class CloudRoot;

// The place one call acts at: a name below a root (names joined by single
// separators, none of them "." or ".."; empty for the root itself), or a
// path of one's own, as the system resolves it.
class CloudPath {
public:
    CloudPath(const std::filesystem::path& own) : path_(own) {}  // NOLINT: a path of one's own is one
    CloudPath(const CloudRoot& root, std::string name);

    // Nothing for a path of one's own.
    const CloudRoot* root() const { return root_; }
    const std::string& name() const { return name_; }
    // The same place as a path: what messages name, and what tests pick calls by.
    const std::filesystem::path& path() const { return path_; }

private:
    const CloudRoot* root_ = nullptr;
    std::string name_;
    std::filesystem::path path_;
};

// The seam. Every call answers what it found; none throws. Any thread.
class CloudFileSystem {
public:
    virtual ~CloudFileSystem() = default;

    // The real one.
    static std::shared_ptr<CloudFileSystem> posix();

    // What is at `path`, in one look.
    virtual CloudEntryStatus status(const CloudPath& path) const;
    // A whole regular file: EFBIG when it holds more than `limit` bytes,
    // EISDIR for a folder, ELOOP for a symbolic link (never followed), ENODEV
    // for anything else that is not a file. With `proceed`, its first `head`
    // bytes (all of it when it is shorter) and its size go there first, from
    // the same open, and the rest is read only when it answers true; else
    // those bytes are all.
    using HeadCheck = std::function<bool(std::string_view head, std::size_t size)>;
    virtual CloudFileResult<std::string> read(const CloudPath& file, std::size_t limit, std::size_t head,
                                              const HeadCheck& proceed) const;
    // The entries of a folder, "." and ".." left out; ENOENT when there is
    // none, ENOTDIR or ELOOP when it is a file or a symbolic link.
    virtual CloudFileResult<std::vector<CloudFolderEntry>> list(const CloudPath& folder) const;
    // The folder and its missing parents, with `mode`; below a root none is
    // made through a link (ENOTDIR).
    virtual CloudFileError makeFolders(const CloudPath& folder, mode_t mode) const;
    // Writes `bytes` as described above. Without `replace` an existing file
    // stays as it is (EEXIST).
    virtual CloudFileError write(const CloudPath& file, std::string_view bytes, mode_t mode, bool replace) const;
    // Gives a file another name; EEXIST when that name is taken.
    virtual CloudFileError rename(const CloudPath& from, const CloudPath& to) const;
    // 0 when the folder exists and (with `forWriting`) may be written, else
    // the errno that says why not (ENOENT, ENOTDIR, EACCES, EROFS, EIO, ...).
    virtual int probe(const CloudPath& folder, bool forWriting) const;
};

// A file system rooted at the container folder: it holds the folder's
// descriptor (O_PATH; opened again when another folder took its place at
// the path, a mount for one) and takes names below it. Any thread.
class CloudRoot {
public:
    CloudRoot(std::shared_ptr<CloudFileSystem> files, std::filesystem::path folder);
    CloudRoot(const CloudRoot&) = delete;
    CloudRoot& operator=(const CloudRoot&) = delete;

    const std::filesystem::path& folder() const { return folder_; }
    const CloudFileSystem& files() const { return *files_; }
    // The path of a name below it, for messages.
    std::filesystem::path path(std::string_view name) const { return below(folder_, name); }
    // The path of a name below `folder`, made from its text at once: a path parses itself name by name when
    // it is made, which a pass over thousands of journals feels.
    static std::filesystem::path below(const std::filesystem::path& folder, std::string_view name);

    CloudEntryStatus status(std::string_view name) const { return files_->status(at(name)); }
    CloudFileResult<std::string> read(std::string_view name, std::size_t limit) const {
        return files_->read(at(name), limit, 0, nullptr);
    }
    CloudFileResult<std::string> read(std::string_view name, std::size_t limit, std::size_t head,
                                      const CloudFileSystem::HeadCheck& proceed) const {
        return files_->read(at(name), limit, head, proceed);
    }
    CloudFileResult<std::vector<CloudFolderEntry>> list(std::string_view name) const { return files_->list(at(name)); }
    CloudFileError makeFolders(std::string_view name, mode_t mode) const { return files_->makeFolders(at(name), mode); }
    CloudFileError write(std::string_view name, std::string_view bytes, mode_t mode, bool replace) const {
        return files_->write(at(name), bytes, mode, replace);
    }
    CloudFileError rename(std::string_view from, std::string_view to) const {
        return files_->rename(at(from), at(to));
    }
    int probe(std::string_view name, bool forWriting) const { return files_->probe(at(name), forWriting); }

    // The folder's descriptor as the folder is at its path now; nothing, with
    // `error` set, when it cannot be reached. For the file system's own use.
    std::shared_ptr<const FileDescriptor> descriptor(int& error) const;
    // The folder at its path now as the system knows it (device and inode), what tells it from another put
    // in its place; nothing when it cannot be reached.
    using Identity = std::pair<std::uint64_t, std::uint64_t>;
    std::optional<Identity> identity() const;

private:
    CloudPath at(std::string_view name) const { return CloudPath(*this, std::string(name)); }

    std::shared_ptr<CloudFileSystem> files_;
    std::filesystem::path folder_;
    mutable std::mutex mutex_;
    mutable std::shared_ptr<const FileDescriptor> held_;
    mutable Identity heldIdentity_{};
};

}  // namespace vyre
