#include "ProxyEngine/Body/HTTPBodyText.hpp"

#include <algorithm>

#include "Platform/Channels/HTTP1/HTTPTypes.hpp"
#include "Platform/Foundation/Text.hpp"
#include "ProxyEngine/Body/HTTPBodyDecoder.hpp"
#include "ProxyEngine/Body/HTTPCharset.hpp"

namespace vyre::HTTPBodyText {

namespace {

constexpr std::int64_t kDecodedLimit = 268'435'456;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (isASCII(a) && isASCII(b)) return vyre::equalsIgnoringCase(a, b);
    return foldCase(a) == foldCase(b);
}

}  // namespace

std::optional<std::string_view> headerValue(std::string_view name, std::span<const HeaderPair> headers) {
    for (const HeaderPair& header : headers) {
        if (equalsIgnoringCase(header.name, name)) return header.value;
    }
    return std::nullopt;
}

bool isTextual(const ContentType& type) {
    switch (type.kind()) {
        case ContentType::Kind::json:
        case ContentType::Kind::xml:
        case ContentType::Kind::html:
        case ContentType::Kind::formUrlEncoded:
        case ContentType::Kind::plainText: return true;
        default: return false;
    }
}

std::optional<std::string> text(const SharedBytes& body, std::span<const HeaderPair> headers, std::int64_t budget) {
    const std::optional<std::string_view> contentType = headerValue("content-type", headers);
    const auto decoded = HTTPBodyDecoder::decode(body, ContentType::Kind::unknown, contentType,
                                                 headerValue("content-encoding", headers), kDecodedLimit);
    if (!decoded) return std::nullopt;
    const auto status = decoded->status.kind;
    if (status == HTTPBodyDecoder::Status::Kind::unsupported || status == HTTPBodyDecoder::Status::Kind::failed) {
        return std::nullopt;
    }
    if (!isTextual(decoded->contentType)) return std::nullopt;

    const std::string_view bytes = decoded->renderedData.view();
    const std::size_t length =
        static_cast<std::size_t>(std::clamp<std::int64_t>(budget, 0, static_cast<std::int64_t>(bytes.size())));
    return HTTPCharset::decodeTextPrefix(bytes, length, contentType);
}

}  // namespace vyre::HTTPBodyText
