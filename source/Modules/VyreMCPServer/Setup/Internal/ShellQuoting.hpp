#pragma once

#include <string>
#include <string_view>

#include "ProxyEngine/Body/CurlCommandBuilder.hpp"

namespace vyre {

// The text between single quotes, each inner quote written '\'' (POSIX shell).
inline std::string shellQuoted(std::string_view text) {
    return "'" + CurlCommandBuilder::escapeSingleQuotes(text) + "'";
}

}  // namespace vyre
