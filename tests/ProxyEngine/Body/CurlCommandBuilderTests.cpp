#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "BodyTestSupport.hpp"
#include "Platform/Foundation/FileDescriptor.hpp"
#include "Platform/Foundation/Text.hpp"
#include "ProxyEngine/Body/CurlCommandBuilder.hpp"

namespace vyre {
namespace {

using Headers = HeaderPairs;
using CurlCommandBuilder::command;
using CurlCommandBuilder::escapeSingleQuotes;

// One HTTP/1.1 request as a local origin received it.
struct ReceivedRequest {
    std::string requestLine;
    Headers headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const {
        for (const auto& header : headers) {
            if (lowercased(header.name) == lowercased(name)) return header.value;
        }
        return std::nullopt;
    }
};

// A local origin on 127.0.0.1 that answers one request with an empty 200 and
// records it.
class RecordingOrigin {
public:
    RecordingOrigin() {
        listener_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener_.get(), 4) != 0) {
            throw std::runtime_error("cannot listen");
        }
        socklen_t length = sizeof address;
        getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serveOne(); });
    }
    ~RecordingOrigin() {
        if (thread_.joinable()) thread_.join();
    }

    std::string url(std::string_view pathAndQuery) const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(pathAndQuery);
    }

    // The request, once the origin has answered it (joins the server).
    std::optional<ReceivedRequest> request() {
        if (thread_.joinable()) thread_.join();
        return received_;
    }

private:
    void serveOne() {
        pollfd waiting{listener_.get(), POLLIN, 0};
        if (poll(&waiting, 1, 30'000) != 1) return;  // failure guard only
        const FileDescriptor connection(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) return;
        std::string data;
        auto readMore = [&]() {
            pollfd readable{connection.get(), POLLIN, 0};
            if (poll(&readable, 1, 30'000) != 1) return false;
            char buffer[65536];
            const ssize_t n = read(connection.get(), buffer, sizeof buffer);
            if (n <= 0) return false;
            data.append(buffer, static_cast<std::size_t>(n));
            return true;
        };
        std::size_t headEnd;
        while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
            if (!readMore()) return;
        }
        ReceivedRequest request;
        std::string_view head = std::string_view(data).substr(0, headEnd);
        std::size_t lineEnd = head.find("\r\n");
        request.requestLine = std::string(head.substr(0, lineEnd));
        while (lineEnd != std::string_view::npos) {
            const std::size_t start = lineEnd + 2;
            lineEnd = head.find("\r\n", start);
            const std::string_view line =
                head.substr(start, lineEnd == std::string_view::npos ? lineEnd : lineEnd - start);
            const std::size_t colon = line.find(':');
            request.headers.push_back(
                {std::string(line.substr(0, colon)), std::string(trimWhitespace(line.substr(colon + 1)))});
        }
        if (request.header("Expect")) {
            const std::string_view goOn = "HTTP/1.1 100 Continue\r\n\r\n";
            (void)!write(connection.get(), goOn.data(), goOn.size());
        }
        const std::size_t length = std::stoul(request.header("Content-Length").value_or("0"));
        while (data.size() < headEnd + 4 + length) {
            if (!readMore()) break;
        }
        request.body = data.substr(headEnd + 4, length);
        const std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)!write(connection.get(), answer.data(), answer.size());
        received_ = std::move(request);
    }

    FileDescriptor listener_;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::optional<ReceivedRequest> received_;
};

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
