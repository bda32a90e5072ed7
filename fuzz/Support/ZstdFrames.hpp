#pragma once

// What the decoders' targets check of a zstd body that decoded: its first
// frame is in the standard format and asks for a window of at most 8 MiB.

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

#include <cstdint>
#include <string_view>

namespace vyre::fuzz {

inline bool firstZstdFrameIsAcceptable(std::string_view body) {
    if (body.size() >= 4) {
        const auto byte = [&](std::size_t i) { return std::uint32_t{static_cast<unsigned char>(body[i])}; };
        const std::uint32_t magic = byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
        // The formats from before zstd 1.0.
        if (magic >= 0xFD2FB51E && magic < 0xFD2FB528) return false;
    }
    ZSTD_frameHeader header{};
    return ZSTD_getFrameHeader(&header, body.data(), body.size()) != 0 || header.windowSize <= (std::uint64_t{8} << 20);
}

}  // namespace vyre::fuzz
