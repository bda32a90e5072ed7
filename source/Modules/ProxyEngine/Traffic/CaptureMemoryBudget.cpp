#include "ProxyEngine/Traffic/CaptureMemoryBudget.hpp"

#include <string>

#include "Platform/Foundation/Logger.hpp"
#include "Platform/Foundation/MebibyteSetting.hpp"

namespace vyre {

namespace {

constexpr std::uint64_t kLargestCaptureBudgetMiB = 1 << 20;

}  // namespace

std::optional<std::uint64_t> CaptureMemoryBudget::parse(std::string_view text) {
    return parseMebibytes(text, kLargestCaptureBudgetMiB);
}

std::uint64_t CaptureMemoryBudget::fromEnvironment() {
    static const std::uint64_t budget = [] {
        static const Logger log("TrafficStore");
        return mebibytesFromEnvironment(variable, kLargestCaptureBudgetMiB, defaultBytes, log,
                                        "the live capture keeps up to " + std::to_string(defaultBytes >> 20) +
                                            " MiB of bodies");
    }();
    return budget;
}

}  // namespace vyre
