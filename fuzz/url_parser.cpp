// URLs from request lines, Host headers, rules and tool arguments. The first
// byte picks the lenient or the strict reader. What parses reads back as the
// same URL from its own text (strictly too: the text is always encoded),
// rebuilds from its components into the same parts, and answers every
// accessor.

#include "Platform/Foundation/URL.hpp"
#include "Support/FuzzSupport.hpp"

using namespace vyre;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    const bool strict = input.byte() & 1;
    const std::string_view text = input.rest();
    const std::optional<URL> url = strict ? URL::parseStrict(text) : URL::parse(text);
    if (!url) return 0;
    if (strict) {
        FUZZ_CHECK(url->absoluteString() == text);
        const std::optional<URL> lenient = URL::parse(text);
        FUZZ_CHECK(lenient && *lenient == *url);
    }
    const std::optional<URL> again = URL::parseStrict(url->absoluteString());
    FUZZ_CHECK(again && *again == *url);
    FUZZ_CHECK(again->host() == url->host() && again->port() == url->port() && again->path() == url->path());

    // Rebuilt from its parts, the URL has the same parts (an empty port may go).
    const std::optional<URL> rebuilt = URLComponents(*url).url();
    FUZZ_CHECK(rebuilt);
    FUZZ_CHECK(rebuilt->scheme() == url->scheme() && rebuilt->percentEncodedUser() == url->percentEncodedUser() &&
               rebuilt->percentEncodedPassword() == url->percentEncodedPassword() &&
               rebuilt->percentEncodedHost() == url->percentEncodedHost() && rebuilt->port() == url->port() &&
               rebuilt->percentEncodedPath() == url->percentEncodedPath() &&
               rebuilt->percentEncodedQuery() == url->percentEncodedQuery() &&
               rebuilt->percentEncodedFragment() == url->percentEncodedFragment());

    (void)url->user();
    (void)url->password();
    (void)url->query();
    (void)url->queryItems();
    (void)url->fragment();
    (void)url->originFormTarget();
    return 0;
}
