#pragma once

#include <string>
#include <vector>

namespace vyre {

// One message per line: the framing of MCP on standard input and output.
// A message is the bytes of a line without its line feed; empty lines are
// skipped and a carriage return before the line feed stays in the message.
struct LineFraming {
    using Message = std::string;

    // The message followed by one line feed. The message is not inspected:
    // callers pass compact JSON, which never holds a raw line feed.
    static std::string encode(const Message& message);
    // Every complete line in the buffer; the tail after the last line feed
    // stays for later. Never throws.
    static std::vector<Message> decode(std::string& buffer);
};

}  // namespace vyre
