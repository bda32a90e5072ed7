#include "ProxyEngine/Body/HTTPBodyText.hpp"

#include <algorithm>

#include "Platform/Channels/HTTP1/HTTPTypes.hpp"
#include "Platform/Foundation/Text.hpp"
#include "ProxyEngine/Body/BodyExcerpt.hpp"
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
    const auto wanted = static_cast<std::uint64_t>(std::max<std::int64_t>(budget, 0));
    // A cut inside a character looks at the few bytes after it.
    const auto part = HTTPBodyDecoder::excerpt(body, ContentType::Kind::unknown, contentType,
                                               headerValue("content-encoding", headers), kDecodedLimit, 0, wanted + 8,
                                               false);
    if (!part || !part->isDecoded() || !isTextual(part->contentType)) return std::nullopt;
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, part->size));
    return HTTPCharset::decodeTextPrefix(part->bytes, length, contentType);
}

TextForm textForm(const SharedBytes& body, std::span<const HeaderPair> headers, std::int64_t budget) {
    const std::string_view raw = body.view();
    if (raw.empty()) return TextForm::none;
    if (!HTTPBodyDecoder::contentEncodings(headerValue("content-encoding", headers)).empty() ||
        HTTPBodyDecoder::looksLikeGzip(raw)) {
        return TextForm::coded;
    }
    const std::optional<std::string_view> contentType = headerValue("content-type", headers);
    if (!isTextual(HTTPBodyDecoder::detectContentType(contentType, ContentType(ContentType::Kind::unknown), raw))) {
        return TextForm::none;
    }
    const std::string_view prefix =
        raw.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(budget, 0)), raw.size())));
    // ASCII reads as itself in every charset a body may name.
    if (isASCII(prefix)) return TextForm::inPlace;
    if (HTTPCharset::encoding(contentType) == Charset::utf8 && isValidUTF8(prefix)) return TextForm::inPlace;
    return TextForm::recoded;
}

}  // namespace vyre::HTTPBodyText
