// Bodies decoded as they arrive (event streams, rewriting on the fly). The
// first byte says how many codings the Content-Encoding names (up to 15),
// one byte each picks one, the next byte the size of the chunks fed (0: all
// at once); the rest is the body. The receiver stops at 1 MiB, as a real one
// would. A lone zstd coding whose frame asks for a window past 8 MiB, or is
// in a format from before zstd 1.0, must not decode.
// libFuzzer options: -malloc_limit_mb=64

#include <vector>

#include "ProxyEngine/Body/StreamingContentDecoder.hpp"
#include "Support/FuzzSupport.hpp"
#include "Support/ZstdFrames.hpp"

using namespace vyre;
using ContentEncodingDecoder::DecodeError;

namespace {

struct Enough {};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static constexpr std::string_view kCodings[] = {"gzip", "x-gzip", "deflate", "br", "zstd", "identity", " GZip , br"};
    constexpr std::size_t kEnough = 1 << 20;
    fuzz::FuzzInput input(data, size);
    std::vector<std::string_view> codings(input.byte() % 16);
    for (auto& coding : codings) coding = kCodings[input.choice(std::size(kCodings))];
    std::size_t chunkSize = input.byte();
    const std::string_view body = input.rest();
    if (chunkSize == 0) chunkSize = body.size() + 1;

    std::size_t received = 0;
    auto receiver = [&](std::string_view piece) {
        FUZZ_CHECK(piece.size() <= 65536);
        received += piece.size();
        if (received > kEnough) throw Enough();
    };
    try {
        StreamingContentDecoder decoder{std::span<const std::string_view>(codings)};
        FUZZ_CHECK(decoder.stageCount() <= StreamingContentDecoder::kMaximumCodings);
        for (std::size_t offset = 0; offset < body.size(); offset += chunkSize) {
            decoder.decode(body.substr(offset, chunkSize), receiver);
        }
        decoder.finish();
    } catch (const DecodeError&) {
        return 0;
    } catch (const Enough&) {
        return 0;
    }
    if (codings.size() == 1 && codings[0] == "zstd" && received > 0) {
        FUZZ_CHECK(fuzz::firstZstdFrameIsAcceptable(body));
    }
    return 0;
}
