#include "ProxyEngine/Proxy/InspectedHosts.hpp"

#include "Platform/Foundation/Text.hpp"
#include "ProxyEngine/Rules/PatternMatcher.hpp"
#include "ProxyEngine/Traffic/FirstCaptureProbe.hpp"

namespace vyre {

namespace {

constexpr std::size_t kLongestWildcardHost = 255;

// Calls `visit` with each code point of well-formed text; false when the
// text is ill-formed or `visit` says stop.
template <class F>
bool forEachCodePoint(std::string_view text, F visit) {
    while (!text.empty()) {
        const auto lead = static_cast<unsigned char>(text.front());
        const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        const auto point = firstCodePoint(text.substr(0, std::min(length, text.size())));
        if (!point || !visit(*point)) return false;
        text.remove_prefix(std::min(length, text.size()));
    }
    return true;
}

bool isLetterOrDigit(char32_t c) { return isAlphabetic(c) || isNumeric(c); }

bool isASCIILetterOrDigit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

// --- HostIndex ---------------------------------------------------------------

HostIndex::HostIndex(const std::vector<std::string>& hosts) {
    for (const auto& raw : hosts) {
        auto entry = InspectedHosts::normalizedEntry(raw);
        if (!entry) continue;
        const bool wildcard = entry->starts_with("*.");
        auto& set = wildcard ? domains : names;
        if (set.insert(wildcard ? entry->substr(2) : *entry).second) entries.push_back(std::move(*entry));
    }
}

bool HostIndex::matches(std::string_view host) const {
    if (host == FirstCaptureProbe::probeHost) return true;
    if (names.contains(std::string(host))) return true;
    if (domains.empty() || host.size() > kLongestWildcardHost) return false;
    for (std::string_view candidate = host;;) {
        if (domains.contains(std::string(candidate))) return true;
        const auto dot = candidate.find('.');
        if (dot == std::string_view::npos) return false;
        candidate.remove_prefix(dot + 1);
    }
}

// --- InspectedHosts ------------------------------------------------------------

std::vector<std::string> InspectedHosts::hosts() const {
    std::lock_guard lock(mutex_);
    return index_.entries;
}

void InspectedHosts::update(const std::vector<std::string>& hosts) {
    HostIndex index(hosts);
    std::lock_guard lock(mutex_);
    index_ = std::move(index);
}

bool InspectedHosts::matches(std::string_view host) const {
    std::lock_guard lock(mutex_);
    return matchesLowercased(index_, lowercased(host));
}

bool InspectedHosts::matchesLowercased(const HostIndex& index, std::string host) {
    if (auto ascii = asciiHost(host)) host = std::move(*ascii);
    return index.matches(host);
}

std::optional<std::string> InspectedHosts::asciiHost(std::string_view host) {
    if (isASCII(host)) return std::string(host);
    const bool wildcard = host.starts_with("*.");
    auto rest = wildcard ? host.substr(2) : host;
    auto ascii = idnaToASCII(rest);
    if (!ascii || ascii->empty() || !isASCII(*ascii) || ascii->find('%') != std::string::npos) return std::nullopt;
    return wildcard ? "*." + *ascii : *ascii;
}

std::optional<std::string> InspectedHosts::unicodeHost(std::string_view host) {
    return PatternMatcher::unicodeHost(host);
}

std::optional<std::string> InspectedHosts::normalizedEntry(std::string_view raw) {
    std::string text = lowercased(trimWhitespaceAndNewlines(raw));
    if (const auto separator = text.find("://"); separator != std::string::npos) {
        const bool isScheme = forEachCodePoint(std::string_view(text).substr(0, separator), [](char32_t c) {
            return isLetterOrDigit(c) || c == '+' || c == '-';
        });
        if (isScheme) text.erase(0, separator + 3);
    }
    if (const auto end = text.find_first_of("/?#"); end != std::string::npos) text.erase(end);
    if (const auto at = text.rfind('@'); at != std::string::npos) text.erase(0, at + 1);
    if (const auto colon = text.find(':'); colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
        const auto port = std::string_view(text).substr(colon + 1);
        if (port.find_first_not_of("0123456789*") == std::string_view::npos) text.erase(colon);
    }
    if (text.empty()) return std::nullopt;
    if (auto ascii = asciiHost(text)) return ascii;
    return text;
}

std::vector<std::string> InspectedHosts::normalizedHosts(const std::vector<std::string>& hosts) {
    return HostIndex(hosts).entries;
}

bool InspectedHosts::matches(std::string_view host, const std::vector<std::string>& hosts) {
    return matchesLowercased(HostIndex(hosts), lowercased(host));
}

std::optional<std::string> InspectedHosts::host(std::string_view pattern, bool isRegex) {
    pattern = trimWhitespace(pattern);
    std::string host;
    if (isRegex) {
        if (!pattern.starts_with('^')) return std::nullopt;
        pattern.remove_prefix(1);
        for (std::string_view prefix : {"https?:\\/\\/", "https?://", "https:\\/\\/", "https://", "http:\\/\\/", "http://"}) {
            if (pattern.starts_with(prefix)) {
                pattern.remove_prefix(prefix.size());
                break;
            }
        }
        bool ended = false;
        while (!pattern.empty() && !ended) {
            const auto lead = static_cast<unsigned char>(pattern.front());
            if (pattern.front() == '\\') {
                if (pattern.size() < 2) return std::nullopt;
                const char escaped = pattern[1];
                if (escaped == '.' || escaped == '-') {
                    host += escaped;
                } else if (escaped == '/' || escaped == ':') {
                    ended = true;
                } else {
                    return std::nullopt;
                }
                pattern.remove_prefix(2);
                continue;
            }
            if (pattern.front() == '/' || pattern.front() == ':' || pattern.front() == '$') break;
            const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
            const auto piece = pattern.substr(0, std::min(length, pattern.size()));
            const auto point = firstCodePoint(piece);
            if (!point || !(isLetterOrDigit(*point) || *point == '-')) return std::nullopt;
            host += piece;
            pattern.remove_prefix(piece.size());
        }
    } else {
        host = normalizedEntry(pattern).value_or("");
    }
    const bool wildcard = !isRegex && host.starts_with("*.");
    std::string_view rest = wildcard ? std::string_view(host).substr(2) : std::string_view(host);
    if (rest.empty()) return std::nullopt;
    if (!forEachCodePoint(rest, [](char32_t c) { return isLetterOrDigit(c) || c == '-' || c == '.'; })) return std::nullopt;
    std::string result = lowercased(host);
    if (auto ascii = asciiHost(result)) return ascii;
    return result;
}

bool InspectedHosts::isValidHost(std::string_view host) {
    if (host.starts_with("*.")) host.remove_prefix(2);
    const auto ascii = asciiHost(host);
    if (!ascii) return false;
    std::string_view rest = *ascii;
    for (;;) {
        const auto dot = rest.find('.');
        const auto label = rest.substr(0, dot);
        bool hasLetterOrDigit = false;
        for (const char c : label) {
            if (isASCIILetterOrDigit(c)) {
                hasLetterOrDigit = true;
            } else if (c != '-' && c != '_') {
                return false;
            }
        }
        if (!hasLetterOrDigit) return false;
        if (dot == std::string_view::npos) return true;
        rest.remove_prefix(dot + 1);
    }
}

}  // namespace vyre
