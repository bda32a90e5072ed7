// HTTP/1 requests from clients, as the proxy's listener reads them, with the
// answers written back through the response encoder in front of the decoder.
// The first bytes choose the leftover strategy, the head bound, the size of
// the pieces the bytes arrive in and the statuses of the answers. Every head
// has a method token, a target and valid fields; nothing comes after an error;
// an answer to an HTTP/1.0 request is never chunked, nor interim.

#include <deque>
#include <string>

#include "Platform/Channels/Core/EmbeddedChannel.hpp"
#include "Platform/Channels/HTTP1/HTTPDecoder.hpp"
#include "Platform/Channels/HTTP1/HTTPEncoder.hpp"
#include "Support/FuzzSupport.hpp"

using namespace vyre;

namespace {

void checkHead(const HTTPRequestHead& head) {
    FUZZ_CHECK(isHTTPToken(head.method));
    FUZZ_CHECK(!head.uri.empty());
    for (const auto& [name, value] : head.headers) {
        FUZZ_CHECK(isHTTPToken(name));
        FUZZ_CHECK(isValidHeaderValue(value));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static constexpr int kStatuses[] = {200, 204, 304, 101, 100, 400};
    fuzz::FuzzInput input(data, size);
    const std::uint8_t settings = input.byte();
    const auto leftover = (settings & 1) ? ByteToMessageHandler::LeftoverStrategy::forward
                                         : ByteToMessageHandler::LeftoverStrategy::drop;
    const std::size_t headLimit = (settings & 2) ? 64 + input.byte() : kDefaultMaximumHTTPHeadSize;
    const std::size_t pieceSize = (input.byte() % 17) + 1;
    const std::uint8_t statusChoices = input.byte();
    const std::string_view bytes = input.rest();

    auto channel = EmbeddedChannel::make(
        {std::make_shared<HTTPResponseEncoder>(), std::make_shared<HTTPRequestDecoder>(leftover, headLimit)});
    std::size_t answered = 0;
    bool inMessage = false;
    struct Unanswered {
        std::string method;
        bool http10 = false;
    };
    std::deque<Unanswered> unanswered;  // in the order final answers pair with them
    bool failed = false;
    for (std::size_t offset = 0; offset <= bytes.size(); offset += pieceSize) {
        if (offset < bytes.size()) channel->writeInbound(ByteBuffer(bytes.substr(offset, pieceSize)));
        FUZZ_CHECK(!failed || channel->inboundCount() == 0);
        failed = !channel->errors().empty();
        while (channel->inboundCount() > 0) {
            std::optional<HTTPRequestPart> part;
            try {
                part = channel->readInbound<HTTPRequestPart>();
            } catch (const MessageTypeMismatch&) {
                channel->readInbound<ByteBuffer>();  // bytes of the next protocol
                continue;
            }
            if (part->isHead()) {
                FUZZ_CHECK(!inMessage);
                checkHead(part->head());
                inMessage = true;
                unanswered.push_back({part->head().method, part->head().version < HTTPVersion::http1_1()});
            } else if (part->isEnd()) {
                FUZZ_CHECK(inMessage);
                inMessage = false;
                // Answer it; what an answer to HEAD carries never reaches the wire.
                const int status = kStatuses[(statusChoices >> (answered % 4)) % std::size(kStatuses)];
                ++answered;
                while (channel->readOutbound<ByteBuffer>()) {
                }
                channel->writeOutbound(HTTPResponsePart(HTTPResponseHead{HTTPVersion::http1_1(), status, {}}));
                channel->writeOutbound(HTTPResponsePart(ByteBuffer("body")));
                channel->writeOutbound(HTTPResponsePart(HTTPEnd{}));
                std::string wire;
                while (auto out = channel->readOutbound<ByteBuffer>()) wire += out->toString();
                const bool interim = status == 100;
                const bool answersHEAD = !unanswered.empty() && unanswered.front().method == "HEAD";
                const bool answersHTTP10 = !unanswered.empty() && unanswered.front().http10;
                if (!interim && !unanswered.empty()) unanswered.pop_front();
                // After a 101 the bytes belong to the next protocol, whatever the request was.
                const bool bodiless = interim || status == 204 || status == 304 || (answersHEAD && status != 101);
                if (interim && answersHTTP10) {
                    FUZZ_CHECK(wire.empty());
                } else if (bodiless) {
                    FUZZ_CHECK(wire.find("body") == std::string::npos && wire.ends_with("\r\n\r\n"));
                } else if (answersHTTP10) {
                    FUZZ_CHECK(wire.find("chunked") == std::string::npos && wire.ends_with("\r\n\r\nbody"));
                }
            }
        }
        if (!channel->isOpen()) break;
    }
    channel->finish();
    return 0;
}
