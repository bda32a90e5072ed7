// HTTP/1 responses from origins, as the relay's client side reads them. The
// first bytes choose the decoder's settings, the requests written before
// (their methods decide HEAD and CONNECT framing) and how the bytes arrive.

#include "Platform/Channels/HTTP1/HTTPDecoder.hpp"
#include "Support/HTTPPartChecks.hpp"

using namespace vyre;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static constexpr const char* kMethods[] = {"GET", "HEAD", "CONNECT", "POST"};
    fuzz::FuzzInput input(data, size);
    const std::uint8_t settings = input.byte();
    const auto informational = (settings & 1) ? HTTPResponseDecoder::InformationalResponseStrategy::drop
                                              : HTTPResponseDecoder::InformationalResponseStrategy::forward;
    const auto leftover = (settings & 2) ? ByteToMessageHandler::LeftoverStrategy::forward
                                         : ByteToMessageHandler::LeftoverStrategy::drop;
    const std::size_t headLimit = (settings & 4) ? 64 + input.byte() : kDefaultMaximumHTTPHeadSize;
    const std::size_t requests = (settings >> 3) & 3;
    const std::size_t pieceSize = input.byte() % 17;

    auto channel = EmbeddedChannel::make({std::make_shared<HTTPResponseDecoder>(leftover, informational, headLimit)});
    for (std::size_t i = 0; i < requests; ++i) {
        const char* method = kMethods[input.choice(std::size(kMethods))];
        channel->writeOutbound(HTTPRequestPart(HTTPRequestHead{HTTPVersion::http1_1(), method, "/", {}}));
        channel->writeOutbound(HTTPRequestPart(HTTPEnd{}));
    }
    fuzz::HTTPPartChecker<HTTPResponsePart, void (*)(const HTTPResponseHead&)> checker(
        channel, [](const HTTPResponseHead& head) { FUZZ_CHECK(head.status.code >= 100 && head.status.code <= 999); });
    checker.feed(input.rest(), pieceSize);
    checker.finish();
    return 0;
}
