#include "ProxyEngine/Traffic/ContentType.hpp"

#include <array>
#include <string_view>
#include <unordered_set>

#include "Platform/Foundation/Text.hpp"

namespace vyre {

namespace {

constexpr std::array<std::string_view, 9> kCaseNames = {
    "json", "xml", "html", "image", "formUrlEncoded", "multipartFormData", "plainText", "binary", "unknown",
};

// The first piece of the value split at ";" that is not empty, as the
// platform's split with at most one split and empty pieces skipped gives it.
std::optional<std::string_view> firstPiece(std::string_view text) {
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = text.find(';', start);
        const std::string_view piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!piece.empty()) return piece;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

const std::unordered_set<std::string_view>& scriptAndQueryTypes() {
    static const std::unordered_set<std::string_view> types = {
        "application/javascript", "application/x-javascript", "application/ecmascript",
        "application/typescript", "application/sql",          "application/graphql",
    };
    return types;
}

}  // namespace

ContentType ContentType::fromMimeType(std::optional<std::string_view> mimeType) {
    if (!mimeType) return ContentType(Kind::unknown);
    const std::string lower = lowercased(*mimeType);
    const auto piece = firstPiece(lower);
    const std::string_view type = piece ? trimWhitespaceAndNewlines(*piece) : std::string_view(lower);

    if (type == "application/json" || type.ends_with("+json")) return Kind::json;
    if (type == "text/xml" || type == "application/xml" || type.ends_with("+xml")) return Kind::xml;
    if (type == "text/html") return Kind::html;
    if (type.starts_with("image/")) return image(std::string(type.substr(type.rfind("image/") + 6)));
    if (type == "application/x-www-form-urlencoded") return Kind::formUrlEncoded;
    if (type == "multipart/form-data") return Kind::multipartFormData;
    if (type == "application/octet-stream") return Kind::binary;
    if (type.starts_with("text/")) return Kind::plainText;
    if (scriptAndQueryTypes().contains(type)) return Kind::plainText;
    return Kind::unknown;
}

std::string_view ContentType::displayName() const {
    switch (kind_) {
        case Kind::json: return "JSON";
        case Kind::xml: return "XML";
        case Kind::html: return "HTML";
        case Kind::image: return "Image";
        case Kind::formUrlEncoded: return "Form";
        case Kind::multipartFormData: return "Multipart";
        case Kind::plainText: return "Text";
        case Kind::binary: return "Binary";
        case Kind::unknown: return "Unknown";
    }
    return "Unknown";
}

std::span<const ContentType> ContentType::filterOptions() {
    static const std::array<ContentType, 8> options = {
        Kind::json, Kind::xml, Kind::html, Kind::image, Kind::formUrlEncoded, Kind::multipartFormData, Kind::plainText, Kind::binary,
    };
    return options;
}

void JSONCoding<ContentType>::write(JSONWriter& writer, const ContentType& type) {
    const auto name = kCaseNames[static_cast<std::size_t>(type.kind())];
    if (type.kind() != ContentType::Kind::image) {
        writer.emptyCase(name);
        return;
    }
    writer.beginCase(name).member("_0", type.imageSubtype()).endCase();
}

ContentType JSONCoding<ContentType>::read(const JSONReader& reader) {
    const auto found = reader.keyedCase(kCaseNames);
    const auto kind = static_cast<ContentType::Kind>(found.index);
    if (kind == ContentType::Kind::image) return ContentType::image(found.values.read<std::string>("_0"));
    return kind;
}

}  // namespace vyre
