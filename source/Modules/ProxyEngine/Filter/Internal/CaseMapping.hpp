#pragma once

#include <string>
#include <string_view>

#include "Platform/Foundation/Text.hpp"

namespace vyre::detectors {

// `lowercased` (or `uppercased`) into a buffer that keeps its room between
// requests; ASCII text, the common case, is mapped in place.
inline void mapCaseInto(std::string_view text, std::string& out, bool upper) {
    if (!isASCII(text)) {
        out = upper ? uppercased(text) : lowercased(text);
        return;
    }
    out.assign(text);
    const char from = upper ? 'a' : 'A';
    for (char& c : out) {
        if (c >= from && c <= from + 25) c = static_cast<char>(c - from + (upper ? 'A' : 'a'));
    }
}

}  // namespace vyre::detectors
