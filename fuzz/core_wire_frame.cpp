// Frames of the core socket's app connection as a peer sends them: socket
// bytes cut into frames, each decoded as a core envelope with its payload
// references. The first byte picks the input's form: even, the rest is the
// socket stream; odd, the next two bytes give the header's length and the
// rest is one frame's header and payload. Decoding may only fail with the
// documented errors. A decoded envelope must encode, decode again and encode
// to the same payload and a header of the same length (maps and sets may
// reorder their entries).

#include "Support/FuzzSupport.hpp"
#include "VyreCoreKit/Wire/PayloadFrameCoder.hpp"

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

void checkFrame(const WireFrame& frame) {
    const auto envelope = decodeOrNothing(frame);
    if (!envelope) return;
    const WireFrame once = PayloadFrameCoder::encode(*envelope);
    const auto again = PayloadFrameCoder::decodeCoreEnvelope(once);
    FUZZ_CHECK(again.has_value());
    const WireFrame twice = PayloadFrameCoder::encode(*again);
    FUZZ_CHECK(twice.payload == once.payload);
    FUZZ_CHECK(twice.header.size() == once.header.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    if (input.byte() % 2 == 0) {
        std::string stream(input.rest());
        try {
            for (const auto& frame : WireFraming::decode(stream)) checkFrame(frame);
        } catch (const WireFraming::Malformed&) {
        }
        return 0;
    }
    const std::size_t headerLength = input.byte() | (static_cast<std::size_t>(input.byte()) << 8);
    WireFrame frame;
    frame.header = std::string(input.bytes(headerLength));
    frame.payload = std::string(input.rest());
    checkFrame(frame);
    return 0;
}
