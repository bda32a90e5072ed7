#include "ProxyEngine/Rules/MapLocalResponseMetadata.hpp"

#include <utility>

#include "Platform/Foundation/Text.hpp"
#include "ProxyEngine/Body/HTTPBodyText.hpp"

namespace vyre::MapLocalResponseMetadataResolver {

namespace {

// The text after the last "." of the last path component.
std::string_view pathExtension(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    const std::string_view component = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = component.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : component.substr(dot + 1);
}

}  // namespace

MapLocalResolvedResponseMetadata resolve(const MapLocalRule& rule) {
    // Only the first Content-Type header counts, even when it is blank.
    if (const auto header = HTTPBodyText::headerValue("Content-Type", rule.responseHeaders)) {
        const std::string_view value = trimWhitespaceAndNewlines(*header);
        if (!value.empty()) return {std::string(value), MapLocalContentTypeSource::customHeader};
    }
    if (rule.responseContentType) {
        const std::string_view value = trimWhitespaceAndNewlines(*rule.responseContentType);
        if (!value.empty()) return {std::string(value), MapLocalContentTypeSource::explicitOverride};
    }
    if (rule.responseSource == ResponseSource::inlineBody) {
        return {contentTypeForBody(rule.responseBody.value_or(std::string())), MapLocalContentTypeSource::inferred};
    }
    return {contentTypeForPathExtension(pathExtension(rule.localPath)), MapLocalContentTypeSource::inferred};
}

std::string contentTypeForPathExtension(std::string_view extension) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {"json", "application/json"}, {"html", "text/html"},  {"htm", "text/html"},         {"xml", "application/xml"},
        {"js", "application/javascript"}, {"css", "text/css"}, {"txt", "text/plain"},      {"png", "image/png"},
        {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"}, {"gif", "image/gif"},         {"svg", "image/svg+xml"},
        {"webp", "image/webp"},       {"pdf", "application/pdf"},
    };
    const std::string lower = lowercased(extension);
    for (const auto& [name, type] : kTypes) {
        if (lower == name) return std::string(type);
    }
    return "application/octet-stream";
}

std::string contentTypeForBody(std::string_view body) {
    const std::string_view text = trimWhitespaceAndNewlines(body);
    if ((text.starts_with('{') && text.ends_with('}')) || (text.starts_with('[') && text.ends_with(']')))
        return "application/json";
    if (text.starts_with("<?xml")) return "application/xml";
    if (text.starts_with("<!DOCTYPE") || text.starts_with("<html")) return "text/html";
    return "text/plain";
}

}  // namespace vyre::MapLocalResponseMetadataResolver
