#pragma once

// Which headers carry credentials, and a placeholder for a secret value.

#include <array>
#include <string>
#include <string_view>
#include <unordered_set>

namespace vyre::SensitiveHeaderClassifier {

// Lowercased names of headers whose values are secrets.
const std::unordered_set<std::string_view>& sensitiveHeaderNames();
// Lowercased name endings that mark a header as secret, in order.
inline constexpr std::array<std::string_view, 7> sensitiveSuffixes = {
    "-token", "-secret", "-key", "-credential", "-credentials", "-password", "-signature",
};

// Whether the header's value is to be treated as a secret: its lowercased
// (untrimmed) name is a sensitive name or ends with a sensitive suffix.
bool isSensitive(std::string_view name);

// "(empty)" for an empty value, else bullets (4 below 16 characters, else one
// per 4 characters, at most 8), two spaces and "<n> chars", n counting
// user-perceived characters. Shows nothing of the value but its length.
std::string maskedValue(std::string_view value);

}  // namespace vyre::SensitiveHeaderClassifier
