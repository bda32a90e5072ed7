#include <gtest/gtest.h>

#include <unistd.h>

#include "Platform/Foundation/Logger.hpp"
#include "ProxyEngine/Proxy/ControlHeaders.hpp"
#include "ProxyEngine/Proxy/ProxyTestSupport.hpp"

using namespace vyre;
using namespace vyre::testing;

namespace {

std::string originURL(const Origin& origin, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(origin.port()) + path;
}

class ProxyLoopbackTest : public ProxyFixture {};

}  // namespace

TEST_F(ProxyLoopbackTest, CurlGetsPostsAndUploadsChunkedThroughOneKeptAliveConnection) {
    Origin origin;
    startProxy();
    // Three requests from one curl: one client connection, one origin connection.
    const auto result = runCommand("head -c 300000 /dev/zero | " +
                                   curl(proxyOption() + "-w '[%{http_code} %{num_connects}]' " +
                                        originURL(origin, "/one?token=x") + " --next" + proxyOption() +
                                        "-w '[%{http_code} %{num_connects}]' -d hello " + originURL(origin, "/two") +
                                        " --next" + proxyOption() +
                                        "-w '[%{http_code} %{num_connects}]' -X PUT -H 'Transfer-Encoding: chunked' "
                                        "--data-binary @- " + originURL(origin, "/three")) +
                                   " 2>&1");
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output,
              "GET /one?token=x 0[200 1]POST /two 5[200 0]PUT /three 300000[200 0]");
    {
        std::lock_guard lock(origin.connections->mutex());
        EXPECT_EQ(origin.connections->count, 1);
    }
    const auto transactions = settled(3);
    ASSERT_EQ(transactions.size(), 3u);
    const std::vector<std::pair<std::string, std::size_t>> expected = {{"GET", 0}, {"POST", 5}, {"PUT", 300000}};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& t = *transactions[i];
        EXPECT_EQ(t.method(), expected[i].first);
        EXPECT_EQ(t.connectionState(), ConnectionState::completed);
        EXPECT_EQ(t.statusCode(), 200);
        EXPECT_EQ(t.requestBody() ? t.requestBody()->size() : 0, expected[i].second);
        EXPECT_EQ(t.host(), "127.0.0.1:" + std::to_string(origin.port()));
        expectCapturedFromCurl(t);
    }
    // Control headers never reach the origin, and capture keeps the query.
    EXPECT_EQ(transactions[0]->url().absoluteString(), originURL(origin, "/one?token=x"));
}

TEST_F(ProxyLoopbackTest, AHundredMebibyteDownloadArrivesWholeAndItsCaptureStopsAtTheLimit) {
    Origin origin;
    startProxy();
    const std::size_t size = 100 * 1024 * 1024;
    const auto through = runCommand(curl(proxyOption() + originURL(origin, "/bytes/" + std::to_string(size))) +
                                    " | sha256sum");
    const auto expected = runCommand("head -c " + std::to_string(size) + " /dev/zero | sha256sum");
    ASSERT_EQ(through.exitCode, 0) << through.output;
    EXPECT_EQ(through.output, expected.output);
    const auto transactions = settled(1);
    ASSERT_EQ(transactions.size(), 1u);
    const auto& t = *transactions[0];
    EXPECT_EQ(t.connectionState(), ConnectionState::completed);
    ASSERT_TRUE(t.responseBody());
    EXPECT_EQ(t.responseBody()->size(), std::size_t(ProxyConfiguration::coreDefault().maxBodyCaptureSize));
    expectCapturedFromCurl(t);
}

TEST_F(ProxyLoopbackTest, HeadNoContentAndNotModifiedAnswersLeaveTheConnectionUsable) {
    Origin origin;
    startProxy();
    const auto next = " --next" + proxyOption() + "-w '[%{http_code} %{num_connects}]' ";
    const auto result = runCommand(curl(proxyOption() + "-w '[%{http_code} %{num_connects}]' -I " +
                                        originURL(origin, "/bytes/1000") + next + originURL(origin, "/status/204") +
                                        next + originURL(origin, "/status/304") + next + originURL(origin, "/after")) +
                                   " 2>&1");
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find("Content-Length: 1000\r\n\r\n[200 1][204 0][304 0]GET /after 0[200 0]"),
              std::string::npos)
        << result.output;
    const auto transactions = settled(4);
    ASSERT_EQ(transactions.size(), 4u);
    const std::vector<std::pair<std::string, std::int64_t>> expected = {
        {"HEAD", 200}, {"GET", 204}, {"GET", 304}, {"GET", 200}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(transactions[i]->method(), expected[i].first);
        EXPECT_EQ(transactions[i]->statusCode(), expected[i].second);
        EXPECT_EQ(transactions[i]->connectionState(), ConnectionState::completed);
        EXPECT_FALSE(i < 3 && transactions[i]->responseBody());
    }
}

TEST_F(ProxyLoopbackTest, AnOpaqueTunnelCarriesSeveralRequestsAndIsRecordedOnce) {
    TestCertificateAuthority authority;
    auto leaf = authority.issue("localhost", "DNS:localhost,IP:127.0.0.1");
    Origin origin(TLSContext::makeServer(authority.serverConfiguration(leaf)));
    TemporaryPEMFile root(authority.root().pem());
    startProxy(std::vector<std::string>{});  // nothing inspected: CONNECTs are tunnelled unread
    const auto base = "https://localhost:" + std::to_string(origin.port());
    const auto result = runCommand(curl(proxyOption() + "--cacert " + root.path().string() +
                                        " -w '[%{http_code} %{num_connects}]' " + base + "/a " + base + "/b?c=d") +
                                   " 2>&1");
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output, "GET /a 0[200 1]GET /b?c=d 0[200 0]");

    const auto sClient = runCommand(
        "printf 'GET /x HTTP/1.1\\r\\nHost: localhost\\r\\n\\r\\nGET /y HTTP/1.1\\r\\nHost: localhost\\r\\n"
        "Connection: close\\r\\n\\r\\n' | timeout 30 openssl s_client -quiet -ign_eof -verify_return_error -proxy 127.0.0.1:" +
        std::to_string(proxyPort()) + " -connect localhost:" + std::to_string(origin.port()) +
        " -servername localhost -CAfile " + root.path().string() + " 2>&1");
    EXPECT_NE(sClient.output.find("GET /x 0"), std::string::npos) << sClient.output;
    EXPECT_NE(sClient.output.find("GET /y 0"), std::string::npos) << sClient.output;

    const auto transactions = settled(2);
    ASSERT_EQ(transactions.size(), 2u);
    const auto& t = *transactions[0];
    EXPECT_EQ(t.method(), "CONNECT");
    EXPECT_EQ(t.url().absoluteString(), base);
    EXPECT_EQ(t.host(), "localhost:" + std::to_string(origin.port()));
    EXPECT_TRUE(t.isHTTPS());
    EXPECT_EQ(t.statusCode(), 200);
    EXPECT_EQ(t.statusMessage(), "Connection Established");
    EXPECT_EQ(t.connectionState(), ConnectionState::completed);
    EXPECT_FALSE(t.responseBody());
    expectCapturedFromCurl(t);
    EXPECT_EQ(transactions[1]->clientApp()->path.find("openssl") != std::string::npos, true);
}

TEST_F(ProxyLoopbackTest, LocalAnswersAreExactAndFailuresAreRecorded) {
    Origin origin;
    startProxy(std::vector<std::string>{"127.0.0.1"});  // the tunnel's host is not inspected
    const auto proxy = "http://127.0.0.1:" + std::to_string(proxyPort());
    const int down = unusedPort();
    struct Case {
        std::string label;
        std::string command;
        std::string expected;  // the whole answer, head and body
    };
    const std::vector<Case> cases = {
        {"origin down", curl("-i" + proxyOption() + "http://127.0.0.1:" + std::to_string(down) + "/x"),
         "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: 11\r\nConnection: close\r\n\r\n"
         "Bad Gateway"},
        {"origin form", curl("-i --noproxy '*' " + proxy + "/index.html"),
         "HTTP/1.1 400 Bad Request\r\ntransfer-encoding: chunked\r\n\r\n"},
        {"tunnel to a closed port", curl("-s -o /dev/null -w '%{http_connect}'" + proxyOption() + "https://localhost:" +
                                         std::to_string(down) + "/"),
         "200"},
    };
    for (const auto& [label, command, expected] : cases) {
        SCOPED_TRACE(label);
        const auto result = runCommand(command + " 2>/dev/null");
        EXPECT_EQ(result.output, expected);
    }
    // The tunnel's transaction completes with its 200 and fails once the
    // target refuses.
    mainExecutor().runUntil([&] {
        const auto& all = store.transactions();
        return all.size() == 2 && all[0]->connectionState() == ConnectionState::failed &&
               all[1]->connectionState() == ConnectionState::failed;
    });
    const auto& transactions = store.transactions();
    ASSERT_EQ(transactions.size(), 2u);
    EXPECT_EQ(transactions[0]->statusCode(), 502);
    EXPECT_EQ(transactions[0]->connectionState(), ConnectionState::failed);
    EXPECT_EQ(transactions[1]->method(), "CONNECT");
    EXPECT_EQ(transactions[1]->connectionState(), ConnectionState::failed);
}

TEST_F(ProxyLoopbackTest, ACONNECTToAPortThatIsNoTCPPortIsRefusedAndNothingIsRecorded) {
    startProxy(std::vector<std::string>{});
    for (const std::string target : {"localhost:99999", "[::1]:65536", "localhost:0"}) {
        SCOPED_TRACE(target);
        RawClient client(proxyPort());
        client.channel->writeAndFlush(ByteBuffer("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n"));
        ASSERT_TRUE(client.waitUntilClosed());
        std::lock_guard lock(client.received->signal.mutex());
        EXPECT_TRUE(client.received->bytes.starts_with("HTTP/1.1 400 Bad Request\r\n")) << client.received->bytes;
    }
    drainMain();
    EXPECT_TRUE(store.transactions().empty());
}

TEST_F(ProxyLoopbackTest, TheRootIsServedOnItsPathsAndOnlyOnTheProxysOwnPort) {
    startProxy();
    const auto authority = server->certificateAuthority();
    ASSERT_TRUE(authority);
    const auto port = std::to_string(proxyPort());
    struct Case {
        std::string command;
        std::string body;
        std::string disposition;
    };
    const std::vector<Case> cases = {
        {curl("-D - --noproxy '*' http://127.0.0.1:" + port + "/cert"), authority->caCertificatePEM(), "RidivAro_CA.pem"},
        {curl("-D - --noproxy '*' http://127.0.0.1:" + port + "/ca.crt?x=1"), authority->caCertificateDER(),
         "RidivAro_CA.crt"},
        {curl("-D -" + proxyOption() + "http://any-host.test:" + port + "/ca.pem"), authority->caCertificatePEM(),
         "RidivAro_CA.pem"},
    };
    for (const auto& [command, body, disposition] : cases) {
        SCOPED_TRACE(command);
        const auto result = runCommand(command);
        ASSERT_EQ(result.exitCode, 0) << result.output;
        EXPECT_NE(result.output.find("HTTP/1.1 200 OK\r\n"), std::string::npos);
        EXPECT_NE(result.output.find("Content-Disposition: attachment; filename=\"" + disposition + "\"\r\n"),
                  std::string::npos);
        EXPECT_TRUE(result.output.ends_with("\r\n\r\n" + body));
    }
}

TEST_F(ProxyLoopbackTest, WithoutInterceptionTheRootIsNotFound) {
    auto configuration = ProxyConfiguration::coreDefault();
    configuration.port = 0;
    configuration.bindAddress = "127.0.0.1";
    configuration.mitmEnabled = false;
    startProxy(configuration);
    EXPECT_FALSE(server->certificateAuthority());
    EXPECT_FALSE(std::filesystem::exists(dataFolder.path() / "Vyre"));
    const auto result = runCommand(curl("-i --noproxy '*' http://127.0.0.1:" + std::to_string(proxyPort()) + "/cert"));
    EXPECT_EQ(result.output,
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 49\r\n\r\n"
              "MITM is not enabled. No CA certificate available.");
}

TEST_F(ProxyLoopbackTest, ControlHeadersAreRemovedAndATransactionIdNeedsTheClientToken) {
    Origin origin;
    startProxy(std::vector<std::string>{});  // nothing inspected: only requests that ask are captured
    const auto id = UUID::random();
    const auto result = runCommand(curl(proxyOption() + "-H 'X-Vyre-Inspect: 1' -H 'X-Vyre-Transaction-ID: " +
                                        id.uuidString() + "' -H 'X-Vyre-Bypass-Rules: 1' " +
                                        originURL(origin, "/headers") + " --next" + proxyOption() +
                                        originURL(origin, "/not-inspected")));
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output, "Host,User-Agent,Accept,Proxy-Connection" "GET /not-inspected 0");
    const auto transactions = settled(1);
    ASSERT_EQ(transactions.size(), 1u);
    EXPECT_NE(transactions[0]->id(), id);
    EXPECT_FALSE(transactions[0]->isSentByVyre());
    EXPECT_EQ(transactions[0]->url().absoluteString(), originURL(origin, "/headers"));

    // With this process's token the id is honoured and the token removed too.
    const auto own = runCommand(curl(proxyOption() + "-H 'X-Vyre-Inspect: 1' -H 'X-Vyre-Transaction-ID: " +
                                     id.uuidString() + "' -H 'X-Vyre-Client-Token: " +
                                     ControlHeaders::ownClientToken() + "' " + originURL(origin, "/headers")));
    EXPECT_EQ(own.output, "Host,User-Agent,Accept,Proxy-Connection");
    settled(2);
    const auto sent = store.transaction(id);
    ASSERT_TRUE(sent);
    EXPECT_TRUE(sent->isSentByVyre());
    EXPECT_FALSE(sent->clientApp());
}

TEST_F(ProxyLoopbackTest, BusyPortsAreSkippedAndAllBusyGivesTheRange) {
    // Two neighbouring ports held by the test.
    auto group = EventLoopGroup::make(1);
    ChannelPtr first, second;
    for (int tries = 0; tries < 50 && !second; ++tries) {
        first = waitFor(ServerBootstrap(*group).bind("127.0.0.1", 0));
        const int port = first->localAddress()->port();
        if (port >= 65535) continue;
        try {
            second = waitFor(ServerBootstrap(*group).bind("127.0.0.1", std::uint16_t(port + 1)));
        } catch (...) {
            first->close();
        }
    }
    ASSERT_TRUE(second);
    const int port = first->localAddress()->port();
    auto configuration = ProxyConfiguration::coreDefault();
    configuration.port = port;
    configuration.bindAddress = "127.0.0.1";
    configuration.mitmEnabled = false;
    struct Case {
        std::int64_t retries;
        std::string error;
    };
    const std::vector<Case> cases = {
        {2, "No available port found in range " + std::to_string(port) + "\u2013" + std::to_string(port + 1)},
        {0, "No available port found in range " + std::to_string(port) + "\u2013" + std::to_string(port)},
        {-3, "No available port found in range " + std::to_string(port) + "\u2013" + std::to_string(port)},
    };
    for (const auto& [retries, error] : cases) {
        SCOPED_TRACE(retries);
        configuration.maxPortRetries = retries;
        ProxyServer busy(configuration, store.ingest());
        try {
            runOnMain([&]() -> Task<void> { co_await busy.start(); });
            ADD_FAILURE() << "started on a busy port";
        } catch (const ProxyServerError& e) {
            EXPECT_EQ(e.value(), ProxyServerError::Case::noAvailablePort);
            EXPECT_EQ(e.errorDescription(), error);
        }
        runOnMain([&]() -> Task<void> { co_await busy.stop(); });
    }
    // With the next port free, it is taken.
    second->close();
    waitFor(second->closeFuture());
    configuration.maxPortRetries = 10;
    startProxy(configuration);
    EXPECT_EQ(server->boundEndpoint(), (ProxyEndpoint{"127.0.0.1", port + 1}));
    const auto answer = runCommand(curl("--noproxy '*' http://127.0.0.1:" + std::to_string(port + 1) + "/cert"));
    EXPECT_EQ(answer.output, "MITM is not enabled. No CA certificate available.");
    first->close();
    group->syncShutdownGracefully();
}


namespace {

// Answers the first request head with a switch to WebSocket, then echoes
// every byte back (a stand-in for a WebSocket server's frames).
class UpgradeEcho final : public ChannelInboundHandler {
public:
    void channelRead(ChannelHandlerContext& context, AnyMessage data) override {
        auto bytes = data.take<ByteBuffer>();
        if (switched_) {
            context.writeAndFlush(std::move(bytes));
            return;
        }
        head_ += bytes.toString();
        if (const auto end = head_.find("\r\n\r\n"); end != std::string::npos) {
            switched_ = true;
            context.writeAndFlush(ByteBuffer(
                "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n" +
                head_.substr(end + 4)));
        }
    }

private:
    std::string head_;
    bool switched_ = false;
};

}  // namespace

namespace {

// Answers every request head it reads with the same bytes, whatever the
// request asked about the connection, and never closes first.
class FixedAnswer final : public ChannelInboundHandler {
public:
    explicit FixedAnswer(std::string answer) : answer_(std::move(answer)) {}
    void channelRead(ChannelHandlerContext& context, AnyMessage data) override {
        received_ += data.take<ByteBuffer>().toString();
        for (auto end = received_.find("\r\n\r\n"); end != std::string::npos; end = received_.find("\r\n\r\n")) {
            received_.erase(0, end + 4);
            context.writeAndFlush(ByteBuffer(answer_));
        }
    }

private:
    std::string answer_;
    std::string received_;
};

// A local origin that gives each connection the handler `makeHandler` makes.
class RawOrigin {
public:
    explicit RawOrigin(std::function<std::shared_ptr<ChannelHandler>()> makeHandler) {
        ServerBootstrap bootstrap(*group_);
        bootstrap.childChannelInitializer(
            [makeHandler](const ChannelPtr& channel) { channel->pipeline().addHandlerSync(makeHandler()); });
        server_ = waitFor(bootstrap.bind("127.0.0.1", 0));
    }
    ~RawOrigin() {
        server_->close();
        group_->syncShutdownGracefully();
    }
    std::string authority() const { return "127.0.0.1:" + std::to_string(server_->localAddress()->port()); }
    std::string url(const std::string& path) const { return "http://" + authority() + path; }

private:
    std::shared_ptr<EventLoopGroup> group_ = EventLoopGroup::make(1);
    ChannelPtr server_;
};

RawOrigin fixedAnswerOrigin(const std::string& answer) {
    return RawOrigin([answer] { return std::make_shared<FixedAnswer>(answer); });
}

}  // namespace

TEST_F(ProxyLoopbackTest, AClientConnectionClosesAfterAResponseWhenTheRequestOrTheResponseIsNotKeepAlive) {
    const std::string keptAlive = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    struct Case {
        std::string label;
        std::string version;
        std::string requestHeaders;
        std::string answer;  // the origin's
        bool closes;
    };
    const std::vector<Case> cases = {
        {"the client asks to close", "HTTP/1.1", "Connection: close\r\n", keptAlive, true},
        {"an HTTP/1.0 client", "HTTP/1.0", "", keptAlive, true},
        {"the origin says close", "HTTP/1.1", "", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok",
         true},
        {"an HTTP/1.0 origin", "HTTP/1.1", "", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", true},
        {"an HTTP/1.0 client that keeps alive", "HTTP/1.0", "Connection: keep-alive\r\n", keptAlive, false},
        {"both keep alive", "HTTP/1.1", "", keptAlive, false},
    };
    startProxy();
    for (const auto& [label, version, requestHeaders, answer, closes] : cases) {
        SCOPED_TRACE(label);
        const auto origin = fixedAnswerOrigin(answer);
        RawClient client(proxyPort());
        const auto request = "GET " + origin.url("/a") + " " + version + "\r\nHost: x\r\n" + requestHeaders + "\r\n";
        client.channel->writeAndFlush(ByteBuffer(request));
        ASSERT_TRUE(client.waitUntilReceived("\r\n\r\nok"));
        if (closes) {
            EXPECT_TRUE(client.waitUntilClosed());
            // An HTTP/1.0 answer says so by its version.
            std::lock_guard lock(client.received->signal.mutex());
            EXPECT_EQ(client.received->bytes.find("\r\nConnection: close\r\n") != std::string::npos,
                      !answer.starts_with("HTTP/1.0"))
                << client.received->bytes;
            continue;
        }
        // Still open: a second request on it is answered.
        client.channel->writeAndFlush(ByteBuffer(request));
        EXPECT_TRUE(client.received->signal.waitUntil([&] {
            const auto& bytes = client.received->bytes;
            return bytes.find("ok") != bytes.rfind("ok");
        }));
        std::lock_guard lock(client.received->signal.mutex());
        EXPECT_FALSE(client.received->inactive);
    }
    const auto transactions = settled(cases.size() + 2);
    ASSERT_EQ(transactions.size(), cases.size() + 2);
    for (const auto& t : transactions) EXPECT_EQ(t->connectionState(), ConnectionState::completed);
}

TEST_F(ProxyLoopbackTest, AnExchangeWhoseClientLeavesBeforeItsResponseEndsIsMarkedFailed) {
    struct Lines {
        std::mutex mutex;
        std::string text;
    };
    auto log = std::make_shared<Lines>();
    const auto level = Logger::minimumLevel();
    Logger::setMinimumLevel(LogLevel::info);
    Logger::setSink([log](LogLevel, std::string_view line) {
        std::lock_guard lock(log->mutex);
        log->text.append(line).append("\n");
    });
    struct Case {
        std::string label;
        std::string answer;  // the origin's, never finished
        std::optional<std::int64_t> status;
    };
    const std::vector<Case> cases = {
        {"while the response streams", "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nthe first bytes", 200},
        {"before any answer", "", std::nullopt},
    };
    startProxy();
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const auto& [label, answer, status] = cases[index];
        SCOPED_TRACE(label);
        const auto origin = fixedAnswerOrigin(answer);
        // curl gives up after a second and leaves.
        const auto result = runCommand(curl(proxyOption() + "--max-time 1 " + origin.url("/slow")) + " 2>/dev/null");
        EXPECT_EQ(result.exitCode, 28);
        EXPECT_EQ(result.output, status ? "the first bytes" : "");
        const auto transactions = settled(index + 1);
        ASSERT_EQ(transactions.size(), index + 1);
        const auto& t = *transactions.back();
        EXPECT_EQ(t.connectionState(), ConnectionState::failed);
        EXPECT_EQ(t.statusCode(), status);
        expectCapturedFromCurl(t);
    }
    Logger::setSink(nullptr);
    Logger::setMinimumLevel(level);
    EXPECT_NE(log->text.find("The client closed the connection with 1 response(s) outstanding"), std::string::npos)
        << log->text;
}

TEST_F(ProxyLoopbackTest, AnOriginThatClosesBetweenRequestsIsReconnectedOnTheSameClientConnection) {
    struct Lines : Signal {
        std::string text;
    };
    auto log = std::make_shared<Lines>();
    const auto level = Logger::minimumLevel();
    Logger::setMinimumLevel(LogLevel::debug);
    Logger::setSink([log](LogLevel, std::string_view line) { log->update([&] { log->text.append(line).append("\n"); }); });
    Origin origin;
    startProxy();
    RawClient client(proxyPort());
    const auto target = "http://127.0.0.1:" + std::to_string(origin.port());
    // The origin closes after this answer, which itself does not say so.
    client.channel->writeAndFlush(ByteBuffer("GET " + target + "/a HTTP/1.1\r\nHost: x\r\nX-Close: 1\r\n\r\n"));
    ASSERT_TRUE(client.waitUntilReceived("GET /a 0"));
    ASSERT_TRUE(origin.connections->waitUntil([&] { return origin.stats->requests == 1; }));
    // The next request leaves once the proxy has seen the origin's close.
    const bool closeSeen =
        log->waitUntil([&] { return log->text.find("Idle upstream closed") != std::string::npos; });
    Logger::setSink(nullptr);
    Logger::setMinimumLevel(level);
    ASSERT_TRUE(closeSeen) << log->text;
    client.channel->writeAndFlush(ByteBuffer("GET " + target + "/b HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(client.waitUntilReceived("GET /b 0"));
    EXPECT_TRUE(client.channel->isActive());
    std::lock_guard lock(origin.connections->mutex());
    EXPECT_EQ(origin.connections->count, 2);
}

TEST_F(ProxyLoopbackTest, AWebSocketUpgradeSwitchesBothLegsToRelayingFramesAndCapturesThem) {
    RawOrigin origin([] { return std::make_shared<UpgradeEcho>(); });
    startProxy();
    {
        RawClient client(proxyPort());
        client.channel->writeAndFlush(ByteBuffer("GET " + origin.url("/chat") +
                                                 " HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\n"
                                                 "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n\r\n"));
        ASSERT_TRUE(client.waitUntilReceived("HTTP/1.1 101 Switching Protocols\r\n"));
        ASSERT_TRUE(client.waitUntilReceived("\r\n\r\n"));
        // Masked towards the origin, which echoes the bytes; unmasked back.
        client.channel->writeAndFlush(ByteBuffer("\x81\x05hello"));
        EXPECT_TRUE(client.waitUntilReceived("\r\n\r\n\x81\x05hello"));
        EXPECT_TRUE(mainExecutor().runUntil([&] {
            return !store.transactions().empty() && store.transactions()[0]->webSocketMessages().size() == 2;
        }));
        const auto& messages = store.transactions()[0]->webSocketMessages();
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_EQ(messages[0].direction, WebSocketMessage::Direction::sent);
        EXPECT_EQ(messages[1].direction, WebSocketMessage::Direction::received);
        for (const auto& message : messages) {
            EXPECT_EQ(message.opcode, WebSocketMessage::Opcode::text);
            EXPECT_EQ(message.payload.view(), "hello");
        }
        EXPECT_TRUE(store.transactions()[0]->isWebSocket());
        EXPECT_EQ(store.transactions()[0]->connectionState(), ConnectionState::webSocket);
    }
}

TEST_F(ProxyLoopbackTest, PlainHTTPInsideAnInterceptedTunnelIsCapturedAndItsWebSocketRelayed) {
    RawOrigin origin([] { return std::make_shared<UpgradeEcho>(); });
    const auto authority = origin.authority();
    startProxy();  // 127.0.0.1 is inspected: its CONNECTs are intercepted
    {
        // As a browser opens ws:// through an HTTP proxy.
        RawClient client(proxyPort());
        client.channel->writeAndFlush(ByteBuffer("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n"));
        ASSERT_TRUE(client.waitUntilReceived("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
        client.channel->writeAndFlush(ByteBuffer("GET /chat HTTP/1.1\r\nHost: " + authority +
                                                 "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                                 "Sec-WebSocket-Version: 13\r\n\r\n"));
        ASSERT_TRUE(client.waitUntilReceived("HTTP/1.1 101 Switching Protocols\r\n"));
        ASSERT_TRUE(client.waitUntilReceived("Upgrade\r\n\r\n"));
        client.channel->writeAndFlush(ByteBuffer("\x81\x05hello"));
        EXPECT_TRUE(client.waitUntilReceived("Upgrade\r\n\r\n\x81\x05hello"));
        EXPECT_TRUE(mainExecutor().runUntil([&] {
            return !store.transactions().empty() && store.transactions()[0]->webSocketMessages().size() == 2;
        }));
    }
    ASSERT_EQ(store.transactions().size(), 1u);  // the CONNECT itself is not recorded
    const auto& t = *store.transactions()[0];
    EXPECT_EQ(t.method(), "GET");
    EXPECT_EQ(t.url().absoluteString(), "http://" + authority + "/chat");
    EXPECT_EQ(t.host(), authority);
    EXPECT_FALSE(t.isHTTPS());
    EXPECT_EQ(t.statusCode(), 101);
    EXPECT_TRUE(t.isWebSocket());
    const auto& messages = t.webSocketMessages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].direction, WebSocketMessage::Direction::sent);
    EXPECT_EQ(messages[1].direction, WebSocketMessage::Direction::received);
    for (const auto& message : messages) EXPECT_EQ(message.payload.view(), "hello");
}

namespace {

// The responses the store hands to its recording observer, as published.
class ResponseLog final : public TrafficRecordingObserver {
public:
    struct Publication {
        ConnectionState state;
        std::optional<std::int64_t> status;
        std::string body;
    };
    std::vector<Publication> publications;

    void didCaptureResponse(TrafficStore&, const HttpTransaction& t) override {
        publications.push_back({t.connectionState(), t.statusCode(),
                                t.responseBody() ? std::string(t.responseBody()->view()) : std::string()});
    }
    void didCaptureRequest(TrafficStore&, const HttpTransaction&) override {}
    void didRecordFailure(TrafficStore&, const HttpTransaction&) override {}
    void didUpgradeToWebSocket(TrafficStore&, const HttpTransaction&) override {}
    void didAppendWebSocketMessage(TrafficStore&, const WebSocketMessage&, std::int64_t, const HttpTransaction&) override {}
    void didApplyRule(TrafficStore&, const AppliedRule&, const UUID&) override {}
    void didModifyResponse(TrafficStore&, const HttpTransaction&) override {}
    void didUpdateTransactions(TrafficStore&, const std::vector<const HttpTransaction*>&) override {}
};

}  // namespace

TEST_F(ProxyLoopbackTest, AResponseIsPublishedAfterTheReadOfItsHeadAndOnceWhenItEndsInThatRead) {
    auto log = std::make_shared<ResponseLog>();
    store.setRecordingObserver(log);
    startProxy();
    const std::string longValue = "a value longer than any string kept in place";
    {
        SCOPED_TRACE("the whole answer in one read");
        const auto origin = fixedAnswerOrigin("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Kept: " + longValue + "\r\n\r\nok");
        RawClient client(proxyPort());
        client.channel->writeAndFlush(
            ByteBuffer("GET " + origin.url("/whole") + " HTTP/1.1\r\nHost: x\r\nX-Asked: " + longValue + "\r\n\r\n"));
        ASSERT_TRUE(client.waitUntilReceived("\r\n\r\nok"));
        const auto transactions = settled(1);
        ASSERT_EQ(transactions.size(), 1u);
        ASSERT_EQ(log->publications.size(), 1u);
        EXPECT_EQ(log->publications[0].state, ConnectionState::completed);
        EXPECT_EQ(log->publications[0].body, "ok");
        // The lists kept in captured memory hold what came.
        const auto& t = *transactions[0];
        EXPECT_EQ(t.requestHeaders(), (HeaderPairs{{"Host", "x"}, {"X-Asked", longValue}}));
        ASSERT_TRUE(t.responseHeaders());
        EXPECT_EQ(*t.responseHeaders(), (HeaderPairs{{"Content-Length", "2"}, {"X-Kept", longValue}}));
    }
    {
        SCOPED_TRACE("an answer still streaming");
        log->publications.clear();
        const auto origin = fixedAnswerOrigin("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nthe first bytes");
        RawClient client(proxyPort());
        client.channel->writeAndFlush(ByteBuffer("GET " + origin.url("/streaming") + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        ASSERT_TRUE(client.waitUntilReceived("the first bytes"));
        // Its head and first bytes are seen while the rest is awaited.
        mainExecutor().runUntil([&] { return !log->publications.empty(); }, std::chrono::seconds(30));
        ASSERT_EQ(log->publications.size(), 1u);
        EXPECT_EQ(log->publications[0].state, ConnectionState::responseHeaderReceived);
        EXPECT_EQ(log->publications[0].status, 200);
        EXPECT_EQ(log->publications[0].body, "the first bytes");
    }
}
