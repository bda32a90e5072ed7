// Server-sent event streams cut into events, and line-delimited streams into
// lines, as their decoded bytes arrive. The first byte picks the largest
// event (1 to 255 bytes, 0: the default 1 MiB), the second the size of the
// pieces fed (its low 7 bits, 0: all at once) and, with its high bit, lines
// instead of events; the rest is the stream. The events must be what a plain
// search for the first separator gives, up to the first event that is too
// long, which must fail.

#include <string>
#include <vector>

#include "ProxyEngine/Body/ContentEncodingDecoder.hpp"
#include "ProxyEngine/Proxy/Rules/EventStreamSplitter.hpp"
#include "Support/FuzzSupport.hpp"

using namespace vyre;

namespace {

// The events by a direct search: at each position in turn, does a separator start here?
std::vector<std::string_view> referenceEvents(std::string_view stream, EventStreamSplitter::Unit unit) {
    std::vector<std::string_view> events;
    while (!stream.empty()) {
        std::size_t end = stream.size();
        for (std::size_t at = 0; at < stream.size(); ++at) {
            const auto rest = stream.substr(at);
            std::size_t length = 0;
            if (unit == EventStreamSplitter::Unit::line) {
                if (rest.starts_with('\n')) length = 1;
            } else {
                if (rest.starts_with("\n\n") || rest.starts_with("\r\r")) length = 2;
                if (rest.starts_with("\r\n\r\n")) length = 4;
            }
            if (length > 0) {
                end = at + length;
                break;
            }
        }
        events.push_back(stream.substr(0, end));
        stream.remove_prefix(end);
    }
    return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    const std::size_t maximum = input.byte();
    const auto pieces = input.byte();
    std::size_t pieceSize = pieces & 0x7F;
    const auto unit = pieces & 0x80 ? EventStreamSplitter::Unit::line : EventStreamSplitter::Unit::event;
    const std::string_view stream = input.rest();
    if (pieceSize == 0) pieceSize = stream.size() + 1;

    EventStreamSplitter splitter(maximum == 0 ? EventStreamSplitter::kDefaultMaximumEventSize : maximum, unit);
    std::vector<std::string> events;
    const auto collect = [&events](std::string_view event) { events.emplace_back(event); };
    bool failed = false;
    try {
        for (std::size_t offset = 0; offset < stream.size(); offset += pieceSize) {
            splitter.append(stream.substr(offset, pieceSize), collect);
        }
        splitter.finish(collect);
    } catch (const ContentEncodingDecoder::DecodeError& error) {
        FUZZ_CHECK(error.kind() == ContentEncodingDecoder::DecodeError::Kind::outputSizeLimitExceeded);
        failed = true;
    }
    const auto expected = referenceEvents(stream, unit);
    const std::size_t limit = maximum == 0 ? EventStreamSplitter::kDefaultMaximumEventSize : maximum;
    std::size_t fitting = 0;
    while (fitting < expected.size() && expected[fitting].size() <= limit) ++fitting;
    FUZZ_CHECK(failed == (fitting < expected.size()));
    FUZZ_CHECK(events.size() == fitting);
    for (std::size_t i = 0; i < events.size(); ++i) FUZZ_CHECK(events[i] == expected[i]);
    if (!failed) FUZZ_CHECK(splitter.bufferedBytes() == 0);
    return 0;
}
