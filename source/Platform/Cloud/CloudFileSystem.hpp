#pragma once

// The container's only way to the file system, so tests can stand in for
// what a root-run CI cannot make happen: a folder that refuses writes, a
// disk that is full. Every failure is a std::system_error carrying errno.
//
// Files of the container are written whole and once: under a temporary name
// beside the target (".<name>.<random>.tmp", which every reader skips),
// synced, renamed into place, and the folder synced, so a reader (or a
// file-sync tool) never sees part of a file from this writer.
//
// Below a folder it was told to confine (the container's), every name on a
// path's way is reached from that folder without following a symbolic link,
// since anyone who can write it can put one anywhere in it: nothing outside
// is read or written through one, even while the folder changes.

#include <sys/types.h>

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
#include <utility>
#include <vector>

namespace vyre {

// What lies at a name, as the folder itself has it: a symbolic link is
// `other`, never followed, since anyone who can write the folder can point
// one anywhere.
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

// What one look at a name finds: its kind and, of a regular file, its
// identity; where nothing is, the identity of the folder it would lie in
// (a journal's end is known by its folder staying as it was).
struct CloudEntryStatus {
    std::optional<CloudEntryKind> kind;  // nothing: no such name
    std::optional<CloudFileIdentity> identity;
    std::optional<CloudFileIdentity> folder;  // where nothing is and its folder was reached
};

// Whether a later change of what `identity` describes shows another change
// time: once the clock has passed the tick that time stamp was taken from (a
// file system's clock ticks every few milliseconds, or every second where it
// keeps whole seconds), which `now` tells. Before, a change within the same
// tick may leave the identity as it was, so it proves nothing yet.
bool isSettled(const CloudFileIdentity& identity,
               std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

class CloudFileSystem {
public:
    virtual ~CloudFileSystem() = default;

    // The real one.
    static std::shared_ptr<CloudFileSystem> posix();

    // A whole regular file; EFBIG when it holds more than `limit` bytes,
    // EISDIR for a folder, ELOOP for a symbolic link (never followed), ENODEV
    // for anything else that is not a file.
    virtual std::string read(const std::filesystem::path& file, std::size_t limit) const;
    // The same file read in two steps from one open: its first `head` bytes
    // (all of it when it is shorter) and its size go to `proceed`, and the
    // rest is read only when it answers true; else those bytes are all.
    using HeadCheck = std::function<bool(std::string_view head, std::size_t size)>;
    virtual std::string readJudged(const std::filesystem::path& file, std::size_t limit, std::size_t head,
                                   const HeadCheck& proceed) const;
    // The entries of a folder, "." and ".." left out; ENOENT when there is
    // none, ENOTDIR or ELOOP when `folder` is a file or a symbolic link.
    virtual std::vector<CloudFolderEntry> list(const std::filesystem::path& folder) const;
    // What is at `path`, nothing when nothing is; other errors are thrown.
    virtual std::optional<CloudEntryKind> kind(const std::filesystem::path& path) const;
    // The identity of the regular file at `path`, nothing when none is there.
    virtual std::optional<CloudFileIdentity> identity(const std::filesystem::path& path) const;
    // What is at `path`, in one look (never followed); no kind when no such
    // name is there (ENOENT, on the way too). What else keeps it from being
    // reached (a file or a link on the way) is thrown.
    virtual CloudEntryStatus status(const std::filesystem::path& path) const;
    // The identity of the folder at `path` (a link is none), nothing when none is there.
    virtual std::optional<CloudFileIdentity> folderIdentity(const std::filesystem::path& path) const;
    // The folder and its missing parents, with `mode`.
    virtual void makeFolders(const std::filesystem::path& folder, mode_t mode) const;
    // Writes `bytes` as described above. Without `replace` an existing file
    // stays as it is and EEXIST is thrown.
    virtual void write(const std::filesystem::path& file, std::string_view bytes, mode_t mode, bool replace) const;
    // 0 when the folder exists and (with `forWriting`) may be written, else
    // the errno that says why not (ENOENT, ENOTDIR, EACCES, EROFS, EIO, ...).
    virtual int probe(const std::filesystem::path& folder, bool forWriting) const;
    // Whether anything is at `path`.
    virtual bool exists(const std::filesystem::path& path) const;
    // Gives a file another name in its folder; EEXIST when that name is taken.
    virtual void rename(const std::filesystem::path& from, const std::filesystem::path& to) const;

    // Paths below `folder` reach no further than it: a symbolic link where a
    // folder on their way belongs fails a call as one at the end does (ELOOP;
    // nothing for `kind`, `identity` and `exists`), and `makeFolders` makes
    // no folder through one (ENOTDIR). The folder itself, and paths elsewhere,
    // resolve as the system resolves them: it may be a link, the user's
    // choice. Any thread.
    void confineBelow(const std::filesystem::path& folder);

private:
    // The confined folder `path` lies below, and the way from it (names, one separator between them).
    struct Confined {
        std::string root;
        std::string relative;
    };
    // Nothing when `path` lies below no confined folder.
    std::optional<Confined> beneath(const std::filesystem::path& path) const;

    mutable std::mutex mutex_;
    std::vector<std::filesystem::path> confined_;
};

}  // namespace vyre
