#include "VyreMCPServer/Traffic/Redactor.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <utility>
#include <unordered_set>

#include "Platform/Channels/HTTP1/HTTPTypes.hpp"
#include "Platform/Foundation/Text.hpp"
#include "Platform/Foundation/URL.hpp"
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

// Where the password of the authority's user information lies: the span
// the marker replaces.
std::optional<std::pair<std::size_t, std::size_t>> passwordSpan(std::string_view text) {
    const auto scheme = text.find("://");
    if (scheme == std::string_view::npos) return std::nullopt;
    const std::size_t authority = scheme + 3;
    const std::size_t authorityEnd = std::min(text.find_first_of("/?#", authority), text.size());
    const auto at = text.rfind('@', authorityEnd == 0 ? 0 : authorityEnd - 1);
    if (at == std::string_view::npos || at < authority) return std::nullopt;
    const auto colon = text.find(':', authority);
    if (colon == std::string_view::npos || colon > at) return std::nullopt;
    return std::pair{colon + 1, at};
}

// Whether a query parameter's name as written names a secret: decoded, then
// lower-cased. Most names are short ASCII with nothing to decode, lower-cased
// here without allocating.
bool isSensitiveWrittenName(std::string_view written) {
    std::array<char, 32> lower;
    if (written.size() <= lower.size()) {
        bool plain = true;
        for (std::size_t i = 0; i < written.size() && plain; ++i) {
            const char c = written[i];
            plain = static_cast<unsigned char>(c) < 0x80 && c != '%';
            lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
        }
        if (plain) return Redactor::isSensitiveQueryName(std::string_view(lower.data(), written.size()));
    }
    const auto decoded = percentDecode(written);
    return Redactor::isSensitiveQueryName(lowercased(decoded ? *decoded : std::string(written)));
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
    std::string out;
    appendLengthMarker(out, text);
    return out;
}

void Redactor::appendLengthMarker(std::string& out, std::string_view text) {
    std::array<char, 24> digits;
    const auto end = std::to_chars(digits.begin(), digits.end(), graphemeCount(text)).ptr;
    out.append("[REDACTED len=").append(digits.begin(), end).append("]");
}

std::string Redactor::redactedValue(std::string_view value, std::string_view headerName) const {
    if (!policy.isEnabled || !isSensitiveHeader(headerName)) return std::string(value);
    std::string out;
    appendHiddenValue(out, value, headerName);
    return out;
}

void Redactor::appendHiddenValue(std::string& out, std::string_view value, std::string_view headerName) const {
    // Most names are ASCII, compared without a lower-cased copy.
    const bool ascii = isASCII(headerName);
    const std::string lower = ascii ? std::string() : lowercased(headerName);
    const auto named = [&](std::string_view name) { return ascii ? equalsIgnoringCase(headerName, name) : lower == name; };
    if (named("authorization") || named("proxy-authorization")) {
        const auto space = value.find(' ');
        if (space == std::string_view::npos) return appendLengthMarker(out, value);
        out.append(value.substr(0, space)).append(" ");
        return appendLengthMarker(out, value.substr(space + 1));
    }
    if (named("cookie")) {
        out.append(redactedCookie(value));
    } else if (named("set-cookie")) {
        out.append(redactedSetCookie(value));
    } else {
        appendLengthMarker(out, value);
    }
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
    std::string out;
    appendRedactedQueryItem(out, item);
    return out;
}

void Redactor::appendRedactedQueryItem(std::string& out, std::string_view item) {
    const auto equals = item.find('=');
    if (item.empty() || equals == std::string_view::npos || !isSensitiveWrittenName(item.substr(0, equals))) {
        out.append(item);
        return;
    }
    out.append(item.substr(0, equals + 1)).append(kRedacted);
}

std::string Redactor::redactedURL(const URL& url) const { return redactedURLText(url.absoluteString()); }

std::string Redactor::redactedURLText(std::string_view text) const {
    std::string out;
    appendRedactedURLText(out, text);
    return out;
}

void Redactor::appendRedactedURLText(std::string& out, std::string_view text) const {
    if (!policy.isEnabled) {
        out.append(text);
        return;
    }
    // The text with the password hidden; kept per thread, as searches redact
    // URL after URL.
    thread_local std::string withoutPassword;
    std::string_view s = text;
    const auto password = text.find('@') == std::string_view::npos ? std::nullopt : passwordSpan(text);
    if (password) {
        withoutPassword.assign(text.substr(0, password->first)).append(kRedacted).append(text.substr(password->second));
        s = withoutPassword;
    }
    const auto question = s.find('?');
    if (question == std::string_view::npos) {
        out.append(s);
        return;
    }
    const auto hash = s.find('#', question + 1);
    const std::size_t queryEnd = hash == std::string_view::npos ? s.size() : hash;
    out.append(s.substr(0, question + 1));
    std::size_t start = question + 1;
    while (true) {
        const auto amp = std::min(s.find('&', start), queryEnd);
        appendRedactedQueryItem(out, s.substr(start, amp - start));
        if (amp >= queryEnd) break;
        out += '&';
        start = amp + 1;
    }
    out.append(s.substr(queryEnd));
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
