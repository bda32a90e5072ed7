#pragma once

// URLs and URI references (RFC 3986) read the way the platform's URL type
// reads them: components are split at their delimiters, each component must
// hold only the characters RFC 3986 allows it (percent escapes included), and
// relative references (no scheme, or no authority) parse too.
//
// `URL::parse` is the everyday parser: a component with characters that are
// not allowed (a space, "|", non-ASCII text) is percent-encoded instead of
// failing, and a non-ASCII host is converted to its IDNA (xn--) form; escapes
// already present are kept as they are. `URL::parseStrict` refuses such input,
// as the platform's URL-components reader does.
//
// Both refuse: an invalid scheme, a port that is not a decimal number up to
// 65535, text after an IP literal other than a port, and a host that cannot be
// made valid. Values are immutable and cheap to share across threads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyre {

// The characters a component keeps unencoded (RFC 3986 grammar).
enum class URLCharacters {
    unreserved,  // ALPHA DIGIT - . _ ~
    user,        // unreserved, sub-delims, ":"
    password,    // the same as user
    host,        // reg-name: unreserved, sub-delims
    path,        // pchar and "/"
    query,       // pchar, "/" and "?"
    queryItem,   // query without "&" and "="
    fragment,    // the same as query
};

// Percent-encodes every byte outside `allowed` as %XX with upper-case hex
// digits ("%" itself included); non-ASCII text goes byte by byte.
std::string percentEncode(std::string_view text, URLCharacters allowed);
// Decodes %XX escapes. Nothing when an escape is malformed or the result is
// not valid UTF-8. "+" stays "+".
std::optional<std::string> percentDecode(std::string_view text);

struct URLQueryItem {
    std::string name;
    std::optional<std::string> value;  // nothing when the item has no "="
    friend bool operator==(const URLQueryItem&, const URLQueryItem&) = default;
};

class URL {
public:
    static std::optional<URL> parse(std::string_view text);
    static std::optional<URL> parseStrict(std::string_view text);

    // The whole text, after any encoding `parse` did.
    const std::string& absoluteString() const { return text_; }

    std::optional<std::string_view> scheme() const { return part(scheme_); }
    // Whether "//" and an authority follow the scheme.
    bool hasAuthority() const { return host_.present; }

    std::optional<std::string_view> percentEncodedUser() const { return part(user_); }
    std::optional<std::string> user() const;
    std::optional<std::string_view> percentEncodedPassword() const { return part(password_); }
    std::optional<std::string> password() const;

    // The host as written, IP literals without their brackets ("::1",
    // "fe80::1%25en0"). Nothing without an authority, and nothing for an
    // empty host with no user, password or port ("http:///x").
    std::optional<std::string_view> percentEncodedHost() const;
    // The same, percent-decoded ("fe80::1%en0"); nothing also when it does
    // not decode. Internationalised names stay in their xn-- form.
    std::optional<std::string> host() const;
    bool isIPLiteral() const { return ipLiteral_; }
    // The explicit port, if any.
    std::optional<std::uint16_t> port() const { return port_; }

    std::string_view percentEncodedPath() const { return *part(path_); }
    // Percent-decoded; empty when it does not decode.
    std::string path() const;

    std::optional<std::string_view> percentEncodedQuery() const { return part(query_); }
    std::optional<std::string> query() const;
    // The query split at "&" and each item at its first "=", names and values
    // percent-decoded (kept as written when they do not decode). An empty
    // query has no items; empty pieces give items with an empty name.
    std::vector<URLQueryItem> queryItems() const;

    std::optional<std::string_view> percentEncodedFragment() const { return part(fragment_); }
    std::optional<std::string> fragment() const;

    // The request target in origin form: the encoded path ("/" when empty),
    // then "?" and the encoded query when there is one. No fragment.
    std::string originFormTarget() const;

    friend bool operator==(const URL& a, const URL& b) { return a.text_ == b.text_; }

private:
    // Offsets into `text_`, 32 bits each: a URL is kept with every captured
    // exchange, and no URL text is that long (`split` refuses one that is).
    struct Part {
        bool present = false;
        std::uint32_t begin = 0;
        std::uint32_t end = 0;
    };
    static Part span(std::size_t begin, std::size_t end) {
        return Part{true, static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end)};
    }

    URL() = default;
    static std::optional<URL> parse(std::string_view text, bool encodeInvalid);
    // Splits text_ at its delimiters into the parts below; false when the
    // scheme, the port or the text after an IP literal is invalid.
    bool split();
    std::optional<std::string_view> part(const Part& p) const;

    std::string text_;
    Part scheme_, user_, password_, host_, portText_, path_, query_, fragment_;
    bool ipLiteral_ = false;
    std::optional<std::uint16_t> port_;
};

// Builds URL text from parts. Fields hold encoded text; the setters encode.
struct URLComponents {
    std::optional<std::string> scheme;
    std::optional<std::string> percentEncodedUser;
    std::optional<std::string> percentEncodedPassword;
    // Without brackets; one holding ":" is written as an IP literal.
    std::optional<std::string> percentEncodedHost;
    std::optional<std::uint16_t> port;
    std::string percentEncodedPath;
    std::optional<std::string> percentEncodedQuery;
    std::optional<std::string> percentEncodedFragment;

    URLComponents() = default;
    explicit URLComponents(const URL& url);

    // A host in plain text: kept when valid, else its IDNA form, else
    // percent-encoded (as the platform does for names with no IDNA form).
    void setHost(std::string_view host);
    void setPath(std::string_view path);
    // Names and values percent-encoded for a query item; no items removes the
    // query.
    void setQueryItems(const std::vector<URLQueryItem>& items);

    // The URL text; nothing when the parts cannot form one (an invalid scheme,
    // a path not starting with "/" after an authority, or "//" starting a path
    // without one).
    std::optional<std::string> string() const;
    std::optional<URL> url() const;
};

}  // namespace vyre
