#pragma once

// Argument readers the folder and rules-file tools share.

#include <optional>
#include <string>
#include <string_view>

#include "Platform/Foundation/Text.hpp"
#include "VyreMCPServer/Arguments/ToolArguments.hpp"

namespace vyre::ruleargs {

inline constexpr std::string_view folderHint = "a folder id from list_rules";

// The member as an id; nothing when absent or null. Text that is no UUID
// fails with "`<key>` must be <hint>.".
inline std::optional<UUID> optionalID(const ToolArguments& arguments, std::string_view key, std::string_view hint) {
    const auto text = arguments.string(key);
    if (!text) return std::nullopt;
    const auto id = UUID::parse(*text);
    if (!id) throw ToolFailure("`" + std::string(key) + "` must be " + std::string(hint) + ".");
    return id;
}

// Trimmed of white space and line breaks at both ends; nothing when absent
// or blank.
inline std::optional<std::string> trimmedName(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const std::string_view inner = trimWhitespaceAndNewlines(*text);
    if (inner.empty()) return std::nullopt;
    return std::string(inner);
}

}  // namespace vyre::ruleargs
