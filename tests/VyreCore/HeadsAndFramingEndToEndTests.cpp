// Heads and framing the proxy cannot pass on, through the real core as users
// meet them: raw sockets (plainly, and TLS inside a CONNECT for the
// intercepted route) and curl through the listener an AI client started, to
// loopback origins playing each script. A request head over the limit or
// malformed gets its 4xx with "Connection: close" and the connection ends; an
// origin whose answer is not HTTP gets the client a 502 that says why; chunk
// extensions pass both ways; an origin certificate that fails the check gets
// a 502 naming the reason. The capture records each of them.

#include <gtest/gtest.h>

#include <fstream>

#include "ProxyTrafficSupport.hpp"

namespace vyre {
namespace {

using namespace test;

const std::string kChunkedWithExtensions =
    "5;a=b;c=\"d\"\r\nhello\r\n7 ;n=1\r\n, world\r\n0 ;done=\"yes\"\r\n\r\n";

// The scripts, by the request's path:
//   /echo         reads the body, answers 200 "<bytes> <SHA-256>" of it;
//   /extensions   answers "hello, world" chunked, with chunk extensions;
//   /huge-head    answers a head of 10 MB;
//   /bad-status   answers a status line whose code is no number;
//   /bad-chunk    answers a chunk "hello", then a chunk size that is no number;
//   anything else answers 200 "hello".
void playFramingScript(OriginConnection& connection) {
    const auto head = connection.head();
    if (head.empty()) return;
    const auto target = head[0].substr(head[0].find(' ') + 1);
    const auto path = target.substr(0, target.find(' '));
    if (path == "/echo") {
        BodyDigest digest;
        if (!connection.body(head, &digest)) return;
        const auto text = digest.finish();
        connection.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text);
    } else if (path == "/extensions") {
        connection.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + kChunkedWithExtensions);
    } else if (path == "/huge-head") {
        std::string lines;
        for (int i = 0; i < 1024; ++i) lines += "X-Filler: " + std::string(1000, 'f') + "\r\n";
        if (!connection.write("HTTP/1.1 200 OK\r\n")) return;
        for (int i = 0; i < 10 && connection.write(lines); ++i) {}
    } else if (path == "/bad-status") {
        connection.write("HTTP/1.1 2OO OK\r\nContent-Length: 2\r\n\r\nok");
    } else if (path == "/bad-chunk") {
        connection.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nZZ\r\nmore\r\n0\r\n\r\n");
    } else {
        connection.write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
    }
}

// A client of the core's listener on a raw socket: plainly, or with TLS to
// the core inside a CONNECT to `tunnel` (the core's root trusted), so that
// the bytes it sends are what the proxy's decoder reads on either route.
class ListenerClient {
public:
    struct Answer {
        int status = 0;  // 0: none came
        std::string head;
        std::string body;
    };

    explicit ListenerClient(const std::string& proxy, const std::string& tunnel = "", const std::string& rootPath = "")
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(std::uint16_t(std::stoi(proxy.substr(proxy.rfind(':') + 1))));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("no listener");
        }
        if (tunnel.empty()) return;
        send("CONNECT " + tunnel + " HTTP/1.1\r\nHost: " + tunnel + "\r\n\r\n");
        if (answer().status != 200) throw std::runtime_error("the CONNECT was refused");
        context_.reset(SSL_CTX_new(TLS_method()));
        SSL_CTX_load_verify_locations(context_.get(), rootPath.c_str(), nullptr);
        SSL_CTX_set_verify(context_.get(), SSL_VERIFY_PEER, nullptr);
        ssl_.reset(SSL_new(context_.get()));
        SSL_set_tlsext_host_name(ssl_.get(), tunnel.substr(0, tunnel.rfind(':')).c_str());
        SSL_set_fd(ssl_.get(), fd_.get());
        if (SSL_connect(ssl_.get()) != 1) throw std::runtime_error("no TLS with the core");
    }

    // Sends all of `bytes`; false once the proxy no longer takes them.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const auto count = ssl_ ? SSL_write(ssl_.get(), bytes.data(), int(std::min<std::size_t>(bytes.size(), 1 << 20)))
                                    : ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (count <= 0) return false;
            bytes.remove_prefix(std::size_t(count));
        }
        return true;
    }
    // The next answer: its head, and a body of its Content-Length.
    Answer answer() {
        Answer answer;
        std::size_t headEnd;
        while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) return answer;
        }
        answer.head = buffer_.substr(0, headEnd);
        buffer_.erase(0, headEnd + 4);
        answer.status = std::stoi(answer.head.substr(answer.head.find(' ') + 1, 3));
        const auto lowered = asciiLowercased(answer.head);
        if (const auto length = lowered.find("\r\ncontent-length: "); length != std::string::npos) {
            const std::size_t size = std::stoul(lowered.substr(length + 18));
            while (buffer_.size() < size && fill()) {}
            answer.body = buffer_.substr(0, size);
            buffer_.erase(0, answer.body.size());
        }
        return answer;
    }
    // Whether the proxy ended the connection after what it sent.
    bool ended() {
        while (fill()) {}
        return ended_;
    }

private:
    bool fill() {
        if (!ssl_ || SSL_pending(ssl_.get()) == 0) {
            pollfd entry{fd_.get(), POLLIN, 0};
            if (::poll(&entry, 1, 20000) <= 0) return false;
        }
        char bytes[65536];
        const auto count = ssl_ ? SSL_read(ssl_.get(), bytes, int(sizeof bytes)) : ::recv(fd_.get(), bytes, sizeof bytes, 0);
        if (count <= 0) {
            ended_ = true;
            return false;
        }
        buffer_.append(bytes, std::size_t(count));
        return true;
    }

    FileDescriptor fd_;
    bssl::UniquePtr<SSL_CTX> context_;
    bssl::UniquePtr<SSL> ssl_;
    std::string buffer_;
    bool ended_ = false;
};

class HeadsAndFramingEndToEnd : public ProxyTrafficTest {
protected:
    void SetUp() override { startCore(); }

    struct Route {
        std::string label;
        bool captured;
        bool intercepted;
    };
    static std::vector<Route> routes() {
        return {{"not inspected", false, false}, {"inspected", true, false}, {"intercepted", true, true}};
    }
    // The URL of `path` on the route's origin.
    std::string url(const Route& route, const std::string& path) const {
        if (route.intercepted) return "https://localhost:" + std::to_string(secure_.port()) + path;
        return "http://" + std::string(route.captured ? "localhost" : "127.0.0.1") + ":" +
               std::to_string(plain_.port()) + path;
    }
    // The target a raw client names on the route: the URL on the plain
    // routes, the path inside the tunnel.
    std::string target(const Route& route, const std::string& path) const {
        return route.intercepted ? path : url(route, path);
    }
    std::unique_ptr<ListenerClient> client(const Route& route) const {
        if (!route.intercepted) return std::make_unique<ListenerClient>(proxy_);
        return std::make_unique<ListenerClient>(proxy_, "localhost:" + std::to_string(secure_.port()), coreRoot_);
    }
    // Everything get_transaction tells of the captured transaction `captured`
    // (its JSON and its body pages).
    std::string capturedText(const JSONValue& captured) {
        std::string text;
        for (const auto& page : agent_->result("get_transaction", JSONObject{{"id", stringMember(captured, "id")}}).texts) {
            text += page;
        }
        return text;
    }
    std::string writeFile(const std::string& name, const std::string& contents) const {
        const auto path = (folder_.path() / name).string();
        std::ofstream(path, std::ios::binary) << contents;
        return path;
    }

    ScriptedOrigin plain_{playFramingScript};
    ScriptedOrigin secure_{playFramingScript, &originAuthority_};
};

TEST_F(HeadsAndFramingEndToEnd, AnOverLimitOrMalformedRequestHeadGetsItsStatusAndTheConnectionEnds) {
    struct Case {
        std::string label;
        std::string path;
        std::function<std::string(const std::string& target)> head;
        int status;
    };
    const std::vector<Case> cases = {
        {"a request line of 1 MB", "/" + std::string(kMiB, 'u'),
         [](const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n"; }, 414},
        {"100,000 headers", "/many",
         [](const std::string& target) {
             std::string head = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n";
             for (int i = 0; i < 100'000; ++i) head += "X-Many: v\r\n";
             return head + "\r\n";
         },
         431},
        {"one header of 1 MB", "/big",
         [](const std::string& target) {
             return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(kMiB, 'b') + "\r\n\r\n";
         },
         431},
        {"a head just over 80 KiB", "/over",
         [](const std::string& target) {
             std::string head = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n";
             for (int i = 0; i < 81; ++i) head += "X-Kilo: " + std::string(1024, 'k') + "\r\n";
             return head + "\r\n";
         },
         431},
        {"a malformed request line", "/bad-line",
         [](const std::string& target) { return "GET " + target + " HTTP/1.1 and more\r\nHost: localhost\r\n\r\n"; },
         400},
        {"a malformed header", "/bad-header",
         [](const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nBad Name: x\r\n\r\n"; },
         400},
    };
    for (const auto& route : routes()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(route.label + ", " + c.label);
            auto connection = client(route);
            connection->send(c.head(target(route, c.path)));
            const auto answer = connection->answer();
            EXPECT_EQ(answer.status, c.status) << answer.head;
            EXPECT_NE(asciiLowercased(answer.head).find("\r\nconnection: close"), std::string::npos) << answer.head;
            EXPECT_TRUE(connection->ended());
            // Recorded where the request line was read: an exchange began.
            if (route.captured && c.status != 414 && c.label != "a malformed request line") {
                EXPECT_EQ(capturedStatus(*agent_, url(route, c.path)), JSONValue(c.status));
            }
        }
    }
    // curl, with the headers from a file, as far as curl goes: it sends no
    // header of 1 MB through a proxy ("Out of memory"), and reads 100,000
    // header lines for longer than its time limit.
    std::string many;
    for (int i = 0; i < 10'000; ++i) many += "X-Many: v\n";
    const auto manyHeaders = writeFile("many.txt", many);
    const auto bigHeader = writeFile("big.txt", "X-Big: " + std::string(100 * 1024, 'b') + "\n");
    for (const auto& route : routes()) {
        for (const auto& file : {manyHeaders, bigHeader}) {
            SCOPED_TRACE(route.label + ", curl -H @" + file);
            const auto run = curl(throughCore(url(route, "/curl"), {"-H", "@" + file, "-o", "/dev/null", "-w", "%{http_code}"}));
            EXPECT_EQ(run.output, "431");
        }
    }
}

TEST_F(HeadsAndFramingEndToEnd, ARefusedHeadBehindAnAnsweredRequestIsAnsweredAfterIt) {
    for (const auto& route : routes()) {
        SCOPED_TRACE(route.label);
        auto connection = client(route);
        // Both at once: the second is refused while the first is still on its way.
        connection->send("GET " + target(route, "/first") + " HTTP/1.1\r\nHost: localhost\r\n\r\n" + "GET " +
                         target(route, "/second") + " HTTP/1.1\r\nHost: localhost\r\nBad Name: x\r\n\r\n");
        const auto first = connection->answer();
        EXPECT_EQ(first.status, 200) << first.head;
        EXPECT_EQ(first.body, "hello");
        const auto second = connection->answer();
        EXPECT_EQ(second.status, 400) << second.head;
        EXPECT_TRUE(connection->ended());
        if (!route.captured) continue;
        EXPECT_EQ(capturedStatus(*agent_, url(route, "/first")), JSONValue(200));
        EXPECT_EQ(capturedStatus(*agent_, url(route, "/second")), JSONValue(400));
    }
}

TEST_F(HeadsAndFramingEndToEnd, ChunkExtensionsPassInRequestsAndResponses) {
    for (const auto& route : routes()) {
        SCOPED_TRACE(route.label);
        // The origin reads the whole body of a request sent with them.
        auto connection = client(route);
        connection->send("POST " + target(route, "/echo") +
                         " HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n" + kChunkedWithExtensions);
        const auto echoed = connection->answer();
        EXPECT_EQ(echoed.status, 200) << echoed.head;
        EXPECT_EQ(echoed.body, countAndHash("hello, world"));
        // curl gets the whole body of an answer that has them.
        const auto run = curl(throughCore(url(route, "/extensions")));
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.output, "hello, world");
        if (!route.captured) continue;
        const auto request = capturedTransaction(*agent_, url(route, "/echo"));
        ASSERT_TRUE(request["request"]) << request.jsonString();
        EXPECT_EQ(*(*(*request["request"])["body"])["bytes"], JSONValue(12)) << request.jsonString();
        const auto response = capturedTransaction(*agent_, url(route, "/extensions"));
        ASSERT_TRUE(response["response"]) << response.jsonString();
        EXPECT_EQ(*(*response["response"])["status"], JSONValue(200));
        EXPECT_EQ(*(*(*response["response"])["body"])["bytes"], JSONValue(12)) << response.jsonString();
    }
}

TEST_F(HeadsAndFramingEndToEnd, AnAnswerThatIsNotHTTPGetsA502SayingWhyOrIsCutWithTheCaptureSayingWhy) {
    struct Case {
        std::string path;
        std::string reason;  // in the 502's body and its capture
    };
    const std::vector<Case> cases = {
        {"/huge-head", "headTooLarge"},
        {"/bad-status", "invalidStatus"},
    };
    for (const auto& route : routes()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(route.label + ", " + c.path);
            const auto run = curl(throughCore(url(route, c.path), {"-w", " %{http_code}"}));
            EXPECT_TRUE(run.output.ends_with(" 502")) << run.output;
            EXPECT_NE(run.output.find("valid HTTP (" + c.reason), std::string::npos) << run.output;
            if (!route.captured) continue;
            const auto captured = capturedTransaction(*agent_, url(route, c.path), "failed");
            ASSERT_TRUE(captured["response"]) << captured.jsonString();
            EXPECT_EQ(*(*captured["response"])["status"], JSONValue(502));
            EXPECT_NE(capturedText(captured).find("valid HTTP (" + c.reason), std::string::npos)
                << capturedText(captured);
        }
        // Part of the answer already went: the client is cut, the capture says why.
        SCOPED_TRACE(route.label + ", /bad-chunk");
        const auto cut = curl(throughCore(url(route, "/bad-chunk")));
        EXPECT_NE(cut.status, 0);
        EXPECT_EQ(cut.output, "hello");
        if (!route.captured) continue;
        const auto captured = capturedTransaction(*agent_, url(route, "/bad-chunk"), "failed");
        ASSERT_TRUE(captured["proxy_notices"]) << captured.jsonString();
        EXPECT_NE(captured["proxy_notices"]->jsonString().find("after it had begun (invalidChunkSize"),
                  std::string::npos)
            << captured.jsonString();
    }
}

TEST_F(HeadsAndFramingEndToEnd, AnOriginCertificateThatFailsTheCheckGetsA502NamingTheReason) {
    ScriptedOrigin selfSigned{playFramingScript, testing::TestCertificateAuthority::selfSigned("localhost", "DNS:localhost")};
    const std::string target = "https://localhost:" + std::to_string(selfSigned.port()) + "/hello";
    const auto run = curl(throughCore(target, {"-w", " %{http_code}"}));
    const std::string reason = "(self signed certificate)";
    EXPECT_TRUE(run.output.ends_with(" 502")) << run.output;
    EXPECT_NE(run.output.find(reason), std::string::npos) << run.output;
    const auto captured = capturedTransaction(*agent_, target, "failed");
    ASSERT_TRUE(captured["response"]) << captured.jsonString();
    EXPECT_EQ(*(*captured["response"])["status"], JSONValue(502));
    EXPECT_NE(capturedText(captured).find(reason), std::string::npos) << capturedText(captured);
}

}  // namespace
}  // namespace vyre
