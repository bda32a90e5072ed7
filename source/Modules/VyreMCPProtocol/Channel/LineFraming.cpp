#include "VyreMCPProtocol/Channel/LineFraming.hpp"

#include <cstring>

namespace vyre {

std::string LineFraming::encode(const Message& message) {
    std::string bytes;
    bytes.reserve(message.size() + 1);
    bytes.append(message);
    bytes.push_back('\n');
    return bytes;
}

std::vector<LineFraming::Message> LineFraming::decode(std::string& buffer) {
    std::vector<Message> lines;
    std::size_t start = 0;
    while (start < buffer.size()) {
        const void* found = std::memchr(buffer.data() + start, '\n', buffer.size() - start);
        if (!found) break;
        auto end = static_cast<std::size_t>(static_cast<const char*>(found) - buffer.data());
        if (end > start) lines.emplace_back(buffer, start, end - start);
        start = end + 1;
    }
    // One erase per block keeps many short lines linear.
    buffer.erase(0, start);
    return lines;
}

}  // namespace vyre
