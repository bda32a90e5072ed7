#include "ProxyEngine/Traffic/CaptureMemoryBudget.hpp"

#include <charconv>
#include <cstdlib>
#include <string>

#include "Platform/Foundation/Logger.hpp"

namespace vyre {

namespace {

constexpr std::uint64_t kCaptureBudgetMiB = 1 << 20;
constexpr std::uint64_t kLargestCaptureBudgetMiB = 1 << 20;

}  // namespace

std::optional<std::uint64_t> CaptureMemoryBudget::parse(std::string_view text) {
    std::uint64_t mebibytes = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), mebibytes);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (mebibytes < 1 || mebibytes > kLargestCaptureBudgetMiB) return std::nullopt;
    return mebibytes * kCaptureBudgetMiB;
}

std::uint64_t CaptureMemoryBudget::fromEnvironment() {
    static const std::uint64_t budget = [] {
        const char* text = std::getenv(variable);
        if (!text) return defaultBytes;
        if (const auto parsed = parse(text)) return *parsed;
        static const Logger log("TrafficStore");
        log.warning(std::string(variable) + " is not a whole number of MiB from 1 to " + std::to_string(kLargestCaptureBudgetMiB) +
                    "; the live capture keeps up to " + std::to_string(defaultBytes / kCaptureBudgetMiB) + " MiB of bodies");
        return defaultBytes;
    }();
    return budget;
}

}  // namespace vyre
