#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "Platform/JSON/RawValueCoding.hpp"
#include "Platform/JSON/JSONReader.hpp"
#include "Platform/JSON/JSONWriter.hpp"

namespace vyre {

// How a rule's URL pattern is read: a wildcard pattern that must match the
// whole target, or a regular expression found anywhere in it.
enum class MatchMode { glob, regex };

inline constexpr std::array<MatchMode, 2> kAllMatchModes = {MatchMode::glob, MatchMode::regex};

std::string_view rawValue(MatchMode mode);
template <>
std::optional<MatchMode> fromRawValue<MatchMode>(std::string_view text);

// A bare string, "glob" or "regex"; any other text fails with dataCorrupted.
template <>
struct JSONCoding<MatchMode> {
    static void write(JSONWriter& writer, MatchMode mode);
    static MatchMode read(const JSONReader& reader);
};

}  // namespace vyre
