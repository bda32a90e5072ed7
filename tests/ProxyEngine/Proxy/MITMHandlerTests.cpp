#include <gtest/gtest.h>

#include "Platform/Channels/HTTP1/HTTPServerHandlers.hpp"
#include "ProxyEngine/Proxy/ClientPipeline.hpp"
#include "ProxyEngine/Proxy/ConnectionCapture.hpp"
#include "ProxyEngine/Proxy/DeferredUpstreamRelayHandler.hpp"
#include "ProxyEngine/Proxy/HTTPStatusLineValidator.hpp"
#include "ProxyEngine/Proxy/InterceptionTLSContexts.hpp"
#include "ProxyEngine/Proxy/MITMHandler.hpp"
#include "ProxyEngine/Proxy/RequestHeadDeadlineHandler.hpp"
#include "ProxyEngine/Proxy/ProxyTestSupport.hpp"
#include "ProxyEngine/Proxy/Rules/RuleStage.hpp"

using namespace vyre;
using namespace vyre::testing;

namespace {

// A client connection handed to interception, on a manual loop, with the
// certificate store of a fresh authority.
struct InterceptionRig {
    TemporaryDataFolder dataFolder;
    std::shared_ptr<EventLoop> loop = EventLoop::makeManual();
    TrafficStore store;
    std::shared_ptr<const CertificateAuthority> authority = std::make_shared<const CertificateAuthority>();
    std::shared_ptr<ProxyServices> services = [this] {
        auto made = std::make_shared<ProxyServices>();
        made->traffic = store.ingest();
        made->inspectedHosts = std::make_shared<InspectedHosts>(std::vector<std::string>{});
        made->certificateAuthority = authority;
        made->certificateStore = std::make_shared<CertificateStore>(authority, 10);
        return made;
    }();
    std::shared_ptr<EmbeddedChannel> client = EmbeddedChannel::make(loop, {});

    InterceptionRig() { mainExecutor(); }
    ~InterceptionRig() {
        client->finish();
        drainMain();
    }
    void intercept(const std::string& host) {
        auto capture = std::make_shared<ConnectionCapture>(store.ingest(), nullptr, loop);
        client->pipeline().addHandlerSync(
            MITMHandler::handOver(std::make_shared<InterceptionTLSContexts>(10))(
                InterceptedTunnel{host, 443, capture, 1024, services, false}));
    }
    template <class T>
    bool has() const {
        return client->pipeline().contextOf<T>() != nullptr;
    }
};

std::string drain(EmbeddedChannel& channel) {
    std::string bytes;
    while (auto buffer = channel.readOutbound<ByteBuffer>()) bytes += buffer->toString();
    return bytes;
}

}  // namespace

TEST(MITMHandlerTest, TheHelloIsHeldUntilTheLeafIsMintedThenAnsweredWithTheLeafAndTheDecryptedPipeline) {
    InterceptionRig rig;
    // A TLS client for api.example that trusts only the proxy's root.
    auto configuration = TLSConfiguration::clientDefault();
    configuration.trustSystemRoots = false;
    configuration.additionalTrustRoots = {TLSCertificate::fromDER(rig.authority->caCertificateDER())};
    auto handshake = std::make_shared<std::optional<TLSHandshakeCompleted>>();
    struct Watcher final : ChannelInboundHandler {
        std::shared_ptr<std::optional<TLSHandshakeCompleted>> seen;
        void userInboundEventTriggered(ChannelHandlerContext&, AnyMessage event) override {
            if (auto* completed = event.getIf<TLSHandshakeCompleted>()) *seen = *completed;
        }
    };
    auto watcher = std::make_shared<Watcher>();
    watcher->seen = handshake;
    auto tlsClient = EmbeddedChannel::make(
        rig.loop, {std::make_shared<TLSClientHandler>(TLSContext::makeClient(configuration), "api.example"), watcher});
    tlsClient->pipeline().fireChannelActive();
    const auto hello = drain(*tlsClient);
    ASSERT_FALSE(hello.empty());

    rig.intercept("api.example");
    // In before the lookup even starts (the loop has not run since), so it
    // is held; the client sends it only once.
    rig.client->writeInbound(ByteBuffer(hello));
    ASSERT_TRUE(rig.loop->runUntil([&] { return rig.has<TLSServerHandler>(); }));
    EXPECT_FALSE(rig.has<MITMHandler>());
    // The held hello was answered; the client finishes its handshake.
    for (int round = 0; round < 4 && !*handshake; ++round) {
        tlsClient->writeInbound(ByteBuffer(drain(*rig.client)));
        rig.client->writeInbound(ByteBuffer(drain(*tlsClient)));
    }
    ASSERT_TRUE(*handshake);
    EXPECT_EQ((*handshake)->negotiatedProtocol, std::nullopt);  // no ALPN: HTTP/1.1

    // From the network side: TLS, the HTTP/1 codec with its head limit, the
    // client pipeline (the handshake's limit left with the handshake).
    const auto handlers = rig.client->pipeline().handlers();
    ASSERT_EQ(handlers.size(), 12u);
    EXPECT_TRUE(std::dynamic_pointer_cast<TLSServerHandler>(handlers[0]));
    EXPECT_TRUE(std::dynamic_pointer_cast<HTTPResponseEncoder>(handlers[1]));
    EXPECT_TRUE(std::dynamic_pointer_cast<HTTPRequestDecoder>(handlers[2]));
    EXPECT_TRUE(std::dynamic_pointer_cast<RequestHeadDeadlineHandler>(handlers[3]));
    EXPECT_TRUE(std::dynamic_pointer_cast<HTTPServerPipelineHandler>(handlers[4]));
    EXPECT_TRUE(std::dynamic_pointer_cast<HTTPResponseHeaderValidator>(handlers[5]));
    EXPECT_TRUE(std::dynamic_pointer_cast<HTTPStatusLineValidator>(handlers[6]));
    EXPECT_TRUE(std::dynamic_pointer_cast<RequestCaptureHandler>(handlers[7]));
    EXPECT_TRUE(std::dynamic_pointer_cast<MapLocalHandler>(handlers[8]));
    EXPECT_TRUE(std::dynamic_pointer_cast<RewriteHandler>(handlers[9]));
    EXPECT_TRUE(std::dynamic_pointer_cast<BreakpointHandler>(handlers[10]));
    EXPECT_TRUE(std::dynamic_pointer_cast<DeferredUpstreamRelayHandler>(handlers[11]));
    tlsClient->finish();
}

TEST(MITMHandlerTest, ALeafThatCannotBeMadeOrAClientThatLeftEndsTheSetUp) {
    {
        SCOPED_TRACE("a host the authority cannot name");
        InterceptionRig rig;
        rig.intercept("b\xc3\xbc" "cher.example");
        rig.client->writeInbound(ByteBuffer(std::string("\x16\x03\x01", 3)));  // a TLS hello begins
        ASSERT_TRUE(rig.loop->runUntil([&] { return !rig.client->isOpen(); }));
        EXPECT_FALSE(rig.has<TLSServerHandler>());
    }
    {
        SCOPED_TRACE("a client gone before its leaf");
        InterceptionRig rig;
        rig.intercept("gone.example");
        rig.client->writeInbound(ByteBuffer(std::string("\x16\x03\x01", 3)));
        rig.client->close();
        // The leaf arrives later; nothing is put on the closed connection.
        rig.loop->runUntil([&] { return false; }, std::chrono::milliseconds(300));
        EXPECT_FALSE(rig.has<TLSServerHandler>());
    }
}
