#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ProxyEngine/Proxy/ConnectionCapture.hpp"
#include "ProxyEngine/Proxy/ConnectionRecord.hpp"
#include "ProxyEngine/Proxy/DeferredUpstreamRelayHandler.hpp"
#include "ProxyEngine/Proxy/ReadHolds.hpp"
#include "ProxyEngine/Proxy/RequestCaptureHandler.hpp"
#include "ProxyEngine/Proxy/Rules/RuleStage.hpp"
#include "ProxyEngine/Proxy/Rules/RuleTestSupport.hpp"
#include "ProxyEngine/Proxy/ServerRelayHandler.hpp"
#include "TrafficTestSupport.hpp"

using namespace vyre;
using namespace vyre::testing;

// A hold on a leg's reads is a token: the leg reads on when the last one
// ends, however it ends, and a handler that goes takes its holds with it.

TEST(ReadHoldsTest, TheLegReadsOnOnceWhenTheLastTokenEndsHoweverItEnds) {
    ReadHolds holds;
    int resumed = 0;
    holds.whenReleased([&] { ++resumed; });
    std::optional<ReadHolds::Token> destroyed(holds.hold());
    auto released = holds.hold();
    auto moved = holds.hold();
    ReadHolds::Token movedTo(std::move(moved));
    EXPECT_FALSE(moved);  // a token moved from holds nothing
    destroyed.reset();
    released.release();
    released.release();  // once only
    EXPECT_TRUE(holds.isHeld());
    EXPECT_EQ(resumed, 0);
    movedTo = holds.hold();  // the token it replaces ends, the new one holds
    EXPECT_TRUE(holds.isHeld());
    EXPECT_EQ(resumed, 0);
    movedTo = {};
    EXPECT_FALSE(holds.isHeld());
    EXPECT_EQ(resumed, 1);

    // A token left behind by its holds does nothing when it ends.
    std::optional<ReadHolds> gone(std::in_place);
    auto orphan = gone->hold();
    gone.reset();
    orphan.release();
    EXPECT_FALSE(orphan);
}

namespace {

class ReadHoldDropTest : public ::testing::Test {
protected:
    MapLocalEngine mapLocal;
    RewriteEngine rewrite;
    BreakpointEngine breakpoints;
    std::unique_ptr<RuleEngines> engines;
    TrafficStore store;
    std::shared_ptr<EventLoop> loop = EventLoop::makeManual();
    std::shared_ptr<ConnectionCapture> capture = std::make_shared<ConnectionCapture>(store.ingest(), nullptr, loop);
    std::shared_ptr<ConnectionRecord> connection;
    std::shared_ptr<EmbeddedChannel> client;
    std::shared_ptr<EmbeddedChannel> origin;

    void SetUp() override {
        mainExecutor();
        engines = std::make_unique<RuleEngines>(mapLocal, rewrite, breakpoints);
        rewrite.setRules({rewriteRule("*", {headerAction(RewriteActionType::addHeader, RewritePhase::response,
                                                         "X-Rewritten", "1")})});
        breakpoints.setRules({breakpointRule("*", false, true)});
        breakpoints.setArmed(true);
    }
    void TearDown() override {
        if (client) client->finish();
        if (origin) origin->finish();
        drainMain();
    }
};

}  // namespace

TEST_F(ReadHoldDropTest, AHandlerThatGoesWhileItHoldsTheOriginsReadsLetsThemGoOn) {
    struct Case {
        std::string label;
        bool breakpoint;  // a paused response; otherwise a rewrite asking about one
        bool clientLeaves;  // otherwise the handler is removed from its pipeline
    };
    const std::vector<Case> cases = {
        {"a rewrite asking, removed", false, false},
        {"a rewrite asking, its client gone", false, true},
        {"a paused response, removed", true, false},
        {"a paused response, its client gone", true, true},
    };
    for (const auto& [label, breakpoint, clientLeaves] : cases) {
        SCOPED_TRACE(label);
        connection = std::make_shared<ConnectionRecord>();
        const auto& originReads = connection->origin.reads;
        std::shared_ptr<ChannelHandler> handler;
        if (breakpoint) {
            handler = std::make_shared<BreakpointHandler>(engines->handle(), capture, "h", originReads);
        } else {
            handler = std::make_shared<RewriteHandler>(engines->handle(), capture, "h", "http://h", originReads);
        }
        client = EmbeddedChannel::make(loop, {handler});
        origin = EmbeddedChannel::make(loop, {std::make_shared<ServerRelayHandler>(client, connection, capture)});
        client->writeInbound(HTTPServerRequestPart(HTTPRequestHead{HTTPVersion::http1_1(), "GET", "/a", {}}));
        client->writeInbound(HTTPServerRequestPart(HTTPEnd{}));
        client->writeOutbound(HTTPServerResponsePart(HTTPResponseHead{HTTPVersion::http1_1(), 200, {}}));
        if (breakpoint) {
            client->writeOutbound(HTTPServerResponsePart(HTTPEnd{}));
            ASSERT_TRUE(mainExecutor().runUntil([&] {
                client->runPending();
                return breakpoints.activeInterceptions().size() == 1;
            }));
        }
        ASSERT_TRUE(originReads.isHeld());
        const auto reads = origin->readRequests();
        origin->read();
        EXPECT_EQ(origin->readRequests(), reads);

        if (clientLeaves) {
            client->finish();
        } else {
            client->pipeline().removeHandler(*handler);
            client->runPending();
        }
        EXPECT_FALSE(originReads.isHeld());
        EXPECT_EQ(origin->readRequests(), reads + 1);  // the read that waited goes on
        client->finish();
        origin->finish();
        drainMain();
        breakpoints.setRules({breakpointRule("*", false, true)});
    }
}

namespace {

// A process file system whose socket table is a pipe: the lookup that reads
// it waits until the test lets it, however soon its thread runs.
class HeldSocketTable {
public:
    HeldSocketTable()
        : root_(std::filesystem::temp_directory_path() /
                ("vyre-held-proc-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++))) {
        std::filesystem::create_directories(root_ / "net");
        if (::mkfifo((root_ / "net" / "tcp").c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    }
    ~HeldSocketTable() {
        release();
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    const std::filesystem::path& root() const { return root_; }
    // Lets the waiting reader see an empty table; waits for it to be there.
    void release() {
        if (released_) return;
        released_ = true;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            const int fd = ::open((root_ / "net" / "tcp").c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                ::close(fd);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

private:
    static int& counter() {
        static int next = 0;
        return next;
    }
    std::filesystem::path root_;
    bool released_ = false;
};

}  // namespace

// The first captured request of a connection from this machine waits for the
// application behind it: the client is not read until the lookup answers.
TEST(ClientReadHoldTest, TheClientIsReadOnceTheApplicationBehindItIsKnown) {
    mainExecutor();
    HeldSocketTable table;
    auto loop = EventLoop::makeManual();
    TrafficStore store;
    auto connection = std::make_shared<ConnectionRecord>();
    auto capture = std::make_shared<ConnectionCapture>(
        store.ingest(), std::make_shared<ClientProcessResolver>(table.root()), loop);
    auto opening = loop->makePromise<ChannelPtr>();
    auto relay = std::make_shared<DeferredUpstreamRelayHandler>(
        [&](const ChannelPtr&, const std::shared_ptr<DeferredUpstreamConnectionAttempt>&,
            const std::optional<HTTPRequestHead>&) { return opening.future(); },
        true, std::nullopt, connection, capture);
    auto client = EmbeddedChannel::make(
        loop, {std::make_shared<RequestCaptureHandler>(capture, 1024, [](std::string_view) { return true; }, false,
                                                       "shop.test", "http://shop.test", connection->client.reads),
               relay});
    client->setAddressesForTesting(SocketAddress::fromIP("127.0.0.1", 9090), SocketAddress::fromIP("127.0.0.1", 50000));
    client->writeInbound(HTTPServerRequestPart(HTTPRequestHead{HTTPVersion::http1_1(), "GET", "http://shop.test/", {}}));
    ASSERT_TRUE(connection->client.reads.isHeld());
    const auto reads = client->readRequests();
    client->read();
    EXPECT_EQ(client->readRequests(), reads);
    table.release();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (connection->client.reads.isHeld() && std::chrono::steady_clock::now() < deadline) {
        loop->runPending();
        std::this_thread::yield();
    }
    EXPECT_FALSE(connection->client.reads.isHeld());
    EXPECT_EQ(client->readRequests(), reads + 1);
    client->finish();
    drainMain();
}
