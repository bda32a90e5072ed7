#include "Platform/Foundation/URL.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <limits>

#include "Platform/Foundation/Text.hpp"

namespace vyre {

namespace {

bool isAlpha(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(unsigned char c) { return isDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
bool isUnreserved(unsigned char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(unsigned char c) {
    switch (c) {
        case '!': case '$': case '&': case '\'': case '(': case ')':
        case '*': case '+': case ',': case ';': case '=':
            return true;
        default:
            return false;
    }
}

bool isAllowed(unsigned char c, URLCharacters set) {
    switch (set) {
        case URLCharacters::unreserved: return isUnreserved(c);
        case URLCharacters::user:
        case URLCharacters::password: return isUnreserved(c) || isSubDelim(c) || c == ':';
        case URLCharacters::host: return isUnreserved(c) || isSubDelim(c);
        case URLCharacters::path: return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '/';
        case URLCharacters::query:
        case URLCharacters::fragment:
            return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '/' || c == '?';
        case URLCharacters::queryItem:
            return c != '&' && c != '=' && isAllowed(c, URLCharacters::query);
    }
    return false;
}

// Every character allowed in the set, or a "%" with two hex digits.
bool isValidComponent(std::string_view text, URLCharacters set) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '%') {
            if (i + 2 >= text.size() || !isHexDigit(static_cast<unsigned char>(text[i + 1])) ||
                !isHexDigit(static_cast<unsigned char>(text[i + 2]))) {
                return false;
            }
            i += 2;
        } else if (!isAllowed(c, set)) {
            return false;
        }
    }
    return true;
}

void appendEscape(std::string& out, unsigned char c) {
    static constexpr char hex[] = "0123456789ABCDEF";
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 0x0F];
}

// Encodes what the set does not allow, keeping escapes that are already
// well-formed so that text is never encoded twice.
std::string encodeKeepingEscapes(std::string_view text, URLCharacters set) {
    std::string out;
    out.reserve(text.size() + text.size() / 2);
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '%' && i + 2 < text.size() && isHexDigit(static_cast<unsigned char>(text[i + 1])) &&
            isHexDigit(static_cast<unsigned char>(text[i + 2]))) {
            out.append(text.substr(i, 3));
            i += 2;
        } else if (c != '%' && isAllowed(c, set)) {
            out += static_cast<char>(c);
        } else {
            appendEscape(out, c);
        }
    }
    return out;
}

bool isValidScheme(std::string_view scheme) {
    if (scheme.empty() || !isAlpha(static_cast<unsigned char>(scheme[0]))) return false;
    for (char ch : scheme) {
        auto c = static_cast<unsigned char>(ch);
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

// The inside of "[...]": an IPv6 address with an optional "%25" zone id
// (RFC 6874), or an IPvFuture literal.
bool isValidIPLiteral(std::string_view inner) {
    if (inner.empty()) return false;
    if (inner[0] == 'v' || inner[0] == 'V') {
        std::size_t dot = inner.find('.');
        if (dot == std::string_view::npos || dot < 2 || dot + 1 == inner.size()) return false;
        for (std::size_t i = 1; i < dot; ++i) {
            if (!isHexDigit(static_cast<unsigned char>(inner[i]))) return false;
        }
        for (char ch : inner.substr(dot + 1)) {
            auto c = static_cast<unsigned char>(ch);
            if (!isUnreserved(c) && !isSubDelim(c) && c != ':') return false;
        }
        return true;
    }
    std::string_view address = inner;
    std::size_t percent = inner.find('%');
    if (percent != std::string_view::npos) {
        std::string_view zone = inner.substr(percent);
        if (zone.size() <= 3 || zone.substr(0, 3) != "%25") return false;
        if (!isValidComponent(zone.substr(3), URLCharacters::unreserved)) return false;
        address = inner.substr(0, percent);
    }
    if (address.size() >= INET6_ADDRSTRLEN) return false;
    std::string text(address);
    in6_addr parsed{};
    return inet_pton(AF_INET6, text.c_str(), &parsed) == 1;
}

bool isValidHost(std::string_view host, bool ipLiteral) {
    if (ipLiteral) return host.size() >= 2 && isValidIPLiteral(host.substr(1, host.size() - 2));
    return isValidComponent(host, URLCharacters::host);
}

}  // namespace

// --- Percent-encoding -----------------------------------------------------

std::string percentEncode(std::string_view text, URLCharacters allowed) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (isAllowed(c, allowed)) {
            out += ch;
        } else {
            appendEscape(out, c);
        }
    }
    return out;
}

std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char ch = text[i];
        if (ch != '%') {
            out += ch;
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        auto hi = static_cast<unsigned char>(text[i + 1]);
        auto lo = static_cast<unsigned char>(text[i + 2]);
        if (!isHexDigit(hi) || !isHexDigit(lo)) return std::nullopt;
        auto value = [](unsigned char c) { return isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10; };
        out += static_cast<char>(value(hi) * 16 + value(lo));
        i += 2;
    }
    if (!isValidUTF8(out)) return std::nullopt;
    return out;
}

// --- URL ------------------------------------------------------------------

std::optional<URL> URL::parse(std::string_view text) { return parse(text, true); }

std::optional<URL> URL::parseStrict(std::string_view text) { return parse(text, false); }

std::optional<std::string_view> URL::part(const Part& p) const {
    if (!p.present) return std::nullopt;
    return std::string_view(text_).substr(p.begin, p.end - p.begin);
}

bool URL::split() {
    std::string_view t = text_;
    const std::size_t n = t.size();
    if (n > std::numeric_limits<std::uint32_t>::max()) return false;
    scheme_ = user_ = password_ = host_ = portText_ = path_ = query_ = fragment_ = Part{};
    ipLiteral_ = false;
    port_.reset();

    // Scheme: text before the first ":", unless a delimiter comes first (then
    // this is a relative reference).
    std::size_t i = 0;
    for (std::size_t j = 0; j < n; ++j) {
        char c = t[j];
        if (c == ':') {
            if (j > 0) {
                scheme_ = span(0, j);
                i = j + 1;
            }
            break;
        }
        if (c == '/' || c == '?' || c == '#' || c == '[' || c == ']' || c == '@') break;
    }
    if (scheme_.present && !isValidScheme(t.substr(0, scheme_.end))) return false;

    // Authority.
    if (i + 1 < n && t[i] == '/' && t[i + 1] == '/') {
        i += 2;
        std::size_t begin = i;
        while (i < n && t[i] != '/' && t[i] != '?' && t[i] != '#') ++i;
        std::size_t end = i;
        std::size_t hostBegin = begin;
        std::size_t at = t.substr(begin, end - begin).rfind('@');
        if (at != std::string_view::npos) {
            at += begin;
            std::size_t colon = t.substr(begin, at - begin).find(':');
            if (colon != std::string_view::npos) {
                colon += begin;
                user_ = span(begin, colon);
                password_ = span(colon + 1, at);
            } else {
                user_ = span(begin, at);
            }
            hostBegin = at + 1;
        }
        std::size_t hostEnd = end;
        std::size_t close = hostBegin < end && t[hostBegin] == '['
                                ? t.substr(hostBegin, end - hostBegin).find(']')
                                : std::string_view::npos;
        if (close != std::string_view::npos) {
            ipLiteral_ = true;
            hostEnd = hostBegin + close + 1;
            if (hostEnd != end) {
                if (t[hostEnd] != ':') return false;  // text after the literal
                if (hostEnd + 1 < end) portText_ = span(hostEnd + 1, end);
            }
        } else {
            std::size_t colon = t.substr(hostBegin, end - hostBegin).find(':');
            if (colon != std::string_view::npos) {
                hostEnd = hostBegin + colon;
                if (hostEnd + 1 < end) portText_ = span(hostEnd + 1, end);
            }
        }
        host_ = span(hostBegin, hostEnd);
        if (portText_.present) {
            std::uint32_t value = 0;
            for (std::size_t k = portText_.begin; k < portText_.end; ++k) {
                auto c = static_cast<unsigned char>(t[k]);
                if (!isDigit(c)) return false;
                value = value * 10 + (c - '0');
                if (value > 65535) return false;
            }
            port_ = static_cast<std::uint16_t>(value);
        }
    }

    // Path, query, fragment.
    std::size_t pathBegin = i;
    while (i < n && t[i] != '?' && t[i] != '#') ++i;
    path_ = span(pathBegin, i);
    if (i < n && t[i] == '?') {
        std::size_t hash = t.find('#', i + 1);
        if (hash == std::string_view::npos) {
            query_ = span(i + 1, n);
        } else {
            query_ = span(i + 1, hash);
            fragment_ = span(hash + 1, n);
        }
    } else if (i < n) {
        fragment_ = span(i + 1, n);
    }
    return true;
}

std::optional<URL> URL::parse(std::string_view text, bool encodeInvalid) {
    if (text.empty()) return std::nullopt;
    URL url;
    url.text_ = std::string(text);
    if (!url.split()) return std::nullopt;

    auto partText = [&](const Part& p) { return std::string_view(url.text_).substr(p.begin, p.end - p.begin); };
    bool userValid = !url.user_.present || isValidComponent(partText(url.user_), URLCharacters::user);
    bool passwordValid = !url.password_.present || isValidComponent(partText(url.password_), URLCharacters::password);
    bool hostValid = !url.host_.present || isValidHost(partText(url.host_), url.ipLiteral_);
    bool pathValid = isValidComponent(partText(url.path_), URLCharacters::path);
    bool queryValid = !url.query_.present || isValidComponent(partText(url.query_), URLCharacters::query);
    bool fragmentValid =
        !url.fragment_.present || isValidComponent(partText(url.fragment_), URLCharacters::fragment);
    if (userValid && passwordValid && hostValid && pathValid && queryValid && fragmentValid) return url;
    if (!encodeInvalid) return std::nullopt;

    // Write the text again with the invalid components encoded.
    std::string out;
    out.reserve(text.size() + 16);
    if (url.scheme_.present) {
        out += partText(url.scheme_);
        out += ':';
    }
    if (url.host_.present) {
        out += "//";
        if (url.user_.present) {
            out += userValid ? std::string(partText(url.user_))
                             : encodeKeepingEscapes(partText(url.user_), URLCharacters::user);
            if (url.password_.present) {
                out += ':';
                out += passwordValid ? std::string(partText(url.password_))
                                     : encodeKeepingEscapes(partText(url.password_), URLCharacters::password);
            }
            out += '@';
        }
        std::string_view host = partText(url.host_);
        if (hostValid) {
            out += host;
        } else if (url.ipLiteral_) {
            // Only a zone id written with a bare "%" can be mended.
            std::string_view inner = host.substr(1, host.size() - 2);
            std::size_t percent = inner.find('%');
            if (percent == std::string_view::npos) return std::nullopt;
            std::string mended = "[" + std::string(inner.substr(0, percent)) + "%25" +
                                 encodeKeepingEscapes(inner.substr(percent + 1), URLCharacters::unreserved) + "]";
            if (!isValidHost(mended, true)) return std::nullopt;
            out += mended;
        } else {
            auto ascii = idnaToASCII(host);
            if (!ascii || !isValidHost(*ascii, false)) return std::nullopt;
            out += *ascii;
        }
        if (url.port_) {
            out += ':';
            out += std::to_string(*url.port_);
        }
    }
    std::string_view path = partText(url.path_);
    if (pathValid) {
        out += path;
    } else {
        std::string encoded = encodeKeepingEscapes(path, URLCharacters::path);
        if (!url.scheme_.present && !url.host_.present) {
            // A ":" in the first segment of a relative path would read as a scheme.
            std::size_t firstSegmentEnd = std::min(encoded.find('/'), encoded.size());
            for (std::size_t k = 0; k < firstSegmentEnd; ++k) {
                if (encoded[k] == ':') out += "%3A";
                else out += encoded[k];
            }
            out.append(encoded, firstSegmentEnd);
        } else {
            out += encoded;
        }
    }
    if (url.query_.present) {
        out += '?';
        out += queryValid ? std::string(partText(url.query_))
                          : encodeKeepingEscapes(partText(url.query_), URLCharacters::query);
    }
    if (url.fragment_.present) {
        out += '#';
        out += fragmentValid ? std::string(partText(url.fragment_))
                             : encodeKeepingEscapes(partText(url.fragment_), URLCharacters::fragment);
    }

    URL encoded;
    encoded.text_ = std::move(out);
    if (!encoded.split()) return std::nullopt;
    return encoded;
}

std::optional<std::string> URL::user() const {
    auto encoded = percentEncodedUser();
    return encoded ? percentDecode(*encoded) : std::nullopt;
}

std::optional<std::string> URL::password() const {
    auto encoded = percentEncodedPassword();
    return encoded ? percentDecode(*encoded) : std::nullopt;
}

std::optional<std::string_view> URL::percentEncodedHost() const {
    auto host = part(host_);
    if (!host) return std::nullopt;
    if (host->empty() && !user_.present && !password_.present && !port_) return std::nullopt;
    if (ipLiteral_) return host->substr(1, host->size() - 2);
    return host;
}

std::optional<std::string> URL::host() const {
    auto encoded = percentEncodedHost();
    return encoded ? percentDecode(*encoded) : std::nullopt;
}

std::string URL::path() const { return percentDecode(percentEncodedPath()).value_or(std::string()); }

std::optional<std::string> URL::query() const {
    auto encoded = percentEncodedQuery();
    return encoded ? percentDecode(*encoded) : std::nullopt;
}

std::optional<std::string> URL::fragment() const {
    auto encoded = percentEncodedFragment();
    return encoded ? percentDecode(*encoded) : std::nullopt;
}

std::vector<URLQueryItem> URL::queryItems() const {
    std::vector<URLQueryItem> items;
    auto query = percentEncodedQuery();
    if (!query || query->empty()) return items;
    auto decode = [](std::string_view s) { return percentDecode(s).value_or(std::string(s)); };
    std::size_t start = 0;
    for (;;) {
        std::size_t amp = query->find('&', start);
        std::string_view piece = query->substr(start, amp == std::string_view::npos ? std::string_view::npos
                                                                                       : amp - start);
        std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos) {
            items.push_back({decode(piece), std::nullopt});
        } else {
            items.push_back({decode(piece.substr(0, eq)), decode(piece.substr(eq + 1))});
        }
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return items;
}

std::string URL::originFormTarget() const {
    std::string target(percentEncodedPath());
    if (target.empty()) target = "/";
    if (auto query = percentEncodedQuery()) {
        target += '?';
        target += *query;
    }
    return target;
}

// --- URLComponents --------------------------------------------------------

URLComponents::URLComponents(const URL& url) {
    if (auto s = url.scheme()) scheme = std::string(*s);
    if (auto u = url.percentEncodedUser()) percentEncodedUser = std::string(*u);
    if (auto p = url.percentEncodedPassword()) percentEncodedPassword = std::string(*p);
    if (url.hasAuthority()) percentEncodedHost = std::string(url.percentEncodedHost().value_or(""));
    port = url.port();
    percentEncodedPath = std::string(url.percentEncodedPath());
    if (auto q = url.percentEncodedQuery()) percentEncodedQuery = std::string(*q);
    if (auto f = url.percentEncodedFragment()) percentEncodedFragment = std::string(*f);
}

void URLComponents::setHost(std::string_view host) {
    bool plain = true;
    for (char c : host) plain = plain && isAllowed(static_cast<unsigned char>(c), URLCharacters::host);
    if (plain || host.find(':') != std::string_view::npos) {
        percentEncodedHost = std::string(host);
        return;
    }
    if (auto ascii = idnaToASCII(host); ascii && isValidHost(*ascii, false)) {
        percentEncodedHost = std::move(*ascii);
        return;
    }
    percentEncodedHost = percentEncode(host, URLCharacters::host);
}

void URLComponents::setPath(std::string_view path) { percentEncodedPath = percentEncode(path, URLCharacters::path); }

void URLComponents::setQueryItems(const std::vector<URLQueryItem>& items) {
    if (items.empty()) {
        percentEncodedQuery.reset();
        return;
    }
    std::string query;
    for (const auto& item : items) {
        if (&item != &items.front()) query += '&';
        query += percentEncode(item.name, URLCharacters::queryItem);
        if (item.value) {
            query += '=';
            query += percentEncode(*item.value, URLCharacters::queryItem);
        }
    }
    percentEncodedQuery = std::move(query);
}

std::optional<std::string> URLComponents::string() const {
    bool authority = percentEncodedHost || percentEncodedUser || percentEncodedPassword || port;
    if (authority && !percentEncodedPath.empty() && percentEncodedPath[0] != '/') return std::nullopt;
    if (!authority && percentEncodedPath.rfind("//", 0) == 0) return std::nullopt;
    std::string out;
    if (scheme) {
        if (!isValidScheme(*scheme)) return std::nullopt;
        out += *scheme;
        out += ':';
    }
    if (authority) {
        out += "//";
        if (percentEncodedUser || percentEncodedPassword) {
            out += percentEncodedUser.value_or("");
            if (percentEncodedPassword) {
                out += ':';
                out += *percentEncodedPassword;
            }
            out += '@';
        }
        const std::string host = percentEncodedHost.value_or("");
        if (host.find(':') != std::string::npos) {
            out += '[';
            out += host;
            out += ']';
        } else {
            out += host;
        }
        if (port) {
            out += ':';
            out += std::to_string(*port);
        }
    }
    out += percentEncodedPath;
    if (percentEncodedQuery) {
        out += '?';
        out += *percentEncodedQuery;
    }
    if (percentEncodedFragment) {
        out += '#';
        out += *percentEncodedFragment;
    }
    return out;
}

std::optional<URL> URLComponents::url() const {
    auto text = string();
    return text ? URL::parseStrict(*text) : std::nullopt;
}

}  // namespace vyre
