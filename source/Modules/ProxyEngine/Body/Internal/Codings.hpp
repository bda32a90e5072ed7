#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vyre::internal {

enum class Coding { gzip, deflate, brotli, zstd };

// The largest zstd window accepted, as a power of two: 8 MiB, what HTTP
// content coding requires a decoder to support. A frame asking for more is
// damaged data, not a reason to reserve up to 2 GiB.
constexpr int kZstdWindowLogMax = 23;

// Whether `bytes` open a frame in one of zstd's formats from before 1.0. The
// library still decodes those when the magic number reaches it in one piece,
// with windows of their own that the limit above does not reach; HTTP's zstd
// is the standard format only.
inline bool isLegacyZstdFrame(std::string_view bytes) {
    if (bytes.size() < 4) return false;
    const auto byte = [&](std::size_t i) { return std::uint32_t{static_cast<unsigned char>(bytes[i])}; };
    const std::uint32_t magic = byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
    return magic >= 0xFD2FB51E && magic < 0xFD2FB528;
}

// The codec of a lowercased coding name; "x-gzip" is gzip.
inline std::optional<Coding> codingNamed(std::string_view lowered) {
    if (lowered == "gzip" || lowered == "x-gzip") return Coding::gzip;
    if (lowered == "deflate") return Coding::deflate;
    if (lowered == "br") return Coding::brotli;
    if (lowered == "zstd") return Coding::zstd;
    return std::nullopt;
}

}  // namespace vyre::internal
