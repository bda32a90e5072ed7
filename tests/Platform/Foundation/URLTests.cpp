#include <gtest/gtest.h>

#include <string>

#include "Platform/Foundation/URL.hpp"

using namespace vyre;

namespace {

using Opt = std::optional<std::string>;

struct ParseCase {
    std::string input;
    bool strictParses;     // as the URL-components reader takes it
    Opt lenientText;       // absoluteString after URL::parse; nothing: refused
    Opt scheme;
    Opt user;              // decoded
    Opt password;          // decoded
    Opt host;              // decoded, brackets stripped
    Opt encodedHost;
    std::optional<int> port;
    std::string encodedPath;
    Opt encodedQuery;
    Opt encodedFragment;
};

const std::nullopt_t none = std::nullopt;

const ParseCase parseCases[] = {
    // input, strict, lenient text, scheme, user, password, host, encoded host, port, path, query, fragment
    {"http://example.com/a/b?x=1&y=2#frag", true, "http://example.com/a/b?x=1&y=2#frag", "http", none, none,
     "example.com", "example.com", none, "/a/b", "x=1&y=2", "frag"},
    {"https://user:p%40ss@Shop.Test:8443/p?q", true, "https://user:p%40ss@Shop.Test:8443/p?q", "https", "user",
     "p@ss", "Shop.Test", "Shop.Test", 8443, "/p", "q", none},
    {"HTTPS://Shop:0443/x", true, "HTTPS://Shop:0443/x", "HTTPS", none, none, "Shop", "Shop", 443, "/x", none, none},
    // IPv6 literals and zone ids
    {"http://[::1]:8080/x", true, "http://[::1]:8080/x", "http", none, none, "::1", "::1", 8080, "/x", none, none},
    {"http://[2001:db8::7]/", true, "http://[2001:db8::7]/", "http", none, none, "2001:db8::7", "2001:db8::7", none,
     "/", none, none},
    {"http://[fe80::1%25en0]:80/", true, "http://[fe80::1%25en0]:80/", "http", none, none, "fe80::1%en0",
     "fe80::1%25en0", 80, "/", none, none},
    {"http://[fe80::1%en0]/", false, "http://[fe80::1%25en0]/", "http", none, none, "fe80::1%en0",
     "fe80::1%25en0", none, "/", none, none},
    {"http://[v1.fe:ed]/", true, "http://[v1.fe:ed]/", "http", none, none, "v1.fe:ed", "v1.fe:ed", none, "/", none,
     none},
    {"http://[::1]x/", false, none, none, none, none, none, none, none, "", none, none},
    {"http://[zz::1]/", false, none, none, none, none, none, none, none, "", none, none},
    // ports
    {"http://host:/p", true, "http://host:/p", "http", none, none, "host", "host", none, "/p", none, none},
    {"http://host:65535/", true, "http://host:65535/", "http", none, none, "host", "host", 65535, "/", none, none},
    {"http://host:65536/", false, none, none, none, none, none, none, none, "", none, none},
    {"http://host:8o/", false, none, none, none, none, none, none, none, "", none, none},
    {"http://host:-1/", false, none, none, none, none, none, none, none, "", none, none},
    {"http://[::1]:99999/", false, none, none, none, none, none, none, none, "", none, none},
    // empty paths and hosts
    {"http://shop", true, "http://shop", "http", none, none, "shop", "shop", none, "", none, none},
    {"http://shop?x", true, "http://shop?x", "http", none, none, "shop", "shop", none, "", "x", none},
    {"http:///x", true, "http:///x", "http", none, none, none, none, none, "/x", none, none},
    {"http://h/p#f?g", true, "http://h/p#f?g", "http", none, none, "h", "h", none, "/p", none, "f?g"},
    // relative references
    {"/index.html?q=1", true, "/index.html?q=1", none, none, none, none, none, none, "/index.html", "q=1", none},
    {"//cdn.test/lib.js", true, "//cdn.test/lib.js", none, none, none, "cdn.test", "cdn.test", none, "/lib.js", none,
     none},
    {"localhost:8080", true, "localhost:8080", "localhost", none, none, none, none, none, "8080", none, none},
    {"mailto:a@b.test", true, "mailto:a@b.test", "mailto", none, none, none, none, none, "a@b.test", none, none},
    // spaces and other characters that need encoding
    {"http://h/a b", false, "http://h/a%20b", "http", none, none, "h", "h", none, "/a%20b", none, none},
    {"http://h/a|b%20c{}", false, "http://h/a%7Cb%20c%7B%7D", "http", none, none, "h", "h", none,
     "/a%7Cb%20c%7B%7D", none, none},
    {"http://h/100%", false, "http://h/100%25", "http", none, none, "h", "h", none, "/100%25", none, none},
    {"http://h/%ZZ", false, "http://h/%25ZZ", "http", none, none, "h", "h", none, "/%25ZZ", none, none},
    {"http://h/?q=a b&r=é#x y", false, "http://h/?q=a%20b&r=%C3%A9#x%20y", "http", none, none, "h", "h", none, "/",
     "q=a%20b&r=%C3%A9", "x%20y"},
    {"http://h/caf\xFF", false, "http://h/caf%FF", "http", none, none, "h", "h", none, "/caf%FF", none, none},
    {"http://us er@h/", false, "http://us%20er@h/", "http", "us er", none, "h", "h", none, "/", none, none},
    {"http://a@b@c/", false, "http://a%40b@c/", "http", "a@b", none, "c", "c", none, "/", none, none},
    {"a b:c", false, none, none, none, none, none, none, none, "", none, none},
    // internationalised and invalid hosts
    {"http://bücher.test/", false, "http://xn--bcher-kva.test/", "http", none, none, "xn--bcher-kva.test",
     "xn--bcher-kva.test", none, "/", none, none},
    {"http://a b.test/", false, none, none, none, none, none, none, none, "", none, none},
    {"http://ex%61mple.com/", true, "http://ex%61mple.com/", "http", none, none, "example.com", "ex%61mple.com", none,
     "/", none, none},
    // invalid schemes and empty text
    {"10.0.0.1:80", false, none, none, none, none, none, none, none, "", none, none},
    {"ht tp://x", false, none, none, none, none, none, none, none, "", none, none},
    {"", false, none, none, none, none, none, none, none, "", none, none},
};

std::optional<std::string> text(std::optional<std::string_view> v) {
    return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

}  // namespace

TEST(URLTest, ParsesTheCasesCallersMeet) {
    for (const auto& c : parseCases) {
        SCOPED_TRACE(c.input);
        auto strict = URL::parseStrict(c.input);
        EXPECT_EQ(strict.has_value(), c.strictParses);
        if (strict) {
            EXPECT_EQ(strict->absoluteString(), c.input);
        }
        auto url = URL::parse(c.input);
        ASSERT_EQ(url.has_value(), c.lenientText.has_value());
        if (!url) continue;
        EXPECT_EQ(url->absoluteString(), *c.lenientText);
        EXPECT_EQ(text(url->scheme()), c.scheme);
        EXPECT_EQ(url->user(), c.user);
        EXPECT_EQ(url->password(), c.password);
        EXPECT_EQ(url->host(), c.host);
        EXPECT_EQ(text(url->percentEncodedHost()), c.encodedHost);
        EXPECT_EQ(url->port() ? std::optional<int>(*url->port()) : std::nullopt, c.port);
        EXPECT_EQ(url->percentEncodedPath(), c.encodedPath);
        EXPECT_EQ(text(url->percentEncodedQuery()), c.encodedQuery);
        EXPECT_EQ(text(url->percentEncodedFragment()), c.encodedFragment);
        // What the lenient parser writes, the strict one takes unchanged.
        auto again = URL::parseStrict(url->absoluteString());
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->absoluteString(), url->absoluteString());
    }
}

TEST(URLTest, DecodedComponentsAndOriginFormTarget) {
    auto url = URL::parse("http://h/a%20b/%C3%A9?x=%41&y#f%20g");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->path(), "/a b/é");
    EXPECT_EQ(url->query(), "x=A&y");
    EXPECT_EQ(url->fragment(), "f g");
    EXPECT_EQ(url->originFormTarget(), "/a%20b/%C3%A9?x=%41&y");
    EXPECT_TRUE(url->hasAuthority());
    EXPECT_FALSE(url->isIPLiteral());

    EXPECT_EQ(URL::parse("http://shop")->originFormTarget(), "/");
    EXPECT_EQ(URL::parse("http://shop?q=1")->originFormTarget(), "/?q=1");
    EXPECT_EQ(URL::parse("http://shop/p?")->originFormTarget(), "/p?");
    EXPECT_EQ(URL::parse("http://shop/p?q=1#frag")->originFormTarget(), "/p?q=1");
    EXPECT_EQ(URL::parse("http://h/caf%FF")->path(), "");  // not UTF-8 once decoded
    EXPECT_FALSE(URL::parse("/x")->hasAuthority());
    EXPECT_TRUE(URL::parse("http://[::1]/")->isIPLiteral());
}

TEST(URLTest, QueryItemsAreSplitAndDecoded) {
    auto url = URL::parse("http://h/?a=1&b&&c=x%3Dy&d=&e=a+b%20c&f=%FF");
    ASSERT_TRUE(url);
    const std::vector<URLQueryItem> expected = {
        {"a", "1"}, {"b", std::nullopt}, {"", std::nullopt}, {"c", "x=y"}, {"d", ""}, {"e", "a+b c"}, {"f", "%FF"},
    };
    EXPECT_EQ(url->queryItems(), expected);
    EXPECT_TRUE(URL::parse("http://h/?")->queryItems().empty());
    EXPECT_TRUE(URL::parse("http://h/")->queryItems().empty());
}

TEST(URLTest, PercentEncodingHelpers) {
    EXPECT_EQ(percentEncode("a b/é~-._", URLCharacters::unreserved), "a%20b%2F%C3%A9~-._");
    EXPECT_EQ(percentEncode("x=y&z+/?", URLCharacters::queryItem), "x%3Dy%26z+/?");
    EXPECT_EQ(percentEncode("/a b:c@d", URLCharacters::path), "/a%20b:c@d");
    EXPECT_EQ(percentEncode("100%", URLCharacters::path), "100%25");
    EXPECT_EQ(percentDecode("a+b%20c%2f"), "a+b c/");
    EXPECT_EQ(percentDecode("%C3%A9"), "é");
    EXPECT_FALSE(percentDecode("%zz").has_value());
    EXPECT_FALSE(percentDecode("abc%4").has_value());
    EXPECT_FALSE(percentDecode("%FF").has_value());
    EXPECT_EQ(percentDecode(""), "");
}

TEST(URLTest, ComponentsBuildURLText) {
    URLComponents link;
    link.scheme = "cursor";
    link.setHost("deeplink.test");
    link.setPath("/mcp/install");
    link.setQueryItems({{"name", "vyre"}, {"config", "eyJ+/a=="}, {"flag", std::nullopt}});
    EXPECT_EQ(link.string(), "cursor://deeplink.test/mcp/install?name=vyre&config=eyJ+/a%3D%3D&flag");
    ASSERT_TRUE(link.url());
    EXPECT_EQ(link.url()->queryItems()[1].value, "eyJ+/a==");

    URLComponents idn;
    idn.scheme = "https";
    idn.setHost("bücher.test");
    EXPECT_EQ(idn.percentEncodedHost, "xn--bcher-kva.test");
    idn.setHost("a b");  // no IDNA form: percent-encoded
    EXPECT_EQ(idn.percentEncodedHost, "a%20b");
    idn.setHost("Shop.Test");
    EXPECT_EQ(idn.percentEncodedHost, "Shop.Test");

    // A URL without its query, written back.
    URLComponents label(*URL::parse("https://u@h:8443/p?secret=1#f"));
    label.percentEncodedQuery.reset();
    EXPECT_EQ(label.string(), "https://u@h:8443/p#f");

    URLComponents v6;
    v6.scheme = "http";
    v6.percentEncodedHost = "::1";
    v6.port = 8080;
    v6.percentEncodedPath = "/";
    EXPECT_EQ(v6.string(), "http://[::1]:8080/");
    EXPECT_EQ(v6.url()->host(), "::1");

    URLComponents bad;
    bad.percentEncodedHost = "h";
    bad.percentEncodedPath = "relative";
    EXPECT_FALSE(bad.string().has_value());
    URLComponents badScheme;
    badScheme.scheme = "1x";
    EXPECT_FALSE(badScheme.string().has_value());
    URLComponents noAuthority;
    noAuthority.percentEncodedPath = "//x";
    EXPECT_FALSE(noAuthority.string().has_value());
}
