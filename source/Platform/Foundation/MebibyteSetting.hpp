#pragma once

// A size the core's environment may set, as a whole number of MiB within a
// range (the rules' body limit, the live capture's memory budget).

#include <cstdint>
#include <optional>
#include <string_view>

namespace vyre {

class Logger;

// `text` as bytes; nothing when it is not a whole number of MiB from 1 to
// `largestMiB` (no sign, space or unit).
std::optional<std::uint64_t> parseMebibytes(std::string_view text, std::uint64_t largestMiB);

// The size `variable` names, `defaultBytes` when it is unset. Another value
// is ignored with a warning to `log`: "<variable> is not a whole number of
// MiB from 1 to <largestMiB>; <withDefault>".
std::uint64_t mebibytesFromEnvironment(const char* variable, std::uint64_t largestMiB, std::uint64_t defaultBytes,
                                       const Logger& log, std::string_view withDefault);

}  // namespace vyre
