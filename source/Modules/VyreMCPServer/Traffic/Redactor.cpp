#include "VyreMCPServer/Traffic/Redactor.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "Platform/Foundation/Text.hpp"
#include "ProxyEngine/Body/SensitiveHeaderClassifier.hpp"

namespace vyre {

namespace {

std::string_view trimSpacesAndTabs(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// "name=[REDACTED]" for a piece with "=", else the piece.
std::string hiddenPair(std::string_view piece) {
    const auto equals = piece.find('=');
    if (equals == std::string_view::npos) return std::string(piece);
    return std::string(piece.substr(0, equals + 1)) + std::string(Redactor::kRedacted);
}

std::string redactedCookie(std::string_view value) {
    std::string out;
    std::size_t start = 0;
    while (start <= value.size()) {
        const auto end = std::min(value.find(';', start), value.size());
        const std::string_view piece = value.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        if (!out.empty()) out += "; ";
        out += hiddenPair(trimSpacesAndTabs(piece));
    }
    return out;
}

std::string redactedSetCookie(std::string_view value) {
    const auto semicolon = value.find(';');
    const std::string_view first = value.substr(0, semicolon);
    std::string out = hiddenPair(trimSpacesAndTabs(first));
    if (semicolon != std::string_view::npos) out.append(value.substr(semicolon));
    return out;
}

// The text with the password of the authority's user information hidden.
std::string withoutPassword(std::string text) {
    const auto scheme = text.find("://");
    if (scheme == std::string::npos) return text;
    const std::size_t authority = scheme + 3;
    const std::size_t authorityEnd = std::min(text.find_first_of("/?#", authority), text.size());
    const auto at = text.rfind('@', authorityEnd == 0 ? 0 : authorityEnd - 1);
    if (at == std::string::npos || at < authority) return text;
    const auto colon = text.find(':', authority);
    if (colon == std::string::npos || colon > at) return text;
    text.replace(colon + 1, at - colon - 1, Redactor::kRedacted);
    return text;
}

}  // namespace

bool Redactor::isSensitiveHeader(std::string_view name) const {
    if (SensitiveHeaderClassifier::isSensitive(name)) return true;
    if (policy.extraHeaderNames.empty()) return false;
    const std::string lower = lowercased(name);
    return std::any_of(policy.extraHeaderNames.begin(), policy.extraHeaderNames.end(),
                       [&](const std::string& extra) { return lowercased(extra) == lower; });
}

std::string Redactor::lengthMarker(std::string_view text) {
    return "[REDACTED len=" + std::to_string(graphemeCount(text)) + "]";
}

std::string Redactor::redactedValue(std::string_view value, std::string_view headerName) const {
    if (!policy.isEnabled || !isSensitiveHeader(headerName)) return std::string(value);
    const std::string name = lowercased(headerName);
    if (name == "authorization" || name == "proxy-authorization") {
        const auto space = value.find(' ');
        if (space == std::string_view::npos) return lengthMarker(value);
        return std::string(value.substr(0, space)) + " " + lengthMarker(value.substr(space + 1));
    }
    if (name == "cookie") return redactedCookie(value);
    if (name == "set-cookie") return redactedSetCookie(value);
    return lengthMarker(value);
}

HeaderPairs Redactor::redactedHeaders(const HeaderPairs& headers) const {
    HeaderPairs out;
    out.reserve(headers.size());
    for (const auto& header : headers) out.push_back({header.name, redactedValue(header.value, header.name)});
    return out;
}

bool Redactor::isSensitiveQueryName(std::string_view name) {
    static const std::unordered_set<std::string_view> names = {
        "token", "access_token", "refresh_token", "id_token", "api_key", "apikey", "key", "secret", "client_secret",
        "password", "passwd", "signature", "sig", "code", "auth", "session", "sessionid", "jwt",
    };
    static constexpr std::array<std::string_view, 6> endings = {"_token", "-token", "_key", "_secret", "_password",
                                                                "_signature"};
    if (names.contains(name)) return true;
    return std::any_of(endings.begin(), endings.end(), [&](std::string_view ending) { return name.ends_with(ending); });
}

std::string Redactor::redactedQueryItem(std::string_view item) {
    const auto equals = item.find('=');
    if (item.empty() || equals == std::string_view::npos) return std::string(item);
    const std::string_view written = item.substr(0, equals);
    const auto decoded = percentDecode(written);
    if (!isSensitiveQueryName(lowercased(decoded ? *decoded : std::string(written)))) return std::string(item);
    return std::string(written) + "=" + std::string(kRedacted);
}

std::string Redactor::redactedURL(const URL& url) const { return redactedURLText(url.absoluteString()); }

std::string Redactor::redactedURLText(std::string_view text) const {
    if (!policy.isEnabled) return std::string(text);
    std::string s = withoutPassword(std::string(text));
    const auto question = s.find('?');
    if (question == std::string::npos) return s;
    const auto hash = s.find('#', question + 1);
    const std::size_t queryEnd = hash == std::string::npos ? s.size() : hash;
    std::string out = s.substr(0, question + 1);
    std::size_t start = question + 1;
    while (true) {
        const auto amp = std::min(s.find('&', start), queryEnd);
        out += redactedQueryItem(std::string_view(s).substr(start, amp - start));
        if (amp >= queryEnd) break;
        out += '&';
        start = amp + 1;
    }
    out.append(s.substr(queryEnd));
    return out;
}

RedactedTransaction::RedactedTransaction(const TransactionSnapshot& base, const Redactor& redactor)
    : FilterableSnapshot(base), redactor_(redactor) {
    if (const auto& headers = *base.responseHeaders) responseHeaders_ = redactor.redactedHeaders(*headers);
}

TrafficSearchSubject RedactedTransaction::searchSubject() const {
    const auto& modified = *s_.modifiedResponse;
    if (!modified) {
        return makeSearchSubject(redactor_.redactedHeaders(*s_.requestHeaders), s_.requestBody, responseHeaders_,
                                 s_.responseBody, std::nullopt, std::nullopt);
    }
    return makeSearchSubject(redactor_.redactedHeaders(*s_.requestHeaders), s_.requestBody, responseHeaders_,
                             s_.responseBody, redactor_.redactedHeaders(modified->headers), modified->body);
}

}  // namespace vyre
