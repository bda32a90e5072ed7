#include <gtest/gtest.h>

#include <cstdlib>

#include "ChannelTestSupport.hpp"
#include "HTTPTestServer.hpp"
#include "Platform/Channels/Core/ChannelError.hpp"
#include "Platform/Channels/TLS/TLSHandler.hpp"
#include "TestCertificates.hpp"

using namespace vyre;
using namespace vyre::testing;

namespace {

// Records what a TLS connection goes through.
class TLSRecorder final : public ChannelInboundHandler {
public:
    struct State {
        Signal signal;
        std::optional<TLSHandshakeCompleted> handshake;
        std::vector<TLSError::Code> tlsErrors;
        std::vector<std::string> errorTexts;
        std::string bytes;
        bool inactive = false;
    };
    TLSRecorder(std::shared_ptr<State> state, bool echo) : state_(std::move(state)), echo_(echo) {}

    void channelRead(ChannelHandlerContext& context, AnyMessage data) override {
        auto buffer = data.take<ByteBuffer>();
        state_->signal.update([&] { state_->bytes.append(buffer.readableView()); });
        if (echo_) context.write(std::move(buffer));
    }
    void channelReadComplete(ChannelHandlerContext& context) override {
        if (echo_) context.flush();
        context.fireChannelReadComplete();
    }
    void userInboundEventTriggered(ChannelHandlerContext& context, AnyMessage event) override {
        if (auto* completed = event.getIf<TLSHandshakeCompleted>()) {
            state_->signal.update([&] { state_->handshake = *completed; });
        }
        context.fireUserInboundEventTriggered(std::move(event));
    }
    void errorCaught(ChannelHandlerContext&, std::exception_ptr error) override {
        state_->signal.update([&] {
            try {
                std::rethrow_exception(error);
            } catch (const TLSError& e) {
                state_->tlsErrors.push_back(e.code());
                state_->errorTexts.push_back(e.what());
            } catch (const std::exception& e) {
                state_->errorTexts.push_back(e.what());
            }
        });
    }
    void channelInactive(ChannelHandlerContext& context) override {
        state_->signal.update([&] { state_->inactive = true; });
        context.fireChannelInactive();
    }

private:
    std::shared_ptr<State> state_;
    bool echo_;
};

class TLSTest : public ::testing::Test {
protected:
    std::shared_ptr<EventLoopGroup> group = EventLoopGroup::make(2);
    TestCertificateAuthority authority;
    TestCertificateAuthority::Leaf leaf = authority.issue("localhost", "DNS:localhost,IP:127.0.0.1");
    std::shared_ptr<TLSRecorder::State> serverSide = std::make_shared<TLSRecorder::State>();
    std::shared_ptr<EchoResponder::Stats> httpStats = std::make_shared<EchoResponder::Stats>();
    std::vector<ChannelPtr> channels;

    void TearDown() override {
        for (auto& channel : channels) channel->close();
        group->syncShutdownGracefully();
    }

    ChannelPtr startServer(TLSConfiguration configuration) {
        auto context = TLSContext::makeServer(configuration);
        ServerBootstrap bootstrap(*group);
        bootstrap.childChannelInitializer([context, state = serverSide](const ChannelPtr& channel) {
            channel->pipeline().addHandlersSync(
                {std::make_shared<TLSServerHandler>(context), std::make_shared<TLSRecorder>(state, true)});
        });
        auto server = waitFor(bootstrap.bind("127.0.0.1", 0));
        channels.push_back(server);
        return server;
    }
    ChannelPtr startServer() { return startServer(authority.serverConfiguration(leaf)); }
    // HTTP over TLS with the test server's answers.
    ChannelPtr startHTTPSServer() {
        auto context = TLSContext::makeServer(authority.serverConfiguration(leaf));
        ServerBootstrap bootstrap(*group);
        bootstrap.childChannelInitializer([context, stats = httpStats](const ChannelPtr& channel) {
            channel->pipeline().addHandlerSync(std::make_shared<TLSServerHandler>(context));
            addHTTPServerHandlers(channel, stats);
        });
        auto server = waitFor(bootstrap.bind("127.0.0.1", 0));
        channels.push_back(server);
        return server;
    }

    // Connects with the handler `makeHandler` builds; the recorder follows it.
    ChannelPtr connect(const ChannelPtr& server, std::function<std::shared_ptr<ChannelHandler>()> makeHandler,
                       std::shared_ptr<TLSRecorder::State> state) {
        ClientBootstrap bootstrap(*group);
        bootstrap.channelInitializer([makeHandler, state](const ChannelPtr& channel) {
            channel->pipeline().addHandlersSync({makeHandler(), std::make_shared<TLSRecorder>(state, false)});
        });
        auto client = waitFor(bootstrap.connect("127.0.0.1", server->localAddress()->port()));
        channels.push_back(client);
        return client;
    }
    ChannelPtr connect(const ChannelPtr& server, TLSConfiguration configuration, std::string name,
                       std::shared_ptr<TLSRecorder::State> state) {
        auto context = TLSContext::makeClient(configuration);
        return connect(server, [context, name] { return std::make_shared<TLSClientHandler>(context, name); }, state);
    }
};

}  // namespace

TEST_F(TLSTest, AHandshakeWithTheTestRootCarriesDataBothWaysAndTheServerSeesSNI) {
    auto server = startServer();
    auto clientSide = std::make_shared<TLSRecorder::State>();
    auto client = connect(server, authority.clientConfiguration(), "localhost", clientSide);
    const auto payload = patternBytes(1024 * 1024, 7);
    client->writeAndFlush(ByteBuffer(payload));  // waits for the handshake inside the handler
    ASSERT_TRUE(clientSide->signal.waitUntil([&] { return clientSide->bytes.size() >= payload.size(); }));
    {
        std::lock_guard lock(clientSide->signal.mutex());
        EXPECT_TRUE(clientSide->bytes == payload);
        ASSERT_TRUE(clientSide->handshake);
        EXPECT_EQ(clientSide->handshake->serverName, "localhost");
        EXPECT_EQ(clientSide->handshake->protocolVersion, "TLSv1.3");
    }
    std::lock_guard lock(serverSide->signal.mutex());
    ASSERT_TRUE(serverSide->handshake);
    EXPECT_EQ(serverSide->handshake->serverName, "localhost");
    EXPECT_FALSE(serverSide->handshake->negotiatedProtocol);
}

TEST_F(TLSTest, VerificationRefusesAWrongNameAnUntrustedRootAndAWrongAddress) {
    auto server = startServer();
    struct Case {
        std::string label;
        std::function<std::shared_ptr<ChannelHandler>()> handler;
        std::string detail;
    };
    auto trusted = TLSContext::makeClient(authority.clientConfiguration());
    auto untrustedConfiguration = TLSConfiguration::clientDefault();
    untrustedConfiguration.trustSystemRoots = false;
    auto untrusted = TLSContext::makeClient(untrustedConfiguration);
    const std::vector<Case> cases = {
        {"wrong name", [&] { return std::make_shared<TLSClientHandler>(trusted, "wrong.test"); }, "Hostname mismatch"},
        {"untrusted root", [&] { return std::make_shared<TLSClientHandler>(untrusted, "localhost"); }, "self signed"},
        {"wrong address", [&] { return TLSClientHandler::forIPAddress(trusted, "127.0.0.2"); }, "IP address mismatch"},
    };
    for (const auto& [label, handler, detail] : cases) {
        SCOPED_TRACE(label);
        auto state = std::make_shared<TLSRecorder::State>();
        auto client = connect(server, handler, state);
        client->writeAndFlush(ByteBuffer("secret"));
        ASSERT_TRUE(state->signal.waitUntil([&] { return state->inactive; }));
        std::lock_guard lock(state->signal.mutex());
        EXPECT_FALSE(state->handshake);
        ASSERT_EQ(state->tlsErrors.size(), 1u);
        EXPECT_EQ(state->tlsErrors[0], TLSError::Code::certificateVerificationFailed);
        EXPECT_NE(state->errorTexts[0].find(detail), std::string::npos) << state->errorTexts[0];
    }
    std::lock_guard lock(serverSide->signal.mutex());
    EXPECT_EQ(serverSide->bytes, "");
}

TEST_F(TLSTest, AnIPAddressIsVerifiedWithoutSNIAndRefusedAsAServerName) {
    auto server = startServer();
    auto context = TLSContext::makeClient(authority.clientConfiguration());
    auto state = std::make_shared<TLSRecorder::State>();
    connect(server, [context] { return TLSClientHandler::forHost(context, "127.0.0.1"); }, state);
    ASSERT_TRUE(state->signal.waitUntil([&] { return state->handshake.has_value(); }));
    ASSERT_TRUE(serverSide->signal.waitUntil([&] { return serverSide->handshake.has_value(); }));
    {
        std::lock_guard lock(serverSide->signal.mutex());
        EXPECT_FALSE(serverSide->handshake->serverName);
    }
    for (const std::string& name :
         std::vector<std::string>{"127.0.0.1", "::1", "", std::string(256, 'a'), std::string("a\0b", 3)}) {
        try {
            TLSClientHandler handler(context, name);
            ADD_FAILURE() << "accepted " << name;
        } catch (const TLSError& e) {
            EXPECT_EQ(e.code(), TLSError::Code::invalidServerName);
        }
    }
}

TEST_F(TLSTest, SSLCertFileAddsARootToTheSystemTrust) {
    auto server = startServer();
    auto withoutFile = std::make_shared<TLSRecorder::State>();
    ::unsetenv("SSL_CERT_FILE");
    connect(server, TLSConfiguration::clientDefault(), "localhost", withoutFile);
    ASSERT_TRUE(withoutFile->signal.waitUntil([&] { return withoutFile->inactive; }));
    EXPECT_FALSE(withoutFile->handshake);

    TemporaryPEMFile rootFile(authority.root().pem());
    ::setenv("SSL_CERT_FILE", rootFile.path().c_str(), 1);
    auto withFile = std::make_shared<TLSRecorder::State>();
    connect(server, TLSConfiguration::clientDefault(), "localhost", withFile);
    ::unsetenv("SSL_CERT_FILE");
    ASSERT_TRUE(withFile->signal.waitUntil([&] { return withFile->handshake.has_value(); }));
}

TEST_F(TLSTest, TLS12IsTheFloorAndALPNIsNegotiated) {
    auto oldServer = authority.serverConfiguration(leaf);
    oldServer.minimumVersion = TLSVersion::tls1_0;
    oldServer.maximumVersion = TLSVersion::tls1_1;
    auto legacy = startServer(oldServer);
    auto refused = std::make_shared<TLSRecorder::State>();
    connect(legacy, authority.clientConfiguration(), "localhost", refused);
    ASSERT_TRUE(refused->signal.waitUntil([&] { return refused->inactive; }));
    {
        std::lock_guard lock(refused->signal.mutex());
        ASSERT_FALSE(refused->tlsErrors.empty());
        EXPECT_EQ(refused->tlsErrors[0], TLSError::Code::handshakeFailed);
    }

    auto modernConfiguration = authority.serverConfiguration(leaf);
    modernConfiguration.maximumVersion = TLSVersion::tls1_2;
    modernConfiguration.applicationProtocols = {"http/1.1"};
    auto modern = startServer(modernConfiguration);
    auto clientConfiguration = authority.clientConfiguration();
    clientConfiguration.applicationProtocols = {"h2", "http/1.1"};
    auto state = std::make_shared<TLSRecorder::State>();
    connect(modern, clientConfiguration, "localhost", state);
    ASSERT_TRUE(state->signal.waitUntil([&] { return state->handshake.has_value(); }));
    std::lock_guard lock(state->signal.mutex());
    EXPECT_EQ(state->handshake->negotiatedProtocol, "http/1.1");
    EXPECT_EQ(state->handshake->protocolVersion, "TLSv1.2");
}

TEST_F(TLSTest, CloseSendsCloseNotifyAndAnAbruptEndIsReported) {
    auto server = startServer();
    auto state = std::make_shared<TLSRecorder::State>();
    auto client = connect(server, authority.clientConfiguration(), "localhost", state);
    client->writeAndFlush(ByteBuffer("ping"));
    ASSERT_TRUE(state->signal.waitUntil([&] { return state->bytes == "ping"; }));
    client->close();
    ASSERT_TRUE(serverSide->signal.waitUntil([&] { return serverSide->inactive; }));
    {
        std::lock_guard lock(serverSide->signal.mutex());
        EXPECT_TRUE(serverSide->tlsErrors.empty());
    }

    // Closing the socket under the TLS handler skips close_notify.
    serverSide->signal.update([&] { serverSide->inactive = false; });
    auto abrupt = connect(server, authority.clientConfiguration(), "localhost", state);
    abrupt->writeAndFlush(ByteBuffer("pong"));
    ASSERT_TRUE(serverSide->signal.waitUntil([&] { return serverSide->bytes == "pingpong"; }));
    waitFor(abrupt->eventLoop().submit([abrupt] {
        abrupt->pipeline().context(*abrupt->pipeline().handler<TLSClientHandler>())->close();
    }));
    ASSERT_TRUE(serverSide->signal.waitUntil([&] { return serverSide->inactive; }));
    std::lock_guard lock(serverSide->signal.mutex());
    EXPECT_EQ(serverSide->tlsErrors, std::vector<TLSError::Code>{TLSError::Code::uncleanShutdown});
}

TEST_F(TLSTest, OpenSSLSClientAndCurlTalkToAServerBuiltOnTheLayer) {
    auto server = startHTTPSServer();
    const auto port = std::to_string(server->localAddress()->port());
    TemporaryPEMFile rootFile(authority.root().pem());

    auto sClient = runCommand("printf 'GET /via-s_client HTTP/1.1\\r\\nHost: localhost\\r\\nConnection: close\\r\\n\\r\\n' | "
                              "timeout 20 openssl s_client -quiet -verify_return_error -connect 127.0.0.1:" + port +
                              " -servername localhost -CAfile " + rootFile.path().string() + " 2>&1");
    EXPECT_NE(sClient.output.find("GET /via-s_client 0"), std::string::npos) << sClient.output;

    auto curl = runCommand("curl -sS --noproxy '*' --max-time 20 --cacert " + rootFile.path().string() +
                           " --resolve localhost:" + port + ":127.0.0.1 -d 'abc' https://localhost:" + port + "/via-curl");
    ASSERT_EQ(curl.exitCode, 0) << curl.output;
    EXPECT_EQ(curl.output, "POST /via-curl 3");

    auto untrusted = runCommand("curl -sS --noproxy '*' --max-time 20 --resolve localhost:" + port +
                                ":127.0.0.1 https://localhost:" + port + "/ 2>&1");
    EXPECT_NE(untrusted.exitCode, 0);
    std::lock_guard lock(serverSide->signal.mutex());
}

TEST_F(TLSTest, OneConnectionCarriesSeveralRequestsAndALargeDownload) {
    auto server = startHTTPSServer();
    const auto base = "https://127.0.0.1:" + std::to_string(server->localAddress()->port());
    TemporaryPEMFile rootFile(authority.root().pem());

    // Each answer is written inside the read that brought its request, and
    // the connection must outlive it.
    const std::size_t large = 48 * 1024 * 1024;
    auto curl = runCommand("curl -sS --noproxy '*' --max-time 60 --cacert " + rootFile.path().string() +
                           " -w '%{size_download} %{num_connects}\\n' -o /dev/null " + base + "/one -o /dev/null " +
                           base + "/two -o /dev/null " + base + "/bytes/" + std::to_string(large) + " -o /dev/null " +
                           base + "/three");
    ASSERT_EQ(curl.exitCode, 0) << curl.output;
    EXPECT_EQ(curl.output, "10 1\n10 0\n" + std::to_string(large) + " 0\n12 0\n");

    auto sClient = runCommand("printf 'GET /a HTTP/1.1\\r\\nHost: x\\r\\n\\r\\nGET /b HTTP/1.1\\r\\nHost: x\\r\\n"
                              "Connection: close\\r\\n\\r\\n' | timeout 20 openssl s_client -quiet -ign_eof "
                              "-connect 127.0.0.1:" + std::to_string(server->localAddress()->port()) + " -CAfile " +
                              rootFile.path().string() + " 2>&1");
    EXPECT_NE(sClient.output.find("GET /a 0"), std::string::npos) << sClient.output;
    EXPECT_NE(sClient.output.find("GET /b 0"), std::string::npos) << sClient.output;
    EXPECT_EQ(sClient.output.find("unexpected eof"), std::string::npos) << sClient.output;
}

TEST_F(TLSTest, AClientContextThatCachesSessionsResumesThemUnderTheirKeyOnly) {
    struct Case {
        TLSVersion maximumVersion;
        std::string label;
    };
    for (const auto& [maximumVersion, label] : std::vector<Case>{{TLSVersion::tls1_3, "TLS 1.3 tickets"},
                                                                 {TLSVersion::tls1_2, "TLS 1.2 sessions"}}) {
        SCOPED_TRACE(label);
        auto configuration = authority.serverConfiguration(leaf);
        configuration.maximumVersion = maximumVersion;
        auto server = startServer(configuration);
        auto caching = authority.clientConfiguration();
        caching.cachesClientSessions = true;
        auto cachingContext = TLSContext::makeClient(caching);
        auto plainContext = TLSContext::makeClient(authority.clientConfiguration());
        // One connection: a handshake, an echo (which brings TLS 1.3 tickets
        // along), a close; whether it resumed.
        auto exchange = [&](const std::shared_ptr<TLSContext>& context, const std::string& key) {
            auto state = std::make_shared<TLSRecorder::State>();
            auto client = connect(server, [context, key] {
                auto handler = std::make_shared<TLSClientHandler>(context, "localhost");
                handler->resumeSessionsUnder(key);
                return handler;
            }, state);
            client->writeAndFlush(ByteBuffer("ping"));
            EXPECT_TRUE(state->signal.waitUntil([&] { return state->bytes == "ping"; }));
            client->close();
            EXPECT_TRUE(state->signal.waitUntil([&] { return state->inactive; }));
            std::lock_guard lock(state->signal.mutex());
            return state->handshake && state->handshake->sessionReused;
        };
        EXPECT_FALSE(exchange(cachingContext, "localhost:1"));
        EXPECT_TRUE(exchange(cachingContext, "localhost:1"));
        EXPECT_TRUE(exchange(cachingContext, "localhost:1"));  // the resumed connection brought a new one
        EXPECT_FALSE(exchange(cachingContext, "localhost:2"));
        EXPECT_FALSE(exchange(plainContext, "localhost:1"));
        std::lock_guard lock(serverSide->signal.mutex());
        EXPECT_FALSE(serverSide->handshake->sessionReused);  // the last one
    }
}

TEST_F(TLSTest, WritesFlushedTogetherArriveWholeAndInOrderAndEachOneCompletes) {
    // Small writes are sealed together up to a record's size; a large one
    // between them, and a run of small ones longer than a record, split the
    // batches. Written before the handshake ends and again after it.
    auto server = startServer();
    auto clientSide = std::make_shared<TLSRecorder::State>();
    auto client = connect(server, authority.clientConfiguration(), "localhost", clientSide);
    std::vector<std::string> pieces;
    for (int i = 0; i < 300; ++i) pieces.push_back(patternBytes(100 + i % 7, unsigned(i)));
    pieces.insert(pieces.begin() + 150, patternBytes(40 * 1024, 1000));
    pieces.push_back("");
    std::string expected;
    for (int round = 0; round < 2; ++round) {
        std::vector<Future<void>> written;
        for (const auto& piece : pieces) {
            auto promise = client->eventLoop().makePromise<void>();
            written.push_back(promise.future());
            client->write(ByteBuffer(piece), promise);
            expected += piece;
        }
        client->flush();
        for (const auto& future : written) waitFor(future);
        ASSERT_TRUE(clientSide->signal.waitUntil([&] { return clientSide->bytes.size() >= expected.size(); }));
        std::lock_guard lock(clientSide->signal.mutex());
        EXPECT_TRUE(clientSide->bytes == expected);
    }
    std::lock_guard lock(serverSide->signal.mutex());
    EXPECT_TRUE(serverSide->bytes == expected);
}
