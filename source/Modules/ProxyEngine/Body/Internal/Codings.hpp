#pragma once

#include <optional>
#include <string_view>

namespace vyre::internal {

enum class Coding { gzip, deflate, brotli, zstd };

// The largest zstd window accepted, as a power of two: 8 MiB, what HTTP
// content coding requires a decoder to support. A frame asking for more is
// damaged data, not a reason to reserve up to 2 GiB.
constexpr int kZstdWindowLogMax = 23;

// The codec of a lowercased coding name; "x-gzip" is gzip.
inline std::optional<Coding> codingNamed(std::string_view lowered) {
    if (lowered == "gzip" || lowered == "x-gzip") return Coding::gzip;
    if (lowered == "deflate") return Coding::deflate;
    if (lowered == "br") return Coding::brotli;
    if (lowered == "zstd") return Coding::zstd;
    return std::nullopt;
}

}  // namespace vyre::internal
