#include <gtest/gtest.h>

#include "ProxyEngine/Proxy/Rules/RuleStage.hpp"
#include "ProxyEngine/Proxy/Rules/RuleTestSupport.hpp"
#include "ProxyEngine/Proxy/ExchangeTestSupport.hpp"

using namespace vyre;
using namespace vyre::testing;

// Pipelined requests and responses on one connection, handler by handler:
// what waits for what, and what pairs with what.

namespace {

class RuleHandlerOrderTest : public ::testing::Test {
protected:
    MapLocalEngine mapLocal;
    RewriteEngine rewrite;
    BreakpointEngine breakpoints;
    std::unique_ptr<RuleEngines> engines;
    std::vector<std::optional<UUID>> sentIds;
    std::vector<std::optional<UUID>> forwardedIds;
    std::shared_ptr<EmbeddedChannel> channel;

    void SetUp() override {
        mainExecutor();
        engines = std::make_unique<RuleEngines>(mapLocal, rewrite, breakpoints);
    }
    void TearDown() override {
        if (channel) channel->finish();
        drainMain();
    }

    // Runs the main executor and the channel's loop until `done` holds.
    bool runUntil(const std::function<bool()>& done) {
        return mainExecutor().runUntil([&] {
            channel->runPending();
            return done();
        });
    }
    void sendRequest(const std::string& target) {
        sentIds.push_back(UUID::random());
        channel->writeInbound(
            HTTPServerRequestPart(withExchange(HTTPRequestHead{HTTPVersion::http1_1(), "GET", target, {}}, sentIds.back())));
        channel->writeInbound(HTTPServerRequestPart(HTTPEnd{}));
    }
    void sendResponse(int status, std::string body = {}) {
        channel->writeOutbound(HTTPServerResponsePart(HTTPResponseHead{HTTPVersion::http1_1(), status, {}}));
        if (!body.empty()) channel->writeOutbound(HTTPServerResponsePart(ByteBuffer(body)));
        if (status >= 200) channel->writeOutbound(HTTPServerResponsePart(HTTPEnd{}));
    }
    // The targets of the request heads forwarded so far (other parts dropped).
    std::vector<std::string> forwardedTargets() {
        std::vector<std::string> targets;
        while (auto part = channel->readInbound<HTTPServerRequestPart>()) {
            if (!part->isHead()) continue;
            targets.push_back(part->head().uri + headerText(part->head().headers));
            forwardedIds.push_back(transactionIdOf(part->head()));
        }
        return targets;
    }
    // Each head and body written towards the client, in order.
    std::vector<std::string> writtenParts() {
        std::vector<std::string> parts;
        while (auto part = channel->readOutbound<HTTPServerResponsePart>()) {
            if (part->isHead()) parts.push_back(std::to_string(part->head().status.code) + headerText(part->head().headers));
            if (part->isBody()) parts.push_back(part->body().toString());
        }
        return parts;
    }
    static std::string headerText(const HTTPHeaders& headers) {
        std::string text;
        for (const auto& [name, value] : headers) text += " " + name + "=" + value;
        return text;
    }
};

}  // namespace

TEST_F(RuleHandlerOrderTest, PausedRequestsAndResponsesLeaveOneAtATimeInArrivalOrder) {
    breakpoints.setRules({breakpointRule("*/paused*", true, true)});
    breakpoints.setArmed(true);
    channel = EmbeddedChannel::make({std::make_shared<BreakpointHandler>(engines->handle(), nullptr, "h", ReadHolds())});
    sendRequest("/paused-1");
    sendRequest("/paused-2");
    sendRequest("/free");
    ASSERT_TRUE(runUntil([&] { return breakpoints.activeInterceptions().size() == 1; }));
    // The others wait, unmatched, behind the first.
    EXPECT_EQ(forwardedTargets(), std::vector<std::string>{});
    EXPECT_EQ(breakpoints.activeInterceptions()[0].url, "/paused-1");
    breakpoints.resumeInterceptionUnchanged(breakpoints.activeInterceptions()[0].id);
    ASSERT_TRUE(runUntil([&] { return breakpoints.activeInterceptions().size() == 1 &&
                                      breakpoints.activeInterceptions()[0].url == "/paused-2"; }));
    breakpoints.resumeInterceptionUnchanged(breakpoints.activeInterceptions()[0].id);
    runUntil([&] { return channel->inboundCount() == 6; });
    EXPECT_EQ(forwardedTargets(), (std::vector<std::string>{"/paused-1 Content-Length=0 Connection=keep-alive",
                                                            "/paused-2 Content-Length=0 Connection=keep-alive", "/free"}));
    EXPECT_EQ(forwardedIds, sentIds);  // a resolved request keeps its exchange

    // The first answer is held; the next ones wait behind it, unmatched.
    sendResponse(200, "one");
    sendResponse(200, "two");
    sendResponse(200, "three");
    ASSERT_TRUE(runUntil([&] { return breakpoints.activeInterceptions().size() == 1; }));
    EXPECT_EQ(writtenParts(), std::vector<std::string>{});
    auto first = breakpoints.activeInterceptions()[0];
    EXPECT_EQ(first.url, "/paused-1");
    first.body = SharedBytes(std::string("ONE"));
    breakpoints.resumeInterception(first.id, first);
    ASSERT_TRUE(runUntil([&] { return breakpoints.activeInterceptions().size() == 1 &&
                                      breakpoints.activeInterceptions()[0].url == "/paused-2"; }));
    EXPECT_EQ(writtenParts(), (std::vector<std::string>{"200 Content-Length=3", "ONE"}));
    breakpoints.resumeInterceptionUnchanged(breakpoints.activeInterceptions()[0].id);
    runUntil([&] { return channel->outboundCount() >= 5; });
    EXPECT_EQ(writtenParts(), (std::vector<std::string>{"200 Content-Length=3", "two", "200", "three"}));
}

TEST_F(RuleHandlerOrderTest, RewrittenRequestsKeepTheirOrderAndAnInterimAnswerKeepsItsRequest) {
    using Type = RewriteActionType;
    rewrite.setRules({rewriteRule("*/rewritten", {headerAction(Type::addHeader, RewritePhase::request, "X-A", "1"),
                                                  headerAction(Type::addHeader, RewritePhase::response, "X-B", "1")})});
    channel = EmbeddedChannel::make({std::make_shared<RewriteHandler>(engines->handle(), nullptr, "h", "http://h", ReadHolds())});
    sendRequest("/rewritten");
    sendRequest("/plain");  // no rule: still waits for the one before it
    runUntil([&] { return channel->inboundCount() >= 4; });
    EXPECT_EQ(forwardedTargets(), (std::vector<std::string>{"/rewritten X-A=1", "/plain"}));

    sendResponse(100);
    sendResponse(200, "rewritten");
    sendResponse(200, "plain");
    runUntil([&] { return channel->outboundCount() >= 5; });
    EXPECT_EQ(writtenParts(), (std::vector<std::string>{"100 X-B=1", "200 X-B=1", "rewritten", "200", "plain"}));
}

TEST_F(RuleHandlerOrderTest, ARequestArrivingWhileMapLocalAsksPassesUnmatched) {
    mapLocal.setRules({inlineRule("*", "mapped")});
    channel = EmbeddedChannel::make({std::make_shared<MapLocalHandler>(engines->handle(), nullptr, "h", 0)});
    sendRequest("/first");
    sendRequest("/second");
    EXPECT_EQ(forwardedTargets(), std::vector<std::string>{"/second"});
    runUntil([&] { return channel->outboundCount() >= 3; });
    EXPECT_EQ(writtenParts(), (std::vector<std::string>{
                                  "200 Content-Type=text/plain Content-Length=6 Connection=close", "mapped"}));
    EXPECT_FALSE(channel->isActive());
}
