#include "ProxyEngine/Filter/TrafficScope.hpp"

#include <unordered_set>

#include "Platform/Foundation/Text.hpp"
#include "ProxyEngine/Body/HTTPBodyText.hpp"
#include "ProxyEngine/Traffic/HttpTransaction.hpp"

namespace vyre {

namespace {

constexpr std::array<std::string_view, 4> kScopeNames = {"all", "api", "errors", "slow"};

using Set = std::unordered_set<std::string_view>;

const Set& apiMediaTypes() {
    static const Set types = {
        "application/json", "application/xml", "text/xml", "application/x-www-form-urlencoded",
        "application/x-ndjson", "application/x-protobuf", "application/protobuf", "application/vnd.google.protobuf",
        "application/msgpack", "application/x-msgpack", "application/cbor", "text/event-stream",
    };
    return types;
}

const Set& pageMediaTypes() {
    static const Set types = {
        "text/html", "application/xhtml+xml", "text/css", "text/javascript", "application/javascript",
        "application/x-javascript", "text/ecmascript", "application/ecmascript", "application/wasm",
        "application/manifest+json", "application/vnd.ms-fontobject", "application/vnd.apple.mpegurl",
        "application/x-mpegurl", "application/dash+xml",
    };
    return types;
}

const Set& staticExtensions() {
    static const Set extensions = {
        "html", "htm", "css", "js", "mjs", "map", "wasm", "png", "jpg", "jpeg", "gif", "webp", "avif", "svg", "ico", "bmp",
        "heic", "woff", "woff2", "ttf", "otf", "eot", "mp4", "m4v", "mov", "webm", "mp3", "m4a", "aac", "wav", "ogg", "m3u8",
    };
    return extensions;
}

constexpr std::array<std::string_view, 6> kNeverAPIPrefixes = {"image/", "font/", "audio/", "video/",
                                                               "application/font-", "application/x-font-"};

bool hasNeverAPIPrefix(std::string_view mediaType) {
    return std::any_of(kNeverAPIPrefixes.begin(), kNeverAPIPrefixes.end(),
                       [&](std::string_view prefix) { return mediaType.starts_with(prefix); });
}

// The text after the last "." of the path's last segment; empty without one.
std::string extensionOf(const URL& url) {
    const std::string path = url.path();
    const std::string_view last = std::string_view(path).substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    const auto dot = last.rfind('.');
    return dot == std::string_view::npos ? std::string() : lowercased(last.substr(dot + 1));
}

std::string_view trimSpacesAndTabs(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

std::string_view rawValue(TrafficScope scope) { return rawvalue::name(kScopeNames, scope); }

template <>
std::optional<TrafficScope> fromRawValue<TrafficScope>(std::string_view text) {
    return rawvalue::parse<TrafficScope>(kScopeNames, text);
}

namespace TrafficScopes {

std::optional<std::string_view> headerValue(std::string_view lowerCaseName, std::span<const HeaderPair> headers) {
    return HTTPBodyText::headerValue(lowerCaseName, headers);
}

std::optional<std::string> mediaType(const std::optional<HeaderPairs>& headers) {
    if (!headers) return std::nullopt;
    const auto value = headerValue("content-type", *headers);
    if (!value) return std::nullopt;
    // The first non-empty run between semicolons.
    std::string_view piece;
    std::size_t start = 0;
    while (start <= value->size()) {
        const auto end = value->find(';', start);
        piece = value->substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!piece.empty() || end == std::string_view::npos) break;
        start = end + 1;
    }
    if (piece.empty()) piece = *value;
    const std::string type = lowercased(trimSpacesAndTabs(piece));
    if (type.empty()) return std::nullopt;
    return type;
}

bool isAPIMediaType(std::string_view mt) {
    if (hasNeverAPIPrefix(mt)) return false;
    if (pageMediaTypes().contains(mt)) return false;
    if (mt.ends_with("+json") || mt.ends_with("+xml") || mt.starts_with("multipart/") ||
        mt.starts_with("application/grpc") || mt.starts_with("application/graphql")) {
        return true;
    }
    return apiMediaTypes().contains(mt);
}

bool isAPI(const HttpTransaction& t) {
    if (t.isWebSocket()) return true;
    const std::string ext = extensionOf(t.url());
    if (ext == "map") return false;
    const auto mt = mediaType(t.responseHeaders());
    if (mt && isAPIMediaType(*mt)) return true;
    if (const auto destination = headerValue("sec-fetch-dest", t.requestHeaders())) {
        const std::string lower = lowercased(*destination);
        return lower == "empty" || lower == "websocket";
    }
    if ((!t.statusCode() || *t.statusCode() < 300) && mt) {
        if (hasNeverAPIPrefix(*mt) || pageMediaTypes().contains(*mt)) return false;
    }
    return !staticExtensions().contains(ext);
}

bool includes(TrafficScope scope, const HttpTransaction& t) {
    if (scope == TrafficScope::all) return true;
    if (t.method() == "CONNECT") return false;
    switch (scope) {
        case TrafficScope::all: return true;
        case TrafficScope::api: return isAPI(t);
        case TrafficScope::errors:
            return t.connectionState() == ConnectionState::failed || (t.statusCode() && *t.statusCode() >= 400);
        case TrafficScope::slow: {
            if (t.isWebSocket()) return false;
            if (mediaType(t.responseHeaders()) == "text/event-stream") return false;
            const auto completion = t.completionTime();
            return completion && completion->secondsSince(t.startTime()) >= slowThreshold;
        }
    }
    return false;
}

}  // namespace TrafficScopes

}  // namespace vyre
