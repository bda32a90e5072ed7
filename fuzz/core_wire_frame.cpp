// Frames of the core socket as any local peer sends them: socket bytes cut
// into frames, each header read as an agent message (hello, call, result,
// access, part with its payload) and the frame decoded as a core envelope with its payload
// references. The first byte picks the input's form: even (2 times k), the
// rest is the socket stream, arriving in pieces of k bytes (0: all at once);
// odd, the next two bytes give the header's length and the rest is one
// frame's header and payload. Decoding may only fail with the documented
// errors. Frames encode back to the bytes they came from, the frames read
// are the stream's first bytes exactly, and the rest waits. An agent message
// writes out and reads back the same; a decoded envelope must encode, decode
// again and encode to the same payload and a header of the same length (maps
// and sets may reorder their entries).

#include <string>
#include <vector>

#include "Support/FuzzSupport.hpp"
#include "VyreCoreKit/Wire/PayloadFrameCoder.hpp"
#include "VyreMCPProtocol/Wire/MCPWire.hpp"

// libFuzzer options: -max_len=8192

using namespace vyre;

namespace {

std::optional<CoreEnvelope> decodeOrNothing(const WireFrame& frame) {
    try {
        return PayloadFrameCoder::decodeCoreEnvelope(frame);
    } catch (const JSONParseError&) {
    } catch (const JSONDecodeError&) {
    } catch (const PayloadFrameCoder::Malformed&) {
    }
    return std::nullopt;
}

void checkAgentMessage(const WireFrame& frame) {
    const std::optional<MCPWire::Message> message = MCPWire::Message::fromFrame(frame);
    if (!message) return;
    const std::optional<MCPWire::Message> reread = MCPWire::Message::fromFrame(message->frame());
    FUZZ_CHECK(reread && *reread == *message);
    FUZZ_CHECK(reread->encoded() == message->encoded());
    // Only a part's payload is its own; every other message has none.
    FUZZ_CHECK(message->frame().payload == (message->as<MCPWire::Part>() ? frame.payload : std::string()));
}

void checkFrame(const WireFrame& frame) {
    checkAgentMessage(frame);
    const auto envelope = decodeOrNothing(frame);
    if (!envelope) return;
    const WireFrame once = PayloadFrameCoder::encode(*envelope);
    const auto again = PayloadFrameCoder::decodeCoreEnvelope(once);
    FUZZ_CHECK(again.has_value());
    const WireFrame twice = PayloadFrameCoder::encode(*again);
    FUZZ_CHECK(twice.payload == once.payload);
    FUZZ_CHECK(twice.header.size() == once.header.size());
}

void checkStream(std::string_view bytes, std::size_t pieceSize) {
    if (pieceSize == 0) pieceSize = bytes.size() + 1;
    std::string buffer;
    std::string consumed;
    for (std::size_t offset = 0; offset < bytes.size(); offset += pieceSize) {
        buffer.append(bytes.substr(offset, pieceSize));
        std::vector<WireFrame> frames;
        try {
            frames = WireFraming::decode(buffer);
        } catch (const WireFraming::Malformed&) {
            return;
        }
        for (const WireFrame& frame : frames) {
            const std::string encoded = WireFraming::encode(frame);
            consumed += encoded;
            std::string again = encoded;
            const std::vector<WireFrame> back = WireFraming::decode(again);
            FUZZ_CHECK(back.size() == 1 && back[0] == frame && again.empty());
            checkFrame(frame);
        }
    }
    FUZZ_CHECK(consumed + buffer == bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    const std::uint8_t form = input.byte();
    if (form % 2 == 0) {
        checkStream(input.rest(), form / 2);
        return 0;
    }
    const std::size_t headerLength = input.byte() | (static_cast<std::size_t>(input.byte()) << 8);
    WireFrame frame;
    frame.header = std::string(input.bytes(headerLength));
    frame.payload = std::string(input.rest());
    checkFrame(frame);
    return 0;
}
