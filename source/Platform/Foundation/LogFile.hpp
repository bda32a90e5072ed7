#pragma once

// A log file that a program's standard error goes to, kept to a bounded
// size: once it reaches its limit it is moved to "<file>.old" (replacing the
// one before) and writing goes on in a new file, so at most about twice the
// limit is kept.

#include <cstdint>
#include <filesystem>

#include "Platform/Foundation/FileDescriptor.hpp"

namespace vyre::LogFile {

// Opens `file` for appending (0600, its folder made 0700 when missing),
// moving it aside first when it has reached `limit` bytes. Throws
// std::system_error or std::filesystem::filesystem_error.
FileDescriptor openForAppend(const std::filesystem::path& file, std::uintmax_t limit);

// When standard error is `file` (the same file, not only the same name),
// Logger moves it aside and continues in a new file whenever a line it wrote
// left it at `limit` bytes or more. Answers whether standard error is that
// file; when it is not, nothing changes.
bool boundStandardError(const std::filesystem::path& file, std::uintmax_t limit);
void unboundStandardError();

}  // namespace vyre::LogFile
