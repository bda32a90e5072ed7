#pragma once

// The frames of the core socket. On the wire (integers unsigned, big-endian):
//
//     L (4 bytes) = 4 + H + P | H (4 bytes) | header (H bytes) | payload (P bytes)
//
// Frames follow each other without padding. A reader refuses L < 4 or
// L > maxFrameLength as soon as the four length bytes are there, so no peer
// can make it buffer more than one frame of at most 0x20000004 bytes.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace vyre {

struct WireFrame {
    std::string header;
    std::string payload;

    friend bool operator==(const WireFrame&, const WireFrame&) = default;
};

struct WireFraming {
    using Message = WireFrame;

    static constexpr std::uint32_t maxFrameLength = 0x20000000;

    // Bytes that can never form a frame; the stream cannot resynchronise.
    struct Malformed : std::runtime_error {
        Malformed() : std::runtime_error("malformed frame") {}
    };
    // A frame that no reader would accept; the writer refuses it.
    struct TooLarge : std::length_error {
        TooLarge() : std::length_error("frame larger than the wire allows") {}
    };

    // The bytes of one frame; throws TooLarge above maxFrameLength.
    static std::string encode(const WireFrame& frame);
    // Every complete frame at the front of the buffer, in order; an
    // incomplete tail stays. Throws Malformed (and returns nothing of this
    // call) on an impossible length or header length.
    static std::vector<WireFrame> decode(std::string& buffer);
};

}  // namespace vyre
