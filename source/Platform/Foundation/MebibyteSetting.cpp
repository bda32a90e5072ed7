#include "Platform/Foundation/MebibyteSetting.hpp"

#include <charconv>
#include <cstdlib>
#include <string>

#include "Platform/Foundation/Logger.hpp"

namespace vyre {

std::optional<std::uint64_t> parseMebibytes(std::string_view text, std::uint64_t largestMiB) {
    std::uint64_t mebibytes = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), mebibytes);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (mebibytes < 1 || mebibytes > largestMiB) return std::nullopt;
    return mebibytes << 20;
}

std::uint64_t mebibytesFromEnvironment(const char* variable, std::uint64_t largestMiB, std::uint64_t defaultBytes,
                                       const Logger& log, std::string_view withDefault) {
    const char* text = std::getenv(variable);
    if (!text) return defaultBytes;
    if (const auto parsed = parseMebibytes(text, largestMiB)) return *parsed;
    log.warning(std::string(variable) + " is not a whole number of MiB from 1 to " + std::to_string(largestMiB) + "; " +
                std::string(withDefault));
    return defaultBytes;
}

}  // namespace vyre
