#pragma once

// A proxy server with its traffic store on the test's main thread, local
// origins (plain and TLS) that answer as EchoResponder does, and the helpers
// the loopback tests share.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Channels/ChannelTestSupport.hpp"
#include "Platform/Channels/HTTPTestServer.hpp"
#include "Platform/Channels/TestCertificates.hpp"
#include "Platform/Foundation/Async.hpp"
#include "ProxyEngine/Proxy/ProxyServer.hpp"
#include "ProxyEngine/Proxy/Rules/RuleEngines.hpp"
#include "ProxyEngine/Traffic/TrafficStore.hpp"
#include "Certificates/CertificateTestSupport.hpp"
#include "TrafficTestSupport.hpp"

namespace vyre::testing {

// The data folder of a test: the certificate authority is made there and
// nowhere else.
using TemporaryDataFolder = support::TemporaryDataHome;

// Runs a coroutine on the main executor to its end; its error is thrown.
inline void runOnMain(std::function<Task<void>()> body, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    bool done = false;
    std::exception_ptr error;
    spawnOnMain([&]() -> Task<void> {
        try {
            co_await body();
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
    });
    if (!mainExecutor().runUntil([&] { return done; }, timeout)) throw std::runtime_error("timed out on the main executor");
    if (error) std::rethrow_exception(error);
}

// Counts the TLS handshakes of a server and those that resumed a session.
class HandshakeCounter final : public ChannelInboundHandler {
public:
    struct Counts : Signal {
        int handshakes = 0;
        int resumed = 0;
    };
    explicit HandshakeCounter(std::shared_ptr<Counts> counts) : counts_(std::move(counts)) {}
    void userInboundEventTriggered(ChannelHandlerContext& context, AnyMessage event) override {
        if (const auto* completed = event.getIf<TLSHandshakeCompleted>()) {
            counts_->update([&] {
                ++counts_->handshakes;
                counts_->resumed += completed->sessionReused;
            });
        }
        context.fireUserInboundEventTriggered(std::move(event));
    }

private:
    std::shared_ptr<Counts> counts_;
};

// An origin on its own loops: plain HTTP, or TLS for "localhost" and 127.0.0.1
// (or the names of the context's leaf), listening on `address`.
class Origin {
public:
    explicit Origin(std::shared_ptr<TLSContext> tls = nullptr, const std::string& address = "127.0.0.1") {
        ServerBootstrap bootstrap(*group_);
        bootstrap.childChannelInitializer([tls, stats = stats, connections = connections,
                                           handshakes = handshakes](const ChannelPtr& channel) {
            connections->update([&] { ++connections->count; });
            if (tls) {
                channel->pipeline().addHandlersSync(
                    {std::make_shared<TLSServerHandler>(tls), std::make_shared<HandshakeCounter>(handshakes)});
            }
            addHTTPServerHandlers(channel, stats);
        });
        server_ = waitFor(bootstrap.bind(address, 0));
    }
    ~Origin() {
        server_->close();
        group_->syncShutdownGracefully();
    }
    int port() const { return server_->localAddress()->port(); }

    struct Connections : Signal {
        int count = 0;
    };
    std::shared_ptr<EchoResponder::Stats> stats = std::make_shared<EchoResponder::Stats>();
    std::shared_ptr<Connections> connections = std::make_shared<Connections>();
    std::shared_ptr<HandshakeCounter::Counts> handshakes = std::make_shared<HandshakeCounter::Counts>();

private:
    std::shared_ptr<EventLoopGroup> group_ = EventLoopGroup::make(2);
    ChannelPtr server_;
};

// A port nothing listens on (bound, then released).
inline int unusedPort() {
    auto group = EventLoopGroup::make(1);
    auto listener = waitFor(ServerBootstrap(*group).bind("127.0.0.1", 0));
    const int port = listener->localAddress()->port();
    listener->close();
    group->syncShutdownGracefully();
    return port;
}

// A raw connection to a local port, collecting what comes back.
struct RawClient {
    std::shared_ptr<EventLoopGroup> group = EventLoopGroup::make(1);
    std::shared_ptr<ByteCollector::State> received = std::make_shared<ByteCollector::State>();
    ChannelPtr channel;

    explicit RawClient(int port) {
        ClientBootstrap bootstrap(*group);
        bootstrap.channelInitializer([received = received](const ChannelPtr& c) {
            c->pipeline().addHandlerSync(std::make_shared<ByteCollector>(received));
        });
        channel = vyre::testing::waitFor(bootstrap.connect("127.0.0.1", std::uint16_t(port)));
    }
    ~RawClient() {
        channel->close();
        group->syncShutdownGracefully();
    }
    bool waitUntilReceived(const std::string& text) {
        return received->signal.waitUntil([&] { return received->bytes.find(text) != std::string::npos; });
    }
    bool waitUntilClosed() {
        return received->signal.waitUntil([&] { return received->inactive; });
    }
};

// A client of the proxy that opens an intercepted tunnel and speaks TLS
// inside it, trusting the proxy's root, with raw bytes.
struct TunnelClient : RawClient {
    TunnelClient(int proxyPort, const std::string& authority, const TLSCertificate& root) : RawClient(proxyPort) {
        channel->writeAndFlush(ByteBuffer("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                                          "\r\nX-Vyre-Inspect: 1\r\n\r\n"));
        if (!waitUntilReceived("\r\n\r\n")) throw std::runtime_error("no answer to the CONNECT");
        received->signal.update([&] { received->bytes.clear(); });
        auto configuration = TLSConfiguration::clientDefault();
        configuration.trustSystemRoots = false;
        configuration.additionalTrustRoots = {root};
        auto tls = std::make_shared<TLSClientHandler>(TLSContext::makeClient(configuration), "localhost");
        waitFor(channel->pipeline().addHandler(tls, {}, ChannelPipeline::Position::first()));
    }
    void send(const std::string& bytes) { channel->writeAndFlush(ByteBuffer(bytes)); }
    std::string bytes() {
        std::lock_guard lock(received->signal.mutex());
        return received->bytes;
    }
};

// The proxy on 127.0.0.1, its store on the main thread.
class ProxyFixture : public ::testing::Test {
protected:
    TemporaryDataFolder dataFolder;
    TrafficStore store;
    std::unique_ptr<ProxyServer> server;
    // For origins over TLS; none: the process's default (the system's roots).
    std::shared_ptr<TLSContext> upstreamTLS;
    RuleEngines::Handle ruleEngines;  // none: no rules
    std::optional<ProxyTimeLimits> timeLimits;  // none: the listener's own

    void startProxy(ProxyConfiguration configuration) {
        mainExecutor();
        server = std::make_unique<ProxyServer>(std::move(configuration), store.ingest(), nullptr, upstreamTLS);
        server->setRuleEngines(ruleEngines);
        if (timeLimits) server->setTimeLimits(*timeLimits);
        runOnMain([this]() -> Task<void> { co_await server->start(); });
    }
    void startProxy(std::vector<std::string> inspectedHosts = {"127.0.0.1", "localhost"}) {
        auto configuration = ProxyConfiguration::coreDefault();
        configuration.port = 0;
        configuration.bindAddress = "127.0.0.1";
        configuration.inspectedHosts = std::move(inspectedHosts);
        startProxy(std::move(configuration));
    }
    void TearDown() override {
        if (server) {
            runOnMain([this]() -> Task<void> { co_await server->stop(); });
            server.reset();
        }
        drainMain();
    }

    int proxyPort() const { return int(server->boundEndpoint()->port); }
    std::string proxyOption() const { return " -x 127.0.0.1:" + std::to_string(proxyPort()) + " "; }

    // Runs the main executor until the store holds `count` transactions that
    // are done (completed or failed), or time runs out.
    std::vector<TransactionPtr> settled(std::size_t count) {
        auto finished = [this] {
            std::size_t done = 0;
            for (const auto& t : store.transactions()) {
                const auto state = t->connectionState();
                done += state == ConnectionState::completed || state == ConnectionState::failed;
            }
            return done;
        };
        mainExecutor().runUntil([&] { return finished() >= count; }, std::chrono::seconds(30));
        return store.transactions();
    }
};

// The proxy with interception, trusting the test origins' root.
class InterceptingProxyFixture : public ProxyFixture {
protected:
    TestCertificateAuthority originAuthority;
    TestCertificateAuthority::Leaf originLeaf = originAuthority.issue("localhost", "DNS:localhost,IP:127.0.0.1");
    std::shared_ptr<TLSContext> originTLS = TLSContext::makeServer(originAuthority.serverConfiguration(originLeaf));
    std::unique_ptr<TemporaryPEMFile> vyreRoot;

    // The proxy, trusting the test origins' root (and resuming their sessions).
    void startIntercepting(std::vector<std::string> inspectedHosts = {}) {
        auto upstream = originAuthority.clientConfiguration();
        upstream.cachesClientSessions = true;
        upstreamTLS = TLSContext::makeClient(upstream);
        startProxy(std::move(inspectedHosts));
        vyreRoot = std::make_unique<TemporaryPEMFile>(server->certificateAuthority()->caCertificatePEM());
    }
    // curl through the proxy, forcing interception and trusting the proxy's root.
    std::string intercepting() const {
        return proxyOption() + "--proxy-header 'X-Vyre-Inspect: 1' --cacert " + vyreRoot->path().string() + " ";
    }
    TLSCertificate vyreRootCertificate() const {
        return TLSCertificate::fromPEM(server->certificateAuthority()->caCertificatePEM());
    }
};

inline std::int64_t headerBytes(const HeaderPairs& headers) {
    std::int64_t size = 0;
    for (const auto& header : headers) size += std::int64_t(header.name.size() + header.value.size() + 4);
    return size;
}

// What every exchange captured from a local curl must show.
inline void expectCapturedFromCurl(const HttpTransaction& t) {
    SCOPED_TRACE(t.method() + " " + t.url().absoluteString());
    EXPECT_EQ(t.clientAddress(), "127.0.0.1");
    ASSERT_TRUE(t.clientApp());
    EXPECT_EQ(std::filesystem::path(t.clientApp()->path).filename(), "curl");
    ASSERT_TRUE(t.requestSentTime());
    // Sent on once the whole request came in, never before it started.
    EXPECT_LE(t.startTime(), *t.requestSentTime());
    EXPECT_EQ(t.requestSize(), headerBytes(t.requestHeaders()) + std::int64_t(t.requestBody() ? t.requestBody()->size() : 0));
    if (t.connectionState() == ConnectionState::completed) {
        ASSERT_TRUE(t.completionTime());
        EXPECT_LE(t.requestSentTime()->timeIntervalSinceReferenceDate, t.completionTime()->timeIntervalSinceReferenceDate);
        if (t.firstByteTime()) {
            EXPECT_LE(*t.requestSentTime(), *t.firstByteTime());
            EXPECT_LE(*t.firstByteTime(), *t.completionTime());
        }
        ASSERT_TRUE(t.responseHeaders());
        EXPECT_EQ(t.responseSize(),
                  headerBytes(*t.responseHeaders()) + std::int64_t(t.responseBody() ? t.responseBody()->size() : 0));
    }
}

inline std::string curl(const std::string& arguments) {
    return "curl -sS --max-time 60 " + arguments;
}

}  // namespace vyre::testing
