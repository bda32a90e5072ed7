#pragma once

// What a display or a search needs of a captured body without decoding it
// whole into memory: the status and content type that HTTPBodyDecoder::decode
// settles, the size of the rendered bytes (the decoded ones, or the raw body
// when its codings cannot be undone), one stretch of them, and, when asked,
// the SHA-256 digest of a body that is not text. What a costly body showed
// (never its bytes) is remembered, so asking again decodes it only as far as
// the stretch wanted, and a body past the decoded-size limit not at all.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ProxyEngine/Body/HTTPBodyDecoder.hpp"

namespace vyre::HTTPBodyDecoder {

struct BodyExcerpt {
    Status status;
    ContentType contentType;
    // Of the rendered bytes.
    std::uint64_t size = 0;
    // The rendered bytes from `offset` on, at most the length asked for.
    std::uint64_t offset = 0;
    std::string bytes;
    // 32 bytes, for a body whose type is not text, when asked for.
    std::optional<std::string> sha256;

    // The rendered bytes are the decoded body (decoded, identity).
    bool isDecoded() const { return status.kind == Status::Kind::decoded || status.kind == Status::Kind::identity; }
    // DecodedBody::decodingNote of the same status.
    std::optional<std::string> statusMessage() const;
};

// As decode() with the same arguments, keeping the rendered bytes from
// `offset` on, at most `length` of them. Absent exactly when the body is
// empty. Never throws.
std::optional<BodyExcerpt> excerpt(const SharedBytes& body, const ContentType& known,
                                   std::optional<std::string_view> contentType,
                                   std::optional<std::string_view> contentEncoding, std::int64_t limit,
                                   std::uint64_t offset, std::uint64_t length, bool digest);

}  // namespace vyre::HTTPBodyDecoder
