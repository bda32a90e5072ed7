// Captured bodies made readable: the codings a Content-Encoding value names
// undone (or gzip guessed), the content type settled, the text for search.
// The first two bytes are the lengths of the Content-Type and the
// Content-Encoding values (255: no header), which follow; the rest is the
// body. The output limit is 1 MiB; nothing throws.
// libFuzzer options: -malloc_limit_mb=64

#include "ProxyEngine/Body/HTTPBodyDecoder.hpp"
#include "Support/FuzzSupport.hpp"

using namespace vyre;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::int64_t kLimit = 1 << 20;
    fuzz::FuzzInput input(data, size);
    const std::uint8_t typeLength = input.byte();
    const std::uint8_t encodingLength = input.byte();
    std::optional<std::string_view> contentType;
    std::optional<std::string_view> contentEncoding;
    if (typeLength != 255) contentType = input.bytes(typeLength);
    if (encodingLength != 255) contentEncoding = input.bytes(encodingLength);
    const SharedBytes body(std::string(input.rest()));

    const std::optional<HTTPBodyDecoder::DecodedBody> decoded =
        HTTPBodyDecoder::decode(body, ContentType(ContentType::Kind::unknown), contentType, contentEncoding, kLimit);
    FUZZ_CHECK(decoded.has_value() != body.empty());
    if (decoded) {
        FUZZ_CHECK(decoded->renderedData.size() <= static_cast<std::size_t>(kLimit) || decoded->renderedData == body);
        (void)decoded->decodingNote();
    }
    (void)HTTPBodyDecoder::searchableData(body, contentType, contentEncoding, kLimit);
    return 0;
}
