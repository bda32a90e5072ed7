#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "Platform/Channels/ChannelTestSupport.hpp"
#include "Platform/Foundation/Logger.hpp"
#include "ProxyEngine/Proxy/ClientPipeline.hpp"
#include "ProxyEngine/Proxy/ConnectionCapture.hpp"
#include "ProxyEngine/Proxy/ExchangeRecord.hpp"
#include "ProxyEngine/Proxy/RequestCaptureHandler.hpp"
#include "TrafficTestSupport.hpp"

using namespace vyre;
using namespace vyre::testing;

namespace {

// Request capture alone on a manual loop, for the connection a target names.
struct CaptureRig {
    std::shared_ptr<EventLoop> loop = EventLoop::makeManual();
    TrafficStore store;
    std::shared_ptr<RequestCaptureHandler> handler;
    std::shared_ptr<EmbeddedChannel> client;

    CaptureRig(const ClientPipelineTarget& target, std::string origin) {
        mainExecutor();
        handler = std::make_shared<RequestCaptureHandler>(
            std::make_shared<ConnectionCapture>(store.ingest(), nullptr, loop), 1024,
            [](std::string_view) { return true; }, target.isHTTPS, target.targetHost, std::move(origin), ReadHolds());
        client = EmbeddedChannel::make(loop, {handler});
    }
    explicit CaptureRig(const ClientPipelineTarget& target) : CaptureRig(target, target.origin) {}
    ~CaptureRig() {
        client->finish();
        drainMain();
    }
    void send(const std::string& target) {
        client->writeInbound(HTTPServerRequestPart(HTTPRequestHead{HTTPVersion::http1_1(), "GET", target, {}}));
        client->writeInbound(HTTPServerRequestPart(HTTPEnd{}));
        drainMain();
    }
};

}  // namespace

TEST(RequestCaptureHandlerTest, TargetsAreRecordedUnderTheConnectionsBracketedOrigin) {
    struct Case {
        ClientPipelineTarget target;
        std::string requestTarget;
        std::string url;
        std::string host;
    };
    const std::vector<Case> cases = {
        {ClientPipelineTarget::intercepted("::1", 8443), "/a?x=1", "https://[::1]:8443/a?x=1", "[::1]:8443"},
        {ClientPipelineTarget::intercepted("::1", 443), "/", "https://[::1]/", "[::1]"},
        {ClientPipelineTarget::intercepted("[fe80::1]", 443), "/b", "https://[fe80::1]/b", "[fe80::1]"},
        {ClientPipelineTarget::intercepted("shop.test", 8443), "/c", "https://shop.test:8443/c", "shop.test:8443"},
        // A target that makes no URL below the origin is recorded at its root.
        {ClientPipelineTarget::intercepted("::1", 8443), "x", "https://[::1]:8443/", "[::1]:8443"},
        {ClientPipelineTarget::plain("::1", 8080), "http://[::1]:8080/d", "http://[::1]:8080/d", "[::1]:8080"},
        {ClientPipelineTarget::plain("::1", 8080), "/e", "http://[::1]:8080/e", "[::1]:8080"},
    };
    for (const auto& [target, requestTarget, url, host] : cases) {
        SCOPED_TRACE(target.origin + " " + requestTarget);
        CaptureRig rig(target);
        rig.send(requestTarget);
        ASSERT_EQ(rig.store.transactions().size(), 1u);
        const auto& t = *rig.store.transactions()[0];
        EXPECT_EQ(t.url().absoluteString(), url);
        EXPECT_EQ(t.host(), host);
        EXPECT_EQ(t.connectionState(), ConnectionState::requestSent);
    }
}

// The recorded transactions and their bodies are keyed by the id; ids that
// sort by time keep those indexes growing at their end.
TEST(RequestCaptureHandlerTest, CapturedIdsAreVersion7AndBeginWithTheirCaptureTime) {
    const auto millisecondsNow = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    const auto millisecondsOf = [](const UUID& id) {
        std::int64_t value = 0;
        for (std::size_t i = 0; i < 6; ++i) value = value << 8 | id.bytes()[i];
        return value;
    };
    CaptureRig rig(ClientPipelineTarget::plain("::1", 8080));
    const auto before = millisecondsNow();
    rig.send("/first");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    rig.send("/second");
    const auto after = millisecondsNow();
    ASSERT_EQ(rig.store.transactions().size(), 2u);
    const UUID first = rig.store.transactions()[0]->id();
    const UUID second = rig.store.transactions()[1]->id();
    for (const UUID& id : {first, second}) {
        SCOPED_TRACE(id.uuidString());
        EXPECT_EQ(id.uuidString()[14], '7');
        EXPECT_GE(millisecondsOf(id), before);
        EXPECT_LE(millisecondsOf(id), after);
    }
    EXPECT_LT(first, second);
    EXPECT_LT(first.lowercaseString(), second.lowercaseString());  // as the database compares them
}

TEST(RequestCaptureHandlerTest, ARequestWhoseURLCannotBeBuiltIsRecordedAsFailedWithALogLine) {
    std::mutex mutex;
    std::vector<std::string> lines;
    Logger::setSink([&](LogLevel level, std::string_view line) {
        std::lock_guard lock(mutex);
        if (level == LogLevel::warning) lines.emplace_back(line);
    });
    {
        // An origin that does not parse (its port): nothing below it makes a URL.
        auto target = ClientPipelineTarget::intercepted("bad host", 443);
        CaptureRig rig(target, "https://bad host:99999");
        rig.send("/x?token=secret");
        const auto head = rig.client->readInbound<HTTPServerRequestPart>();
        ASSERT_TRUE(head && head->isHead() && exchangeOf(head->head()));
        EXPECT_FALSE(exchangeOf(head->head())->transactionId);  // nothing downstream works for it
        EXPECT_TRUE(exchangeOf(head->head())->bypassesRules);
        ASSERT_EQ(rig.store.transactions().size(), 1u);
        const auto& t = *rig.store.transactions()[0];
        EXPECT_EQ(t.connectionState(), ConnectionState::failed);
        EXPECT_EQ(t.url().absoluteString(), "https://bad%20host/");
        EXPECT_EQ(t.host(), "bad host");
    }
    Logger::setSink(nullptr);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(
        "warning com.vyre.proxy-server: Captured a request to bad host as failed: its target makes no URL: /x ("))
        << lines[0];
}
