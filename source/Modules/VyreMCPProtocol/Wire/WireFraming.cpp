#include "VyreMCPProtocol/Wire/WireFraming.hpp"

namespace vyre {

namespace {

std::uint32_t readBigEndian(const std::string& bytes, std::size_t offset) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[offset + i])); };
    return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

void appendBigEndian(std::string& bytes, std::uint32_t value) {
    bytes.push_back(static_cast<char>(value >> 24));
    bytes.push_back(static_cast<char>(value >> 16));
    bytes.push_back(static_cast<char>(value >> 8));
    bytes.push_back(static_cast<char>(value));
}

}  // namespace

std::string WireFraming::encode(const WireFrame& frame) {
    std::uint64_t length = 4 + std::uint64_t(frame.header.size()) + frame.payload.size();
    if (length > maxFrameLength) throw TooLarge();
    std::string bytes;
    bytes.reserve(4 + length);
    appendBigEndian(bytes, static_cast<std::uint32_t>(length));
    appendBigEndian(bytes, static_cast<std::uint32_t>(frame.header.size()));
    bytes.append(frame.header);
    bytes.append(frame.payload);
    return bytes;
}

std::vector<WireFrame> WireFraming::decode(std::string& buffer) {
    std::vector<WireFrame> frames;
    std::size_t offset = 0;
    while (buffer.size() - offset >= 4) {
        std::uint32_t length = readBigEndian(buffer, offset);
        if (length < 4 || length > maxFrameLength) throw Malformed();
        if (buffer.size() - offset < 4 + std::size_t(length)) break;
        std::uint32_t headerLength = readBigEndian(buffer, offset + 4);
        if (headerLength > length - 4) throw Malformed();
        std::size_t headerStart = offset + 8;
        std::size_t payloadStart = headerStart + headerLength;
        frames.push_back(WireFrame{buffer.substr(headerStart, headerLength),
                                   buffer.substr(payloadStart, length - 4 - headerLength)});
        offset += 4 + std::size_t(length);
    }
    // One erase per read keeps many small frames linear.
    buffer.erase(0, offset);
    return frames;
}

}  // namespace vyre
