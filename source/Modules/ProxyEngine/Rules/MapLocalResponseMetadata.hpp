#pragma once

// The content type of a map local answer, decided from the rule alone: a
// Content-Type header in the rule, then the rule's explicit type, then a
// guess from the file extension or the inline body.

#include <string>
#include <string_view>

#include "ProxyEngine/Rules/MapLocalRule.hpp"

namespace vyre {

enum class MapLocalContentTypeSource { customHeader, explicitOverride, inferred };

inline bool isInferred(MapLocalContentTypeSource source) { return source == MapLocalContentTypeSource::inferred; }

struct MapLocalResolvedResponseMetadata {
    std::string contentType;  // sent as is, no charset added
    MapLocalContentTypeSource contentTypeSource = MapLocalContentTypeSource::inferred;

    friend bool operator==(const MapLocalResolvedResponseMetadata&, const MapLocalResolvedResponseMetadata&) = default;
};

namespace MapLocalResponseMetadataResolver {

MapLocalResolvedResponseMetadata resolve(const MapLocalRule& rule);
// "json" -> "application/json"; unknown or empty: "application/octet-stream".
std::string contentTypeForPathExtension(std::string_view extension);
// JSON, XML or HTML by the trimmed text's first and last characters, else
// "text/plain".
std::string contentTypeForBody(std::string_view body);

}  // namespace MapLocalResponseMetadataResolver

}  // namespace vyre
