#pragma once

#include <optional>
#include <string_view>

namespace vyre::internal {

enum class Coding { gzip, deflate, brotli, zstd };

// The codec of a lowercased coding name; "x-gzip" is gzip.
inline std::optional<Coding> codingNamed(std::string_view lowered) {
    if (lowered == "gzip" || lowered == "x-gzip") return Coding::gzip;
    if (lowered == "deflate") return Coding::deflate;
    if (lowered == "br") return Coding::brotli;
    if (lowered == "zstd") return Coding::zstd;
    return std::nullopt;
}

}  // namespace vyre::internal
