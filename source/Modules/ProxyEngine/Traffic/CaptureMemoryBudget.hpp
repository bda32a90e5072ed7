#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vyre {

// The most memory the live capture's bodies take (TrafficStore's memory
// budget): 1 GiB, or the whole number of MiB from 1 to 1048576 that
// VYRE_CAPTURE_MEMORY_MIB names in the core's environment (read once;
// another value is logged and ignored). Not part of the stored
// configuration, whose format is the app's too.
struct CaptureMemoryBudget {
    static constexpr std::uint64_t defaultBytes = std::uint64_t(1) << 30;
    static constexpr const char* variable = "VYRE_CAPTURE_MEMORY_MIB";
    static std::uint64_t fromEnvironment();
    // The value of the variable as bytes; nothing when it is not a whole
    // number of MiB from 1 to 1048576.
    static std::optional<std::uint64_t> parse(std::string_view text);
};

}  // namespace vyre
