// Whole bodies under one content coding, as captured bodies are decoded for
// display and search: the first byte picks the coding, the rest is the body,
// and the output limit is 1 MiB.

#include "ProxyEngine/Body/ContentEncodingDecoder.hpp"
#include "Support/FuzzSupport.hpp"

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
    } catch (const DecodeError& error) {
        FUZZ_CHECK((error.kind() == DecodeError::Kind::unsupportedEncoding) == (coding == "compress"));
    }
    return 0;
}
