#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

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

}  // namespace vyre
