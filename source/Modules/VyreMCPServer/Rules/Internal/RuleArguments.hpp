#pragma once

// Argument readers the folder and rules-file tools share.

#include <optional>
#include <string>
#include <string_view>

#include "Platform/Foundation/Text.hpp"
#include "VyreMCPServer/Arguments/ToolArguments.hpp"

namespace vyre::ruleargs {

inline constexpr std::string_view folderHint = "a folder id from list_rules";

// Trimmed of white space and line breaks at both ends; nothing when absent
// or blank.
inline std::optional<std::string> trimmedName(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const std::string_view inner = trimWhitespaceAndNewlines(*text);
    if (inner.empty()) return std::nullopt;
    return std::string(inner);
}

}  // namespace vyre::ruleargs
