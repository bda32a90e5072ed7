#pragma once

// What the three rule records share: the match mode kept as raw text.

#include <string>
#include <string_view>

#include "ProxyEngine/Rules/MatchMode.hpp"

namespace vyre::rulerecord {

// Writing gives only "glob" or "regex".
inline std::string matchModeText(MatchMode mode) { return std::string(rawValue(mode)); }

// Exactly "regex" is regex; every other text, other letter cases included, is glob.
inline MatchMode matchMode(std::string_view text) {
    return text == rawValue(MatchMode::regex) ? MatchMode::regex : MatchMode::glob;
}

}  // namespace vyre::rulerecord
