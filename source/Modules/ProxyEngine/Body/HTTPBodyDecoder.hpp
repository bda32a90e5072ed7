#pragma once

// Captured bodies made readable: content codings undone (with the codings
// guessed when a gzip body declares none), the content type settled by
// header and by sniffing, and what happened reported.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ProxyEngine/Traffic/ContentType.hpp"
#include "ProxyEngine/Traffic/SharedBytes.hpp"

namespace vyre::HTTPBodyDecoder {

// What happened to a body's content codings. The coding list is the whole
// list from the header (or the guessed "gzip"), never cut to a failing one.
struct Status {
    enum class Kind : std::uint8_t { decoded, unsupported, failed, identity };

    // Every coding undone; `inferred` when the list was guessed from the bytes.
    static Status decoded(std::vector<std::string> codings, bool inferred) {
        return {Kind::decoded, std::move(codings), inferred};
    }
    // A coding in the list is not one this system decodes.
    static Status unsupported(std::vector<std::string> codings) { return {Kind::unsupported, std::move(codings)}; }
    // Undoing a coding failed: damaged or cut-off data, the size limit.
    static Status failed(std::vector<std::string> codings) { return {Kind::failed, std::move(codings)}; }
    // No coding declared and none guessed.
    static Status identity() { return {Kind::identity, {}}; }

    Kind kind = Kind::identity;
    std::vector<std::string> codings;
    bool inferred = false;

    friend bool operator==(const Status&, const Status&) = default;
};

struct DecodedBody {
    // The body as captured.
    SharedBytes rawData;
    // The body with every coding undone; the raw body itself (shared) when
    // there was nothing to undo or undoing failed.
    SharedBytes renderedData;
    // Settled on the rendered bytes.
    ContentType contentType;
    Status status;

    // The rendered bytes when they are the decoded body (decoded, identity).
    std::optional<SharedBytes> decodedData() const;
    // One sentence on the codings: "Decoded br, gzip content-encoding.",
    // "... (inferred from bytes).", "Unsupported Content-Encoding: compress.",
    // "Failed to decode Content-Encoding: gzip."; absent for identity.
    std::optional<std::string> decodingNote() const;
    // The traffic tools' name for the note.
    std::optional<std::string> statusMessage() const { return decodingNote(); }

    friend bool operator==(const DecodedBody&, const DecodedBody&) = default;
};

// Undoes the codings of the Content-Encoding value, from the last to the
// first, each stage under `limit` decoded bytes; settles the content type
// from the Content-Type value, the type the caller already knows (unknown
// when none) and the decoded bytes. Absent exactly when the body is empty.
// Never throws.
std::optional<DecodedBody> decode(const SharedBytes& body, const ContentType& known,
                                  std::optional<std::string_view> contentType,
                                  std::optional<std::string_view> contentEncoding, std::int64_t limit);
inline std::optional<DecodedBody> decode(const std::optional<SharedBytes>& body, const ContentType& known,
                                         std::optional<std::string_view> contentType,
                                         std::optional<std::string_view> contentEncoding, std::int64_t limit) {
    if (!body) return std::nullopt;
    return decode(*body, known, contentType, contentEncoding, limit);
}

// The decoded bytes of a body worth searching as text; absent for an empty
// body, for multipart, binary and image types, when a coding cannot be
// undone, and for an unlabelled body that does not look like text.
std::optional<SharedBytes> searchableData(const SharedBytes& body, std::optional<std::string_view> contentType,
                                          std::optional<std::string_view> contentEncoding, std::int64_t limit);

// The codings of a Content-Encoding value in header order: split at commas,
// trimmed, lowercased, empty names and "identity" left out.
std::vector<std::string> contentEncodings(std::optional<std::string_view> value);
inline std::vector<std::string> encodingStages(std::optional<std::string_view> value) {
    return contentEncodings(value);
}

// The gzip magic: 1F 8B 08.
bool looksLikeGzip(std::string_view bytes);
inline bool hasGzipMagic(std::string_view bytes) { return looksLikeGzip(bytes); }

// Fewer than 5 % control bytes (other than tab, line feed and carriage
// return) among the first 1,024 bytes; true for no bytes.
bool looksLikeText(std::string_view bytes);
// Text whose first 2,048 bytes start with an HTML doctype or <html, or hold
// both <head and <body.
bool looksLikeHTML(std::string_view bytes);

// The type of decoded bytes: the Content-Type value's class, with plain text
// that looks like HTML taken as HTML; for an unclassified value the known
// type, or, when that is unknown too, what the bytes look like (JSON object
// or array, HTML, text, else binary).
ContentType detectContentType(std::optional<std::string_view> contentType, const ContentType& known,
                              std::string_view bytes);

}  // namespace vyre::HTTPBodyDecoder
