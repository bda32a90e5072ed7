#include <gtest/gtest.h>

#include "ProxyEngine/Proxy/ProxyTestSupport.hpp"
#include "ProxyEngine/Proxy/TestSite.hpp"

using namespace vyre;
using namespace vyre::testing;

namespace {

// A server that closes every connection it accepts.
class InterceptionTest : public InterceptingProxyFixture {};

struct ClosingServer {
    std::shared_ptr<EventLoopGroup> group = EventLoopGroup::make(1);
    ChannelPtr server;
    ClosingServer() {
        ServerBootstrap bootstrap(*group);
        bootstrap.childChannelInitializer([](const ChannelPtr& channel) { channel->close(); });
        server = waitFor(bootstrap.bind("127.0.0.1", 0));
    }
    ~ClosingServer() {
        server->close();
        group->syncShutdownGracefully();
    }
    int port() const { return server->localAddress()->port(); }
};

std::string base(int port) { return "https://localhost:" + std::to_string(port); }

}  // namespace

TEST_F(InterceptionTest, CurlKeepsOneInterceptedConnectionForSeveralRequestsAndEveryOneIsCaptured) {
    Origin origin(originTLS);
    startIntercepting();  // nothing inspected: the proxy header asks for it
    const auto url = base(origin.port());
    const auto write = "-w '[%{http_code} %{num_connects}]' ";
    // A transaction id inside a tunnel whose CONNECT did not prove the
    // program's own client is removed and ignored.
    const auto foreignId = UUID::random();
    const auto result = runCommand(curl(intercepting() + write + "-H 'X-Vyre-Transaction-ID: " +
                                        foreignId.uuidString() + "' " + url + "/a?token=t " + url + "/b --next " +
                                        intercepting() + write + "-d hello " + url + "/c") +
                                   " 2>&1");
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output, "GET /a?token=t 0[200 1]GET /b 0[200 0]POST /c 5[200 0]");
    {
        std::lock_guard lock(origin.connections->mutex());
        EXPECT_EQ(origin.connections->count, 1);
    }
    const auto transactions = settled(3);
    ASSERT_EQ(transactions.size(), 3u);  // the CONNECT itself is not recorded
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"GET", "/a?token=t"}, {"GET", "/b"}, {"POST", "/c"}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& t = *transactions[i];
        EXPECT_EQ(t.method(), expected[i].first);
        EXPECT_EQ(t.url().absoluteString(), url + expected[i].second);
        EXPECT_EQ(t.host(), "localhost:" + std::to_string(origin.port()));
        EXPECT_TRUE(t.isHTTPS());
        EXPECT_EQ(t.connectionState(), ConnectionState::completed);
        EXPECT_EQ(t.statusCode(), 200);
        expectCapturedFromCurl(t);
    }
    EXPECT_FALSE(store.transaction(foreignId));
    EXPECT_FALSE(transactions[0]->isSentByVyre());
    EXPECT_EQ(transactions[2]->requestBody()->view(), "hello");
    ASSERT_TRUE(transactions[2]->responseBody());
    EXPECT_EQ(transactions[2]->responseBody()->view(), "POST /c 5");
}

TEST_F(InterceptionTest, ARequestToAnIPv6LiteralIsCapturedUnderItsBracketedOrigin) {
    const auto leaf = originAuthority.issue("::1", "IP:::1");
    Origin origin(TLSContext::makeServer(originAuthority.serverConfiguration(leaf)), "::1");
    startIntercepting();
    const auto authority = "[::1]:" + std::to_string(origin.port());
    const auto result = runCommand(curl("-g " + intercepting() + "https://" + authority + "/a?x=1 https://" + authority +
                                        "/b") + " 2>&1");
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output, "GET /a?x=1 0GET /b 0");
    const auto transactions = settled(2);
    ASSERT_EQ(transactions.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& t = *transactions[i];
        EXPECT_EQ(t.url().absoluteString(), "https://" + authority + (i == 0 ? "/a?x=1" : "/b"));
        EXPECT_EQ(t.host(), authority);
        EXPECT_EQ(t.connectionState(), ConnectionState::completed);
        EXPECT_EQ(t.statusCode(), 200);
        expectCapturedFromCurl(t);
    }
}

TEST_F(InterceptionTest, AHundredMebibyteDownloadThroughAnInterceptedTunnelArrivesWhole) {
    Origin origin(originTLS);
    startIntercepting();
    const std::size_t size = 100 * 1024 * 1024;
    const auto through =
        runCommand(curl(intercepting() + base(origin.port()) + "/bytes/" + std::to_string(size)) + " | sha256sum");
    const auto expected = runCommand("head -c " + std::to_string(size) + " /dev/zero | sha256sum");
    ASSERT_EQ(through.exitCode, 0) << through.output;
    EXPECT_EQ(through.output, expected.output);
    const auto transactions = settled(1);
    ASSERT_EQ(transactions.size(), 1u);
    EXPECT_EQ(transactions[0]->connectionState(), ConnectionState::completed);
    ASSERT_TRUE(transactions[0]->responseBody());
    EXPECT_EQ(transactions[0]->responseBody()->size(), std::size_t(ProxyConfiguration::coreDefault().maxBodyCaptureSize));
}

TEST_F(InterceptionTest, SClientToAnInspectedHostIsDecryptedAndComesBackWithAResumedSessionOnBothLegs) {
    Origin origin(originTLS);
    startIntercepting({"localhost"});
    TemporaryPEMFile session("");
    auto sClient = [&](const std::string& sessionOption) {
        return runCommand(
            "printf 'GET /x HTTP/1.1\\r\\nHost: localhost\\r\\n\\r\\nGET /y HTTP/1.1\\r\\nHost: localhost\\r\\n"
            "Connection: close\\r\\n\\r\\n' | timeout 30 openssl s_client -ign_eof -verify_return_error -proxy "
            "127.0.0.1:" + std::to_string(proxyPort()) + " -connect localhost:" + std::to_string(origin.port()) +
            " -servername localhost -CAfile " + vyreRoot->path().string() + " " + sessionOption + " " +
            session.path().string() + " 2>&1");
    };
    const auto first = sClient("-sess_out");
    EXPECT_NE(first.output.find("GET /x 0"), std::string::npos) << first.output;
    EXPECT_NE(first.output.find("GET /y 0"), std::string::npos) << first.output;
    EXPECT_NE(first.output.find("\nNew, TLSv1.3"), std::string::npos) << first.output;
    EXPECT_NE(first.output.find("O = Vyre"), std::string::npos) << first.output;  // the proxy's leaf
    const auto second = sClient("-sess_in");
    EXPECT_NE(second.output.find("GET /y 0"), std::string::npos) << second.output;
    EXPECT_NE(second.output.find("\nReused, TLSv1.3"), std::string::npos) << second.output;

    const auto transactions = settled(4);
    ASSERT_EQ(transactions.size(), 4u);
    for (const auto& t : transactions) {
        EXPECT_EQ(t->connectionState(), ConnectionState::completed);
        ASSERT_TRUE(t->clientApp());
        EXPECT_NE(t->clientApp()->path.find("openssl"), std::string::npos);
    }
    // Two origin connections, the second resumed.
    std::lock_guard lock(origin.handshakes->mutex());
    EXPECT_EQ(origin.handshakes->handshakes, 2);
    EXPECT_EQ(origin.handshakes->resumed, 1);
}

TEST_F(InterceptionTest, AnOriginThatCannotBeTrustedOrReachedOverTLSFailsItsRequest) {
    TestCertificateAuthority stranger;
    auto strangerLeaf = stranger.issue("localhost", "DNS:localhost,IP:127.0.0.1");
    auto wrongNameLeaf = originAuthority.issue("other.example", "DNS:other.example");
    Origin untrusted(TLSContext::makeServer(stranger.serverConfiguration(strangerLeaf)));
    Origin wrongName(TLSContext::makeServer(originAuthority.serverConfiguration(wrongNameLeaf)));
    ClosingServer closing;
    startIntercepting();
    struct Case {
        std::string label;
        int port;
        std::string answer;  // the proxy's own, with its body
    };
    const auto failedCheck = [](const std::string& reason) {
        const auto body = "The origin\u2019s certificate didn\u2019t pass verification (" + reason +
                          "), so Vyre didn\u2019t send the request.";
        return "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    };
    const std::vector<Case> cases = {
        {"a root the proxy does not trust", untrusted.port(), failedCheck("self signed certificate in certificate chain")},
        {"a certificate for another name", wrongName.port(), failedCheck("Hostname mismatch")},
        {"an origin that closes before its handshake", closing.port(),
         "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: 11\r\nConnection: close\r\n"
         "\r\nBad Gateway"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto result = runCommand(curl("-i " + intercepting() + base(c.port) + "/x") + " 2>&1");
        // The tunnel's answer, then the proxy's own inside it.
        EXPECT_EQ(result.output, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n" + c.answer);
    }
    const auto transactions = settled(cases.size());
    ASSERT_EQ(transactions.size(), cases.size());
    for (const auto& t : transactions) {
        EXPECT_EQ(t->connectionState(), ConnectionState::failed);
        EXPECT_EQ(t->statusCode(), 502);
    }
}

TEST_F(InterceptionTest, WebSocketFramesPassAnInterceptedTunnelUnchangedAndEveryOneIsCaptured) {
    TestSite site(originTLS, {});
    startIntercepting();
    const auto authority = "localhost:" + std::to_string(site.port());
    TunnelClient client(proxyPort(), authority, vyreRootCertificate());
    const std::vector<TestFrame> frames = {
        {true, false, 0x1, "hello"},
        {true, false, 0x2, std::string("\x00\x01\xfe\xff", 4)},
        {false, false, 0x1, "frag"},
        {false, false, 0x0, "men"},
        {true, false, 0x0, "ted"},
        {true, true, 0x1, "\xf2H\xcd\xc9\xc9\x07\x00"},  // "Hello", compressed
        {true, false, 0x9, "ping"},
        {true, false, 0x2, std::string(100000, 'b')},
    };
    // The first frame goes in the same write as the upgrade request.
    client.send("GET /ws HTTP/1.1\r\nHost: " + authority +
                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Extensions: permessage-deflate\r\n\r\n" +
                encodeTestFrame(frames[0], true));
    ASSERT_TRUE(client.waitUntilReceived("\r\n\r\n"));
    for (std::size_t i = 1; i < frames.size(); ++i) client.send(encodeTestFrame(frames[i], true));
    std::vector<TestFrame> echoed;
    ASSERT_TRUE(client.received->signal.waitUntil([&] {
        auto bytes = client.received->bytes;
        bytes.erase(0, bytes.find("\r\n\r\n") + 4);
        echoed = takeTestFrames(bytes);
        return echoed.size() >= frames.size();
    }));
    EXPECT_TRUE(client.bytes().starts_with("HTTP/1.1 101 Switching Protocols\r\n"));
    EXPECT_EQ(echoed, frames);
    {
        std::lock_guard lock(site.log->mutex());
        EXPECT_EQ(site.log->frames, frames);
    }
    // Every frame both ways, the fragmented message assembled and the
    // compressed one as written (the conversation agreed on deflate).
    ASSERT_TRUE(mainExecutor().runUntil([&] {
        const auto& all = store.transactions();
        return all.size() == 1 && all[0]->webSocketMessages().size() == 2 * (frames.size() + 1);
    }, std::chrono::seconds(20)));
    const auto& t = *store.transactions()[0];
    EXPECT_TRUE(t.isWebSocket());
    EXPECT_EQ(t.url().absoluteString(), base(site.port()) + "/ws");
    for (const auto direction : {WebSocketMessage::Direction::sent, WebSocketMessage::Direction::received}) {
        std::vector<std::pair<WebSocketMessage::Opcode, std::string>> seen;
        for (const auto& m : t.webSocketMessages()) {
            if (m.direction == direction) seen.emplace_back(m.opcode, std::string(m.payload.view()));
        }
        using O = WebSocketMessage::Opcode;
        const std::vector<std::pair<WebSocketMessage::Opcode, std::string>> expected = {
            {O::text, "hello"},        {O::binary, frames[1].payload}, {O::text, "frag"},
            {O::continuation, "men"},  {O::continuation, "ted"},       {O::text, "fragmented"},
            {O::text, "Hello"},       {O::ping, "ping"},              {O::binary, frames[7].payload}};
        EXPECT_EQ(seen, expected) << rawValue(direction);
    }
}
