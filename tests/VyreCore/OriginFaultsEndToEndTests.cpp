// Origins that answer before an upload has ended, reset in its middle, ask
// for the body with 100 Continue or refuse it, and clients that speak
// HTTP/1.0, through the real core as users meet them: curl and raw sockets
// through the listener an AI client started, to loopback origins (plain, and
// TLS for the intercepted route) playing each script. The client gets every
// answer as the origin gave it, at once; a reset mid-request gets it a 502;
// the capture records each exchange with its own status; no origin
// connection is made for the rest of an upload; and an HTTP/1.0 client never
// gets a chunked body.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "ProxyTrafficSupport.hpp"

namespace vyre {
namespace {

using namespace test;

// The scripts, by the request's path:
//   /reset/<n>/...     reads n body bytes, then resets the connection;
//   /early/<n>/...     reads n body bytes, answers 413 and resets;
//   /continue/...      sends 100 Continue when asked to, reads the body,
//                      answers 200 with "<bytes> <SHA-256>" of it;
//   /refuse/...        answers 401 at once, reading no body;
//   /framing/<kind>    answers "part one|part two|part three" chunked, ended
//                      by the close, with its length, or as HTTP/1.0 ended by
//                      the close; "events", an event stream, chunked;
//   anything else      answers 200 "hello".
void playScript(OriginConnection& connection) {
    const auto head = connection.head();
    if (head.empty()) return;
    const auto target = head[0].substr(head[0].find(' ') + 1);
    const auto path = target.substr(0, target.find(' '));
    const auto after = [&](std::string_view prefix) { return std::string(path.substr(prefix.size())); };
    if (path.starts_with("/reset/") || path.starts_with("/early/")) {
        connection.body(std::stoul(after("/reset/")));
        if (path.starts_with("/early/")) {
            connection.write("HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n\r\n"
                             "too large");
        }
        connection.reset();
        return;
    }
    if (path.starts_with("/continue/")) {
        bool expects = false;
        for (const auto& line : head) expects |= asciiLowercased(line) == "expect: 100-continue";
        if (expects && !connection.write("HTTP/1.1 100 Continue\r\n\r\n")) return;
        BodyDigest digest;
        if (!connection.body(head, &digest)) return;
        const auto text = digest.finish();
        connection.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(text.size()) +
                         "\r\nConnection: close\r\n\r\n" + text);
        return;
    }
    if (path.starts_with("/refuse/")) {
        connection.write("HTTP/1.1 401 Unauthorized\r\nContent-Length: 6\r\nConnection: close\r\n\r\nsorry.");
        return;
    }
    if (path.starts_with("/framing/")) {
        const auto kind = after("/framing/");
        if (kind == "chunked") {
            connection.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                             "9\r\npart one|\r\n9\r\npart two|\r\na\r\npart three\r\n0\r\n\r\n");
        } else if (kind == "close") {
            connection.write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\npart one|part two|part three");
        } else if (kind == "length") {
            connection.write("HTTP/1.1 200 OK\r\nContent-Length: 28\r\nConnection: close\r\n\r\n"
                             "part one|part two|part three");
        } else if (kind == "http10") {
            connection.write("HTTP/1.0 200 OK\r\n\r\npart one|part two|part three");
        } else if (kind == "events") {
            connection.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n"
                             "Connection: close\r\n\r\n"
                             "b\r\ndata: one\n\n\r\nb\r\ndata: two\n\n\r\n0\r\n\r\n");
        }
        return;
    }
    connection.write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
}

// What the test's rewrite rule makes of a body: "one" becomes "ONE".
std::string markedOne(std::string text) {
    for (auto at = text.find("one"); at != std::string::npos; at = text.find("one", at + 3)) text.replace(at, 3, "ONE");
    return text;
}

// A raw socket to the core's listener.
class RawClient {
public:
    explicit RawClient(const std::string& endpoint) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(std::uint16_t(std::stoi(endpoint.substr(endpoint.rfind(':') + 1))));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("no listener");
        }
    }
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const auto count = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (count <= 0) return false;
            bytes.remove_prefix(std::size_t(count));
        }
        return true;
    }
    struct Response {
        std::string head;  // up to the blank line
        std::string body;
        bool closed = false;  // the listener closed the connection after it
    };
    // The next response: its head, and a body of its Content-Length, or
    // everything up to the end of the connection when it has none.
    Response response() {
        Response response;
        std::size_t headEnd;
        while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) return response;
        }
        response.head = buffer_.substr(0, headEnd);
        buffer_.erase(0, headEnd + 4);
        const auto lowered = asciiLowercased(response.head);
        const auto length = lowered.find("\r\ncontent-length: ");
        if (length != std::string::npos) {
            const std::size_t size = std::stoul(lowered.substr(length + 18));
            while (buffer_.size() < size && fill()) {}
            response.body = buffer_.substr(0, size);
            buffer_.erase(0, response.body.size());
            return response;
        }
        while (fill()) {}
        response.body = std::move(buffer_);
        buffer_.clear();
        response.closed = ended_;
        return response;
    }

private:
    bool fill() {
        pollfd entry{fd_.get(), POLLIN, 0};
        if (::poll(&entry, 1, 20000) <= 0) return false;
        char bytes[65536];
        const auto count = ::recv(fd_.get(), bytes, sizeof bytes, 0);
        if (count <= 0) {
            ended_ = true;
            return false;
        }
        buffer_.append(bytes, std::size_t(count));
        return true;
    }

    FileDescriptor fd_;
    std::string buffer_;
    bool ended_ = false;
};

class OriginFaultsEndToEnd : public ProxyTrafficTest {
protected:
    void SetUp() override { startCore(); }

    std::string plainURL(const std::string& host, const std::string& path) const {
        return "http://" + host + ":" + std::to_string(plain_.port()) + path;
    }
    std::string interceptedURL(const std::string& path) const {
        return "https://localhost:" + std::to_string(secure_.port()) + path;
    }
    struct Route {
        std::string label;
        std::function<std::string(const std::string& path)> url;
        bool captured;
    };
    std::vector<Route> routes() const {
        return {{"not inspected", [this](const std::string& path) { return plainURL("127.0.0.1", path); }, false},
                {"inspected", [this](const std::string& path) { return plainURL("localhost", path); }, true},
                {"intercepted", [this](const std::string& path) { return interceptedURL(path); }, true}};
    }
    std::string writeBody(const std::string& name, const std::string& body) const {
        const auto path = (folder_.path() / name).string();
        std::ofstream(path, std::ios::binary) << body;
        return path;
    }
    // "<status> <body>" of curl's upload of the file at `path` to `url`.
    std::string upload(const std::string& url, const std::string& path, std::vector<std::string> more) {
        more.insert(more.end(), {"--data-binary", "@" + path, "-w", " %{http_code}"});
        const auto run = curl(throughCore(url, more));
        core_->readErrors(20ms);
        const auto space = run.output.rfind(' ');
        return run.output.substr(space + 1) + " " + run.output.substr(0, space);
    }
    int connectionsTo(const std::string& url) const {
        return (url.starts_with("https:") ? secure_ : plain_).connections();
    }

    ScriptedOrigin plain_{playScript};
    ScriptedOrigin secure_{playScript, &originAuthority_};
};

TEST_F(OriginFaultsEndToEnd, AnOriginThatResetsOrAnswersEarlyDuringAnUploadAnswersTheClientAtOnce) {
    const auto body = writeBody("upload.bin", std::string(50'000'000, 'u'));
    struct Case {
        std::string label;
        std::string path;
        std::string answer;  // what curl gets
        std::string state;   // of the capture
    };
    const std::vector<Case> cases = {
        {"reset after 5 MB", "/reset/5000000/up", "502 Bad Gateway", "failed"},
        {"413 after 5 MB, then a reset", "/early/5000000/up", "413 too large", "completed"},
    };
    for (const auto& route : routes()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(route.label + ", " + c.label);
            const auto url = route.url(c.path);
            const int before = connectionsTo(url);
            EXPECT_EQ(upload(url, body, {"-H", "Expect:"}), c.answer);
            // The rest of the body went to no other origin connection.
            EXPECT_EQ(connectionsTo(url), before + 1);
            if (!route.captured) continue;
            EXPECT_EQ(capturedStatus(*agent_, url, c.state), JSONValue(std::stoi(c.answer)));
        }
    }
}

TEST_F(OriginFaultsEndToEnd, ARequestPipelinedAfterAnEarlyAnswerGetsItsOwnAnswerAndCapture) {
    const std::string post = plainURL("localhost", "/early/65536/up");
    const std::string get = plainURL("localhost", "/after");
    RawClient client(proxy_);
    ASSERT_TRUE(client.send("POST " + post + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1048576\r\n\r\n" +
                            std::string(256 * 1024, 'p')));
    const auto early = client.response();
    EXPECT_TRUE(early.head.starts_with("HTTP/1.1 413 ")) << early.head;
    EXPECT_EQ(early.body, "too large");
    // The rest of the upload, and the next request on the same connection.
    ASSERT_TRUE(client.send(std::string(768 * 1024, 'p') + "GET " + get + " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    const auto next = client.response();
    EXPECT_TRUE(next.head.starts_with("HTTP/1.1 200 ")) << next.head;
    EXPECT_EQ(next.body, "hello");
    EXPECT_EQ(plain_.connections(), 2);

    EXPECT_EQ(capturedStatus(*agent_, post), JSONValue(413));
    EXPECT_EQ(capturedStatus(*agent_, get), JSONValue(200));
}

TEST_F(OriginFaultsEndToEnd, TheOriginDecidesAnExpectedBodyAndItsInterimAnswerReachesTheClient) {
    const std::string body = textBody(2 * kMiB);
    const auto path = writeBody("expect.txt", body);
    // curl waits for the interim answer up to a minute, past its own limit.
    const std::vector<std::string> expect = {"-H", "Expect: 100-continue", "--expect100-timeout", "60",
                                             "--max-time", "30"};
    for (const auto& route : routes()) {
        SCOPED_TRACE(route.label);
        const auto sent = route.url("/continue/up");
        EXPECT_EQ(upload(sent, path, expect), "200 " + countAndHash(body));
        const auto refused = route.url("/refuse/up");
        EXPECT_EQ(upload(refused, path, expect), "401 sorry.");
        if (!route.captured) continue;
        EXPECT_EQ(capturedStatus(*agent_, sent), JSONValue(200));
        EXPECT_EQ(capturedStatus(*agent_, refused), JSONValue(401));
    }
}

TEST_F(OriginFaultsEndToEnd, AnHTTP10ClientNeverGetsAChunkedBody) {
    agent_->call("create_rule", JSONObject{{"kind", "rewrite"},
                                           {"name", "Tagged"},
                                           {"match_pattern", "*/framing/*"},
                                           {"actions", JSONArray{JSONObject{{"type", "add_header"},
                                                                            {"phase", "response"},
                                                                            {"header_name", "X-Tagged"},
                                                                            {"header_value", "1"}},
                                                                 JSONObject{{"type", "modify_body"},
                                                                            {"phase", "response"},
                                                                            {"find", "one"},
                                                                            {"replace", "ONE"}}}}});
    struct Case {
        std::string host;  // "localhost" is inspected and ruled
        std::string kind;
        std::string connection;  // the client's Connection header, if any
    };
    std::vector<Case> cases;
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        for (const std::string kind : {"chunked", "close", "length", "http10", "events"}) {
            for (const std::string connection : {"", "keep-alive"}) cases.push_back({host, kind, connection});
        }
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host + " " + c.kind + " " + c.connection);
        RawClient client(proxy_);
        ASSERT_TRUE(client.send("GET " + plainURL(c.host, "/framing/" + c.kind) + " HTTP/1.0\r\nHost: " + c.host +
                                "\r\n" + (c.connection.empty() ? "" : "Connection: " + c.connection + "\r\n") + "\r\n"));
        const auto answer = client.response();
        EXPECT_TRUE(answer.head.starts_with("HTTP/1.")) << answer.head;
        const auto head = asciiLowercased(answer.head);
        EXPECT_EQ(head.find("chunked"), std::string::npos) << answer.head;
        const bool ruled = c.host == "localhost";
        const std::string expected = c.kind == "events" ? "data: one\n\ndata: two\n\n" : "part one|part two|part three";
        EXPECT_EQ(answer.body, ruled ? markedOne(expected) : expected);
        if (head.find("\r\ncontent-length: ") == std::string::npos) {
            // Delimited by the close, which the head says.
            EXPECT_TRUE(answer.closed);
            EXPECT_NE(head.find("\r\nconnection: close"), std::string::npos) << answer.head;
        }
    }
}

}  // namespace
}  // namespace vyre
