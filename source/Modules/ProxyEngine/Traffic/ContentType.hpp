#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Platform/JSON/JSONReader.hpp"
#include "Platform/JSON/JSONWriter.hpp"

namespace vyre {

// The kind of a message body, classified by its MIME type.
class ContentType {
public:
    enum class Kind : std::uint8_t { json, xml, html, image, formUrlEncoded, multipartFormData, plainText, binary, unknown };

    ContentType() = default;
    // Any kind; an image made this way has the empty subtype.
    constexpr ContentType(Kind kind) : kind_(kind) {}
    static ContentType image(std::string subtype) {
        ContentType type(Kind::image);
        type.imageSubtype_ = std::move(subtype);
        return type;
    }

    // Classifies a Content-Type value (parameters allowed); absent is unknown.
    static ContentType fromMimeType(std::optional<std::string_view> mimeType);
    // The same classification under the name the HAR reader and persistence use.
    static ContentType fromContentTypeHeader(std::optional<std::string_view> value) { return fromMimeType(value); }

    Kind kind() const { return kind_; }
    // The subtype of an image ("png"); empty for every other kind.
    const std::string& imageSubtype() const { return imageSubtype_; }

    // Same kind, whatever the image subtype.
    bool isSameKind(const ContentType& other) const { return kind_ == other.kind_; }
    // "JSON", "XML", "HTML", "Image", "Form", "Multipart", "Text", "Binary", "Unknown".
    std::string_view displayName() const;
    // The kinds offered for filtering, in order (an image with the empty subtype; no unknown).
    static std::span<const ContentType> filterOptions();

    // Same kind and, for images, the same subtype (compared case-sensitively).
    friend bool operator==(const ContentType&, const ContentType&) = default;

private:
    Kind kind_ = Kind::unknown;
    std::string imageSubtype_;
};

// Keyed enumeration form: {"json":{}}, {"image":{"_0":"png"}}.
template <>
struct JSONCoding<ContentType> {
    static void write(JSONWriter& writer, const ContentType& type);
    static ContentType read(const JSONReader& reader);
};

}  // namespace vyre
