// Whole bodies under one content coding, as captured bodies are decoded for
// display and search: the first byte picks the coding, the rest is the body,
// and the output limit is 1 MiB. A zstd frame that asks for a window past
// 8 MiB, or one in a format from before zstd 1.0, must not decode (the
// decoder would reserve the window first).
// libFuzzer options: -malloc_limit_mb=64

#include "ProxyEngine/Body/ContentEncodingDecoder.hpp"
#include "Support/FuzzSupport.hpp"
#include "Support/ZstdFrames.hpp"

using namespace vyre;
using ContentEncodingDecoder::DecodeError;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static constexpr std::string_view kCodings[] = {"gzip", "x-gzip", "deflate", "br", "zstd", "ZSTD", "compress"};
    constexpr std::int64_t kLimit = 1 << 20;
    fuzz::FuzzInput input(data, size);
    const std::string_view coding = kCodings[input.choice(std::size(kCodings))];
    const std::string_view body = input.rest();
    try {
        const std::string decoded = ContentEncodingDecoder::decode(body, coding, kLimit);
        FUZZ_CHECK(decoded.size() <= static_cast<std::size_t>(kLimit));
        if (coding == "zstd" || coding == "ZSTD") FUZZ_CHECK(fuzz::firstZstdFrameIsAcceptable(body));
    } catch (const DecodeError& error) {
        FUZZ_CHECK((error.kind() == DecodeError::Kind::unsupportedEncoding) == (coding == "compress"));
    }
    return 0;
}
