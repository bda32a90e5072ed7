#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "BodyTestSupport.hpp"
#include "RecordingOrigin.hpp"
#include "ProxyEngine/Body/CurlCommandBuilder.hpp"

namespace vyre {
namespace {

using testing::RecordingOrigin;
using Headers = HeaderPairs;
using CurlCommandBuilder::command;
using CurlCommandBuilder::escapeSingleQuotes;

// Runs the command in a POSIX shell with `input` on its standard input, as a
// user would after pasting it, and returns the shell's exit status.
int runInShell(const std::string& curlCommand, std::string_view input = {}) {
    testing::TemporaryFolder folder;
    const auto script = folder.path() / "command.sh";
    const auto stdinFile = folder.path() / "stdin";
    testing::writeWholeFile(script, curlCommand + "\n");
    testing::writeWholeFile(stdinFile, input);
    const std::string shell = "env -u http_proxy -u HTTP_PROXY -u all_proxy -u ALL_PROXY /bin/sh '" +
                              script.string() + "' < '" + stdinFile.string() + "' > '" +
                              (folder.path() / "out").string() + "' 2>&1";
    return std::system(shell.c_str());
}

TEST(CurlCommandBuilder, RequestWithoutHeadersOrBodyIsOneLine) {
    RecordingOrigin origin;
    const std::string url = origin.url("/items?page=2&sort=name");
    const std::string text = command("GET", url, {}, std::nullopt);
    EXPECT_EQ(text, "curl -X 'GET' '" + url + "'");
    ASSERT_EQ(runInShell(text), 0);
    const auto request = origin.request();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->requestLine, "GET /items?page=2&sort=name HTTP/1.1");
    EXPECT_TRUE(request->body.empty());
}

TEST(CurlCommandBuilder, HeadIsAskedForWithHeadSoCurlTakesNoBody) {
    // The answer announces a body it never sends, on a connection left open:
    // a curl that sent HEAD with -X would wait for those bytes.
    RecordingOrigin origin("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\nContent-Type: text/plain\r\n\r\n");
    const std::string url = origin.url("/status?full=1");
    const Headers headers = {{"Accept", "*/*"}};
    const std::string text = command("HEAD", url, headers, std::nullopt);
    EXPECT_EQ(text, "curl --head '" + url + "' \\\n  -H 'Accept: */*'");
    ASSERT_EQ(runInShell(text), 0) << text;
    const auto request = origin.request();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->requestLine, "HEAD /status?full=1 HTTP/1.1");
    // Another spelling is another method, sent as written.
    EXPECT_EQ(command("head", "http://h/", {}, std::nullopt), "curl -X 'head' 'http://h/'");
}

TEST(CurlCommandBuilder, URLsWithGlobCharactersAreSentAsWritten) {
    RecordingOrigin origin;
    const std::string url = origin.url("/items[0]/{a,b}?q=[1]");
    const Headers headers = {{"X-Trace", "abc"}};
    const std::string text = command("GET", url, headers, std::nullopt);
    EXPECT_EQ(text, "curl -X 'GET' '" + url + "' \\\n  --globoff \\\n  -H 'X-Trace: abc'");
    ASSERT_EQ(runInShell(text), 0) << text;
    const auto request = origin.request();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->requestLine, "GET /items[0]/{a,b}?q=[1] HTTP/1.1");

    for (const char* globbing : {"http://h/[", "http://h/]", "http://h/{", "http://h/}"}) {
        EXPECT_TRUE(command("GET", globbing, {}, std::nullopt).ends_with(" \\\n  --globoff")) << globbing;
    }
    EXPECT_EQ(command("GET", "http://h/a?b=(c)", {}, std::nullopt).find("--globoff"), std::string::npos);
}

TEST(CurlCommandBuilder, CompressionRequestsBecomeOneCompressedLine) {
    const Headers headers = {{"Accept", "application/json"},
                             {"Accept-Encoding", "gzip, deflate, br"},
                             {"ACCEPT-ENCODING", "zstd"},
                             {"X-Trace", "abc"}};
    EXPECT_EQ(command("GET", "https://example.test/a", headers, std::nullopt),
              "curl -X 'GET' 'https://example.test/a' \\\n"
              "  -H 'Accept: application/json' \\\n"
              "  -H 'X-Trace: abc' \\\n"
              "  --compressed");

    RecordingOrigin origin;
    ASSERT_EQ(runInShell(command("GET", origin.url("/a"), headers, std::nullopt)), 0);
    const auto request = origin.request();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->header("Accept"), "application/json");
    EXPECT_EQ(request->header("X-Trace"), "abc");
    // curl asks for the codings it can undo itself.
    EXPECT_NE(request->header("Accept-Encoding").value_or("").find("gzip"), std::string::npos);
}

TEST(CurlCommandBuilder, IdentityOnlyAcceptEncodingStaysAHeader) {
    for (const char* value : {"identity", "", " , IDENTITY "}) {
        const Headers headers = {{"Accept-Encoding", value}};
        EXPECT_EQ(command("GET", "http://h/", headers, std::nullopt),
                  std::string("curl -X 'GET' 'http://h/' \\\n  -H 'Accept-Encoding: ") + value + "'")
            << value;
    }
}

TEST(CurlCommandBuilder, QuotesAndLineBreaksReachTheOriginUnchanged) {
    RecordingOrigin origin;
    const Headers headers = {{"X-Quoted", "it's a 'quoted' value"},
                             {"Content-Type", "text/plain; charset=utf-8"},
                             {"x-lower-Case", "$HOME `id` $(id) \\n"}};
    const std::string body = "it's a body\nwith 'lines'\r\nand $PATH and `id` and \\ backslashes\n\u00e9\u2713";
    const std::string text = command("PUT", origin.url("/it's/here?name=o'neil"), headers, body);
    EXPECT_NE(text.find("'\\''"), std::string::npos);
    ASSERT_EQ(runInShell(text), 0) << text;
    const auto request = origin.request();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->requestLine, "PUT /it's/here?name=o'neil HTTP/1.1");
    EXPECT_EQ(request->header("X-Quoted"), "it's a 'quoted' value");
    EXPECT_EQ(request->header("x-lower-Case"), "$HOME `id` $(id) \\n");
    EXPECT_EQ(request->body, body);
}

TEST(CurlCommandBuilder, BodyStartingWithAtIsSentAsText) {
    RecordingOrigin origin;
    const std::string text = command("POST", origin.url("/upload"), {}, std::string_view("@/etc/passwd"));
    EXPECT_TRUE(text.ends_with("  --data-raw '@/etc/passwd'")) << text;
    ASSERT_EQ(runInShell(text), 0);
    const auto request = origin.request();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->body, "@/etc/passwd");
}

TEST(CurlCommandBuilder, BinaryBodiesAreLeftOutWithTheirSize) {
    EXPECT_EQ(command("POST", "http://h/", {}, std::string_view("\xff\xfe\x80", 3)),
              "curl -X 'POST' 'http://h/' \\\n  --data-binary @- # (binary body, 3 bytes)");
    EXPECT_EQ(command("POST", "http://h/", {}, std::string_view("")), "curl -X 'POST' 'http://h/'");
    // Valid UTF-8, but no shell argument can hold a NUL.
    EXPECT_EQ(command("POST", "http://h/", {}, std::string_view("a\0b", 3)),
              "curl -X 'POST' 'http://h/' \\\n  --data-binary @- # (binary body, 3 bytes)");

    // Piping the body in makes the command work as it stands.
    RecordingOrigin origin;
    const std::string body = testing::randomPayload(5000);
    const Headers headers = {{"Content-Type", "application/octet-stream"}};
    ASSERT_EQ(runInShell(command("POST", origin.url("/bin"), headers, body),
                         body),
              0);
    const auto request = origin.request();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->body, body);
}

TEST(CurlCommandBuilder, EscapeSingleQuotes) {
    EXPECT_EQ(escapeSingleQuotes("plain"), "plain");
    EXPECT_EQ(escapeSingleQuotes("it's"), "it'\\''s");
    EXPECT_EQ(escapeSingleQuotes("''"), "'\\'''\\''");
    EXPECT_EQ(escapeSingleQuotes(""), "");
}

}  // namespace
}  // namespace vyre
