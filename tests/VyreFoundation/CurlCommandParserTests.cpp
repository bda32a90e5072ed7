#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "FoundationTestSupport.hpp"
#include "Platform/Foundation/URL.hpp"
#include "ProxyEngine/Body/CurlCommandBuilder.hpp"
#include "ProxyEngine/Body/RecordingOrigin.hpp"
#include "VyreFoundation/Requests/CurlCommandParser.hpp"

namespace vyre {
namespace {

using CurlCommandParser::Header;
using CurlCommandParser::ParseError;
using CurlCommandParser::Request;
using ParseKind = ParseError::Kind;

}  // namespace

namespace CurlCommandParser {
void PrintTo(const Request& request, std::ostream* out) {
    *out << request.method << " " << request.url;
    for (const auto& header : request.headers) *out << " | " << header.name << ": " << header.value;
    if (request.body) *out << " | body " << *request.body;
    for (const auto& option : request.ignoredOptions) *out << " | ignored " << option;
}
}  // namespace CurlCommandParser

namespace {

// Commands name their origin "origin.test"; the curl run puts the local
// recording origin's address there.
constexpr std::string_view kOrigin = "origin.test";

std::string withOrigin(std::string text, std::string_view authority) {
    for (std::size_t at = text.find(kOrigin); at != std::string::npos; at = text.find(kOrigin, at + authority.size()))
        text.replace(at, kOrigin.size(), authority);
    return text;
}

Request withOrigin(Request request, std::string_view authority) {
    request.url = withOrigin(request.url, authority);
    for (auto& header : request.headers) header.value = withOrigin(header.value, authority);
    return request;
}

struct Accepted {
    const char* name;
    std::string command;
    Request expected;
    // Real curl sends exactly this request (bash can run the command as it
    // stands and curl knows every option in it).
    bool curlSendsIt = true;
};

const std::string kChromeUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36";
const std::string kFirefoxUserAgent = "Mozilla/5.0 (X11; Linux x86_64; rv:125.0) Gecko/20100101 Firefox/125.0";

std::vector<Accepted> acceptedCommands() {
    return {
        {"chromium GET with cookies, bash form",
         "curl 'http://origin.test/api/v2/orders?status=open&page=2' \\\n"
         "  -H 'accept: application/json, text/plain, */*' \\\n"
         "  -H 'accept-language: en-GB,en-US;q=0.9,en;q=0.8' \\\n"
         "  -H 'authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.c2lnbmF0dXJl' \\\n"
         "  -b 'session=abc123; theme=dark' \\\n"
         "  -H 'referer: https://shop.example.com/orders' \\\n"
         "  -H 'sec-ch-ua: \"Chromium\";v=\"124\", \"Google Chrome\";v=\"124\", \"Not-A.Brand\";v=\"99\"' \\\n"
         "  -H 'sec-ch-ua-mobile: ?0' \\\n"
         "  -H 'sec-ch-ua-platform: \"Linux\"' \\\n"
         "  -H 'sec-fetch-mode: cors' \\\n"
         "  -H 'user-agent: " + kChromeUserAgent + "'",
         {"GET",
          "http://origin.test/api/v2/orders?status=open&page=2",
          {{"accept", "application/json, text/plain, */*"},
           {"accept-language", "en-GB,en-US;q=0.9,en;q=0.8"},
           {"authorization", "Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.c2lnbmF0dXJl"},
           {"referer", "https://shop.example.com/orders"},
           {"sec-ch-ua", "\"Chromium\";v=\"124\", \"Google Chrome\";v=\"124\", \"Not-A.Brand\";v=\"99\""},
           {"sec-ch-ua-mobile", "?0"},
           {"sec-ch-ua-platform", "\"Linux\""},
           {"sec-fetch-mode", "cors"},
           {"user-agent", kChromeUserAgent},
           {"Cookie", "session=abc123; theme=dark"}},
          std::nullopt,
          {}}},
        {"chromium POST with an escape string body",
         "curl 'http://origin.test/graphql' \\\n"
         "  -H 'content-type: application/json' \\\n"
         "  -H 'origin: https://shop.example.com' \\\n"
         "  --data-raw $'{\"query\":\"{ viewer { name } }\",\"variables\":{\"note\":\"it\\'s fine\\\\nnext\"}}' \\\n"
         "  --compressed",
         {"POST",
          "http://origin.test/graphql",
          {{"content-type", "application/json"},
           {"origin", "https://shop.example.com"},
           {"Accept-Encoding", "gzip, deflate, br"}},
          R"({"query":"{ viewer { name } }","variables":{"note":"it's fine\nnext"}})",
          {}}},
        {"firefox POST form, one line",
         "curl 'http://origin.test/login' -X POST -H 'User-Agent: " + kFirefoxUserAgent +
             "' -H 'Accept: */*' -H 'Accept-Language: en-US,en;q=0.5' -H 'Accept-Encoding: gzip, deflate, br' "
             "-H 'Content-Type: application/x-www-form-urlencoded; charset=UTF-8' -H 'Origin: https://shop.example.com' "
             "-H 'Connection: keep-alive' -H 'Cookie: csrftoken=Zm9v' -H 'Sec-Fetch-Dest: empty' "
             "--data-raw 'username=ada&password=l0velace%21'",
         {"POST",
          "http://origin.test/login",
          {{"User-Agent", kFirefoxUserAgent},
           {"Accept", "*/*"},
           {"Accept-Language", "en-US,en;q=0.5"},
           {"Accept-Encoding", "gzip, deflate, br"},
           {"Content-Type", "application/x-www-form-urlencoded; charset=UTF-8"},
           {"Origin", "https://shop.example.com"},
           {"Connection", "keep-alive"},
           {"Cookie", "csrftoken=Zm9v"},
           {"Sec-Fetch-Dest", "empty"}},
          "username=ada&password=l0velace%21",
          {}}},
        {"hand-written PUT, grouped flags, user, no scheme",
         R"(curl -sSL -X PUT -u admin:secret -H "X-Request-ID: 42" -d '{"a":1}' -H 'Content-Type: application/json' origin.test/items/7)",
         {"PUT",
          "http://origin.test/items/7",
          {{"X-Request-ID", "42"}, {"Content-Type", "application/json"}, {"Authorization", "Basic YWRtaW46c2VjcmV0"}},
          R"({"a":1})",
          {"-s", "-S", "-L"}}},
        {"get option moves URL-encoded data into the query",
         "curl -G --data-urlencode 'q=caf\u00e9 & cr\u00e8me' -d page=2 --data-urlencode '=x y' 'http://origin.test/search?lang=en'",
         {"GET", "http://origin.test/search?lang=en&q=caf%C3%A9%20%26%20cr%C3%A8me&page=2&x%20y", {}, std::nullopt, {}}},
        {"two data options, form body",
         "curl -d a=1 -d b=2 origin.test/form",
         {"POST", "http://origin.test/form", {{"Content-Type", "application/x-www-form-urlencoded"}}, "a=1&b=2", {}}},
        {"json option",
         R"(curl --json '{"name":"Ada"}' http://origin.test/users)",
         {"POST",
          "http://origin.test/users",
          {{"Content-Type", "application/json"}, {"Accept", "application/json"}},
          R"({"name":"Ada"})",
          {}}},
        {"json option keeps headers given before, in any case",
         R"(curl -H 'accept: text/plain' -H 'CONTENT-TYPE: application/vnd.api+json' --json '[]' http://origin.test/j)",
         {"POST",
          "http://origin.test/j",
          {{"accept", "text/plain"}, {"CONTENT-TYPE", "application/vnd.api+json"}},
          "[]",
          {}}},
        {"head option",
         "curl -I http://origin.test/health",
         {"HEAD", "http://origin.test/health", {}, std::nullopt, {}}},
        {"header options for user agent, referer, range and bearer",
         "curl -A 'probe/1.0' -e https://from.example.com/ -r 0-99 --oauth2-bearer t0k3n http://origin.test/file",
         {"GET",
          "http://origin.test/file",
          {{"User-Agent", "probe/1.0"},
           {"Referer", "https://from.example.com/"},
           {"Range", "bytes=0-99"},
           {"Authorization", "Bearer t0k3n"}},
          std::nullopt,
          {}}},
        {"method letter joined to its value, lower-case method kept",
         "curl -kXpost -d x=1 http://origin.test/m --max-time 10",
         {"post",
          "http://origin.test/m",
          {{"Content-Type", "application/x-www-form-urlencoded"}},
          "x=1",
          {"-k", "--max-time"}}},
        {"empty-valued header kept, other header forms dropped",
         "curl -H 'X-Empty;' -H 'X-Drop:' -H 'NoColon' -H 'X-Kept: 1' http://origin.test/h",
         {"GET", "http://origin.test/h", {{"X-Empty", ""}, {"X-Kept", "1"}}, std::nullopt, {}}},
        {"header names and values lose spaces and tabs around them",
         "curl -H ' X-Spaced :\t v \t' -H $'X-Line: a\\n' http://origin.test/h",
         {"GET", "http://origin.test/h", {{"X-Spaced", "v"}, {"X-Line", "a\n"}}, std::nullopt, {}},
         false},  // curl sends the first line as written
        {"escape string escapes",
         R"(curl -H $'X-Esc: a\x41\u00e9\101\q' http://origin.test/e)",
         {"GET", "http://origin.test/e", {{"X-Esc", "aA\u00e9A\\q"}}, std::nullopt, {}}},
        {"double quotes keep dollar signs and backticks",
         R"(curl -H "X-Shell: \$HOME \`id\` \"q\" \n" "http://origin.test/d")",
         {"GET", "http://origin.test/d", {{"X-Shell", "$HOME `id` \"q\" \\n"}}, std::nullopt, {}}},
        {"two cookie options join with a semicolon",
         "curl -b a=1 --cookie b=2 http://origin.test/c",
         {"GET", "http://origin.test/c", {{"Cookie", "a=1; b=2"}}, std::nullopt, {}}},
        {"user without a colon gets one",
         "curl -u ada http://origin.test/u",
         {"GET", "http://origin.test/u", {{"Authorization", "Basic YWRhOg=="}}, std::nullopt, {}},
         false},  // curl would ask for the password
        {"an earlier authorization header keeps basic out",
         "curl --oauth2-bearer t -u ada:pw http://origin.test/u",
         {"GET", "http://origin.test/u", {{"Authorization", "Bearer t"}}, std::nullopt, {}},
         false},  // curl chooses one scheme itself
        {"user agent option then header gives two",
         "curl -A one -H 'User-Agent: two' http://origin.test/ua",
         {"GET", "http://origin.test/ua", {{"User-Agent", "one"}, {"User-Agent", "two"}}, std::nullopt, {}},
         false},  // curl's header option replaces its own
        {"unknown long options are recorded and consume nothing",
         "curl --frobnicate --data=a http://origin.test/x --frobnicate",
         {"GET", "http://origin.test/x", {}, std::nullopt, {"--frobnicate", "--data=a"}},
         false},
        {"flags recorded once, later URL candidates dropped",
         "curl -sSL -sSL http://origin.test/first http://origin.test/second",
         {"GET", "http://origin.test/first", {}, std::nullopt, {"-s", "-S", "-L"}},
         false},  // curl fetches both
        {"url option replaces the URL",
         "curl http://origin.test/old --url http://origin.test/new",
         {"GET", "http://origin.test/new", {}, std::nullopt, {}},
         false},
        {"any scheme stays as written",
         "curl ftp://files.example.com/a.txt",
         {"GET", "ftp://files.example.com/a.txt", {}, std::nullopt, {}},
         false},
        {"head and data: the body is still set",
         "curl -I -d a=1 http://origin.test/hd",
         {"HEAD", "http://origin.test/hd", {{"Content-Type", "application/x-www-form-urlencoded"}}, "a=1", {}},
         false},  // curl refuses two methods
        {"continuations with CRLF, comment lines and quoted curl",
         "'curl' http://origin.test/a \\\r\n  # a comment line\n  -H 'X-A: 1' \\\n  -H X-B:#2 # trailing",
         {"GET", "http://origin.test/a", {{"X-A", "1"}, {"X-B", "#2"}}, std::nullopt, {}},
         false},  // bash ends the command at the comment line
        {"blank words are no URL",
         "curl '' \"\" ' ' http://origin.test/z",
         {"GET", "http://origin.test/z", {}, std::nullopt, {}},
         false},
        {"a lone dash is a URL candidate",
         "curl - http://origin.test/z",
         {"GET", "http://-", {}, std::nullopt, {}},
         false},
        {"only a value that starts with an at sign names a file",
         "curl -H ' @: 0' http://origin.test/at",
         {"GET", "http://origin.test/at", {{"@", "0"}}, std::nullopt, {}},
         false},  // curl sends no such header
        {"globbing off, long or grouped, is known and noted nowhere",
         "curl --globoff -sg 'http://origin.test/q?ids[]=1&f={x}'",
         {"GET", "http://origin.test/q?ids[]=1&f={x}", {}, std::nullopt, {"-s"}}},
        {"data-raw keeps a leading at sign",
         "curl --data-raw @notafile http://origin.test/r",
         {"POST", "http://origin.test/r", {{"Content-Type", "application/x-www-form-urlencoded"}}, "@notafile", {}}},
    };
}

TEST(CurlCommandParser, ParsesRealCommandLines) {
    for (const auto& test : acceptedCommands()) {
        SCOPED_TRACE(test.name);
        EXPECT_TRUE(CurlCommandParser::looksLikeCurlCommand(test.command) || test.command.starts_with("'curl'"));
        try {
            EXPECT_EQ(CurlCommandParser::parse(test.command), test.expected);
        } catch (const ParseError& error) {
            ADD_FAILURE() << error.what();
        }
    }
}

// curl 7.88 writes URL-encoded data with "+" for spaces and lower-case
// escapes, and joins cookies with ";": the same values in those forms.
std::string formDecoded(std::string text) {
    std::replace(text.begin(), text.end(), '+', ' ');
    return percentDecode(text).value_or(text);
}

std::vector<std::string> cookieList(std::string_view value) {
    std::vector<std::string> cookies;
    for (std::size_t start = 0; start <= value.size();) {
        const std::size_t end = std::min(value.find(';', start), value.size());
        cookies.emplace_back(trimWhitespace(value.substr(start, end - start)));
        start = end + 1;
    }
    return cookies;
}

bool sameValue(const Header& parsed, std::string_view sent, bool curlCompresses) {
    const std::string name = lowercased(parsed.name);
    if (name == "accept-encoding" && curlCompresses) return true;
    if (name == "cookie") return cookieList(parsed.value) == cookieList(sent);
    return parsed.value == sent;
}

// Runs the command with bash, as a user would after pasting it; curl's
// output is thrown away. Under a UTF-8 locale whatever the test's own: bash
// writes a \u escape as the locale's bytes, and the parser reads UTF-8.
int runWithBash(const std::string& command) {
    const pid_t child = fork();
    if (child == 0) {
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            unsetenv(name);
        setenv("LC_ALL", "C.UTF-8", 1);
        const std::string silenced = "exec >/dev/null 2>&1\n" + command;
        execl("/bin/bash", "bash", "--noprofile", "--norc", "-c", silenced.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(CurlCommandParser, RealCurlSendsWhatTheParserRead) {
    for (const auto& test : acceptedCommands()) {
        if (!test.curlSendsIt) continue;
        SCOPED_TRACE(test.name);
        testing::RecordingOrigin origin;
        const std::string authority = origin.url("").substr(std::string_view("http://").size());
        const std::string command = withOrigin(test.command, authority);
        const Request parsed = CurlCommandParser::parse(command);
        EXPECT_EQ(parsed, withOrigin(test.expected, authority));

        ASSERT_EQ(runWithBash(command), 0) << command;
        const auto received = origin.request();
        ASSERT_TRUE(received);
        const auto url = URL::parse(parsed.url);
        ASSERT_TRUE(url);
        // Compared decoded where curl and the URL encode differently: form
        // data, and brackets and braces, which curl sends as typed.
        const bool urlEncodes = test.command.find("--data-urlencode") != std::string::npos ||
                                test.command.find("--globoff") != std::string::npos;
        const std::string target = url->originFormTarget();
        const std::string requestLine = received->requestLine;
        EXPECT_EQ(urlEncodes ? formDecoded(requestLine) : requestLine,
                  parsed.method + " " + (urlEncodes ? formDecoded(target) : target) + " HTTP/1.1");
        // Every parsed header arrives as parsed, repeated names included;
        // curl asks for the codings it can undo itself.
        const bool compresses = test.command.find("--compressed") != std::string::npos;
        auto unmatched = received->headers;
        for (const auto& header : parsed.headers) {
            const auto found = std::find_if(unmatched.begin(), unmatched.end(), [&](const HeaderPair& sent) {
                return lowercased(sent.name) == lowercased(header.name) && sameValue(header, sent.value, compresses);
            });
            if (found == unmatched.end()) {
                ADD_FAILURE() << "not sent: " << header.name << ": " << header.value;
            } else {
                unmatched.erase(found);
            }
        }
        EXPECT_EQ(received->body, parsed.body.value_or(""));
    }
}

TEST(CurlCommandParser, CommandsOfTheExporterReadBackAsTheirRequest) {
    const struct {
        std::string method;
        std::string url;
        HeaderPairs headers;
        std::optional<std::string> body;
    } cases[] = {
        {"GET", "https://api.example.com/v1/items?page=2&sort=-created", {{"Accept", "application/json"}}, std::nullopt},
        {"PATCH",
         "https://api.example.com/v1/items/9",
         {{"Content-Type", "application/merge-patch+json"}, {"X-Note", "it's 'quoted' $HOME `id`"}, {"X-Dup", "1"}, {"x-dup", "2"}},
         "{\"name\":\"O'Neil\",\"lines\":\"a\\nb\"}\n\u00e9"},
        {"DELETE", "http://10.0.0.5:8080/cache/*", {{"Authorization", "Basic YWRhOg=="}}, std::nullopt},
        {"POST", "https://h.example.com/upload", {{"Content-Type", "text/plain"}}, "@/etc/passwd"},
        {"HEAD", "https://h.example.com/files/a.iso", {{"Accept", "*/*"}}, std::nullopt},
        {"GET", "https://h.example.com/q?ids[]=1&f={x}", {}, std::nullopt},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.method + " " + test.url);
        const std::string command = CurlCommandBuilder::command(test.method, test.url, test.headers, test.body);
        const Request parsed = CurlCommandParser::parse(command);
        EXPECT_EQ(parsed.method, test.method);
        EXPECT_EQ(parsed.url, test.url);
        ASSERT_EQ(parsed.headers.size(), test.headers.size());
        for (std::size_t i = 0; i < test.headers.size(); ++i) {
            EXPECT_EQ(parsed.headers[i].name, test.headers[i].name);
            EXPECT_EQ(parsed.headers[i].value, test.headers[i].value);
        }
        EXPECT_EQ(parsed.body, test.body);
        // Nothing the exporter writes is reported as ignored, --globoff included.
        EXPECT_EQ(parsed.ignoredOptions, std::vector<std::string>{});
    }

    // A compression request comes back as curl's own list; a binary body as
    // the refusal of its standard-input note.
    const HeaderPairs compressed = {{"Accept-Encoding", "zstd"}};
    EXPECT_EQ(CurlCommandParser::parse(CurlCommandBuilder::command("GET", "http://h/", compressed, std::nullopt)).headers,
              (std::vector<Header>{{"Accept-Encoding", "gzip, deflate, br"}}));
    try {
        CurlCommandParser::parse(CurlCommandBuilder::command("PUT", "http://h/", {}, std::string("\x89PNG\0\x01", 6)));
        ADD_FAILURE() << "binary body parsed";
    } catch (const ParseError& error) {
        EXPECT_EQ(error, ParseError::unsupportedOption("--data-binary @file"));
    }
}

TEST(CurlCommandParser, RefusalsComeInWordOrder) {
    const struct {
        const char* command;
        ParseError expected;
    } cases[] = {
        {"", ParseError::notCurl()},
        {" \n\t ", ParseError::notCurl()},
        {"Curl http://h", ParseError::notCurl()},
        {"/usr/bin/curl http://h", ParseError::notCurl()},
        {"wget http://h", ParseError::notCurl()},
        {"curl 'http://h", ParseError::unterminatedQuote()},
        {"echo 'x", ParseError::unterminatedQuote()},
        {"curl \"http://h", ParseError::unterminatedQuote()},
        {"curl \"a\\", ParseError::unterminatedQuote()},
        {"curl $'http://h", ParseError::unterminatedQuote()},
        {"curl $'a\\", ParseError::unterminatedQuote()},
        {"curl", ParseError::missingURL()},
        {"curl -s", ParseError::missingURL()},
        {"curl --url ''", ParseError::missingURL()},
        {"curl ' ' \"\"", ParseError::missingURL()},
        {"curl --create-dirs http://h", ParseError::missingURL()},
        {"curl http://h -H", ParseError::missingValue("-H")},
        {"curl http://h --header", ParseError::missingValue("--header")},
        {"curl http://h -F", ParseError::missingValue("-F")},
        {"curl http://h -sX", ParseError::missingValue("-X")},
        {"curl -F 'file=@a.png' http://h", ParseError::unsupportedOption("-F")},
        {"curl --form a=b http://h", ParseError::unsupportedOption("--form")},
        {"curl -T a.txt http://h", ParseError::unsupportedOption("-T")},
        {"curl -K conf", ParseError::unsupportedOption("-K")},
        {"curl --upload-file x http://h", ParseError::unsupportedOption("--upload-file")},
        {"curl --config x http://h", ParseError::unsupportedOption("--config")},
        {"curl --form-string a=b http://h", ParseError::unsupportedOption("--form-string")},
        {"curl -d @body.json http://h", ParseError::unsupportedOption("-d @file")},
        {"curl --data @body.json http://h", ParseError::unsupportedOption("--data @file")},
        {"curl --data-binary @- http://h", ParseError::unsupportedOption("--data-binary @file")},
        {"curl --json @x.json http://h", ParseError::unsupportedOption("--json @file")},
        {"curl -H @headers.txt http://h", ParseError::unsupportedOption("-H @file")},
        {"curl --data-urlencode name@file http://h", ParseError::unsupportedOption("--data-urlencode @file")},
        {"curl -b cookies.txt http://h", ParseError::unsupportedOption("-b file")},
        {"curl --cookie jar http://h", ParseError::unsupportedOption("--cookie file")},
        // A refused option before a missing URL.
        {"curl -F a=b", ParseError::unsupportedOption("-F")},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.command);
        try {
            CurlCommandParser::parse(test.command);
            ADD_FAILURE() << "parsed";
        } catch (const ParseError& error) {
            EXPECT_EQ(error, test.expected) << error.what();
        }
    }
}

TEST(CurlCommandParser, ErrorTextsInEnglishAndInTheCatalogue) {
    const struct {
        ParseError error;
        const char* english;
    } cases[] = {
        {ParseError::missingValue("-H"), "-H is missing its value."},
        {ParseError::unsupportedOption("--form"), "--form isn\u2019t supported yet. Remove it and paste again."},
        {ParseError::unsupportedOption("-d @file"), "-d @file isn\u2019t supported yet. Remove it and paste again."},
        {ParseError::notCurl(), "The text doesn\u2019t start with a curl command."},
        {ParseError::unterminatedQuote(), "The command has an unterminated quote."},
        {ParseError::missingURL(), "The command doesn\u2019t include a URL."},
    };
    const testing::ScopedLocale german("de_DE.UTF-8");
    for (const auto& test : cases) {
        SCOPED_TRACE(test.english);
        EXPECT_STREQ(test.error.what(), test.english);
        EXPECT_EQ(catalogMessage(test.error), test.english);
        EXPECT_NE(test.error.localizedDescription(), test.english);
    }
    EXPECT_EQ(ParseError::missingValue("-H").localizedDescription(), "-H fehlt ein Wert.");
}

TEST(CurlCommandParser, RecognisesPastedCommands) {
    const std::pair<const char*, bool> cases[] = {
        {"curl", true},          {"  curl http://h", true}, {"\n\tcurl\nhttp://h", true}, {"curl\u00a0http://h", true},
        {"curly http://h", false}, {"xcurl http://h", false}, {"Curl http://h", false},       {"", false},
        {"curl\u00e9", false},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(CurlCommandParser::looksLikeCurlCommand(text), expected) << text;
}

}  // namespace
}  // namespace vyre
