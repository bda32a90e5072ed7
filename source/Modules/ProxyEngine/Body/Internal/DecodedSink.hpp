#pragma once

// Undoing one content coding with the decoded bytes handed on in pieces
// instead of kept: for a caller that wants part of a large body, or only
// what decoding it shows.

#include <cstdint>
#include <string_view>

namespace vyre::ContentEncodingDecoder {

// Receives the decoded bytes in order.
class DecodedSink {
public:
    virtual ~DecodedSink() = default;
    // Forget what came so far: a deflate body is read a second way after the
    // first fails, from its start.
    virtual void restart() = 0;
    virtual void append(std::string_view piece) = 0;
};

// As the collecting decode, with the same failures and the same limit; the
// sink has seen the bytes before a failure. Whatever the sink throws ends
// the decoding and reaches the caller.
void decode(std::string_view encoded, std::string_view encoding, std::int64_t limit, DecodedSink& sink);

}  // namespace vyre::ContentEncodingDecoder
