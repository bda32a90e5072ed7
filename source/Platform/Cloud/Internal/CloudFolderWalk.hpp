#pragma once

// Reaching a folder below an open one without following a symbolic link on
// the way, since anyone who can write the sync folder can put one anywhere
// in it: openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where the kernel
// has it, else one openat with O_NOFOLLOW per name.

#include <string>
#include <string_view>

#include "Platform/Foundation/FileDescriptor.hpp"

namespace vyre::CloudFolderWalk {

enum class Resolution { automatic, namePerName };

// Whether every name of `relative` is one `open` takes (no "." or "..", no
// separator first or last; repeated ones count as one), read as text.
bool isPlainRelative(std::string_view relative);

// The folder at `relative` (names only, no "." or ".." nor a leading "/")
// below the open folder `base`, opened with O_DIRECTORY | O_CLOEXEC and
// `flags` (O_PATH or O_RDONLY); `relative` empty opens `base` again. An
// invalid descriptor with errno set when it cannot be: ELOOP where a name on
// the way (or the last) is a symbolic link, ENOTDIR where it is anything else
// that is no folder, ENOENT where nothing is, EINVAL for a name it never takes.
FileDescriptor open(int base, const std::string& relative, int flags, Resolution resolution = Resolution::automatic);

}  // namespace vyre::CloudFolderWalk
