#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Foundation/UUID.hpp"
#include "Platform/JSON/JSONReader.hpp"
#include "Platform/JSON/JSONWriter.hpp"
#include "ProxyEngine/Rules/MatchMode.hpp"
#include "ProxyEngine/Traffic/HeaderPairs.hpp"

namespace vyre {

// Where a map local answer's body comes from.
enum class ResponseSource { localFile, inlineBody };

inline constexpr std::array<ResponseSource, 2> kAllResponseSources = {ResponseSource::localFile,
                                                                      ResponseSource::inlineBody};

std::string_view rawValue(ResponseSource source);
template <>
std::optional<ResponseSource> fromRawValue<ResponseSource>(std::string_view text);

// Answers matching requests from a file or an inline body instead of the
// origin, optionally at most `matchLimit` times.
struct MapLocalRule {
    UUID id;
    bool isEnabled = false;
    std::string name;
    std::optional<std::string> matchPattern;
    std::optional<std::string> matchMethod;
    MatchMode matchMode = MatchMode::glob;
    ResponseSource responseSource = ResponseSource::localFile;
    std::string localPath;
    std::optional<std::string> responseBody;
    std::optional<std::string> responseContentType;
    std::int64_t statusCode = 0;
    HeaderPairs responseHeaders;
    std::optional<std::int64_t> matchLimit;  // stored as given; decoding clamps
    // The stored bytes of a rule whose header list did not read: while
    // `responseHeaders` stays empty, storing the rule again writes these
    // bytes back instead of erasing the list.
    std::optional<std::string> undecodedResponseHeadersData;

    static constexpr std::int64_t kMinimumMatchLimit = 1;
    static constexpr std::int64_t kMaximumMatchLimit = 999;
    // Absent stays absent; a value is clamped into 1...999.
    static std::optional<std::int64_t> normalizedMatchLimit(std::optional<std::int64_t> limit);

    // Whether the rule has a body to serve: a local file path that is not
    // blank (spaces and tabs), or an inline body that is present (even empty).
    bool hasUsableResponse() const;

    friend bool operator==(const MapLocalRule&, const MapLocalRule&) = default;
};

template <>
struct JSONCoding<ResponseSource> {
    static void write(JSONWriter& writer, ResponseSource source);
    static ResponseSource read(const JSONReader& reader);
};

// Keys in order: "id", "isEnabled", "name", "matchPattern", "matchMethod",
// "matchMode", "responseSource", "localPath", "responseBody",
// "responseContentType", "statusCode", "responseHeaders", "matchLimit".
// Reading defaults a missing mode to glob and source to localFile, drops
// header entries that are not pairs and clamps the limit.
template <>
struct JSONCoding<MapLocalRule> {
    static void write(JSONWriter& writer, const MapLocalRule& rule);
    static MapLocalRule read(const JSONReader& reader);
};

}  // namespace vyre
