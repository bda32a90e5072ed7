// Captured body bytes read as text in the charset a Content-Type names. The
// first byte says where the Content-Type value ends (that many bytes follow;
// 255: none), then a byte for the prefix length; the rest is the body. Text
// out is always valid UTF-8.

#include "Platform/Foundation/Text.hpp"
#include "ProxyEngine/Body/HTTPCharset.hpp"
#include "Support/FuzzSupport.hpp"

using namespace vyre;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    const std::uint8_t typeLength = input.byte();
    std::optional<std::string_view> contentType;
    if (typeLength != 255) contentType = input.bytes(typeLength);
    const std::size_t prefixLength = input.byte();
    const std::string_view body = input.rest();

    (void)HTTPCharset::encoding(contentType);
    FUZZ_CHECK(isValidUTF8(HTTPCharset::decodeText(body, contentType)));
    FUZZ_CHECK(isValidUTF8(HTTPCharset::decodeTextPrefix(body, prefixLength, contentType)));
    return 0;
}
