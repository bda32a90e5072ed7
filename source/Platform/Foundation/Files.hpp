#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "Platform/Foundation/FileDescriptor.hpp"

namespace vyre {

// The user's home folder: $HOME when set and not empty, else "/".
std::filesystem::path homeDirectory();

// The Application Support folder: $XDG_DATA_HOME, else ~/.local/share.
std::filesystem::path applicationSupportDirectory();

// Creates `path` and any missing parents with mode 0700; folders that exist
// keep their mode. Throws std::filesystem::filesystem_error.
void createPrivateDirectories(const std::filesystem::path& path);

// The named data folder under Application Support, created (0700) when missing.
std::filesystem::path dataFolder(std::string_view name);

// Reads a whole file. Throws std::system_error carrying errno (ENOENT when
// the file does not exist).
std::string readFile(const std::filesystem::path& path);
// The same for a regular file only: a folder, a FIFO or a device is refused
// (std::system_error) without being read or waited on.
std::string readRegularFile(const std::filesystem::path& path);

// Writes through a temporary file in the same folder, created with `mode`
// before any byte is written, then renamed over `path`: readers see the old
// or the new content, never a part, and never looser permissions.
// Throws std::system_error.
void writeFileAtomically(const std::filesystem::path& path, std::string_view contents, mode_t mode = 0600);

// The same for contents written piece by piece: the temporary file is made
// at once, takes every write, and replaces `path` at commit; one never
// committed is removed. Every operation throws std::system_error.
class AtomicFileWriter {
public:
    explicit AtomicFileWriter(std::filesystem::path path, mode_t mode = 0600);
    ~AtomicFileWriter();
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

    void write(std::string_view bytes);
    // Syncs, closes and renames; nothing may be written after.
    void commit();

private:
    [[noreturn]] void fail(const std::string& what);

    std::filesystem::path path_;
    std::filesystem::path temporary_;
    FileDescriptor fd_;
};

}  // namespace vyre
