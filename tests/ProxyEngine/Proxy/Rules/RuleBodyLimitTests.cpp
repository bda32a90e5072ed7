#include <gtest/gtest.h>

#include "ProxyEngine/Proxy/ConnectionCapture.hpp"
#include "ProxyEngine/Proxy/ExchangeTestSupport.hpp"
#include "ProxyEngine/Proxy/Rules/MessageCollector.hpp"
#include "ProxyEngine/Proxy/Rules/RuleStage.hpp"
#include "ProxyEngine/Proxy/Rules/RuleTestSupport.hpp"
#include "TrafficTestSupport.hpp"

using namespace vyre;
using namespace vyre::testing;

// What each rule handler does with a request by the size of its body against
// the bytes it holds for its rules (1 KiB here): up to the limit its rule
// acts as ever; past it the request goes on unchanged as it comes, the rule
// steps aside, and the transaction says so.

namespace {

constexpr std::size_t kRuleBodyLimit = 1024;
constexpr std::size_t kRecordLimit = 100;  // of a response as a rule made it

enum class Handler { mapLocal, rewrite, breakpoint };

class RuleBodyLimitTest : public ::testing::Test {
protected:
    MapLocalEngine mapLocal;
    RewriteEngine rewrite;
    BreakpointEngine breakpoints;
    std::unique_ptr<RuleEngines> engines;
    TrafficStore store;
    std::shared_ptr<EventLoop> loop = EventLoop::makeManual();
    std::shared_ptr<ConnectionCapture> capture = std::make_shared<ConnectionCapture>(store.ingest(), nullptr, loop);
    ReadHolds originReads;
    std::shared_ptr<EmbeddedChannel> channel;

    void SetUp() override {
        mainExecutor();
        engines = std::make_unique<RuleEngines>(mapLocal, rewrite, breakpoints);
        mapLocal.setRules({inlineRule("*", "mapped")});
        const auto modify = replaceAction(RewriteActionType::modifyBody, RewritePhase::request, "a", "b");
        rewrite.setRules({rewriteRule("*", {modify})});
        breakpoints.setRules({breakpointRule("*", true, false)});
        breakpoints.setArmed(true);
    }
    void TearDown() override {
        if (channel) channel->finish();
        drainMain();
    }

    void make(Handler handler) {
        std::shared_ptr<ChannelHandler> made;
        switch (handler) {
            case Handler::mapLocal:
                made = std::make_shared<MapLocalHandler>(engines->handle(), capture, "h", 0, kRuleBodyLimit);
                break;
            case Handler::rewrite:
                made = std::make_shared<RewriteHandler>(engines->handle(), capture, "h", "http://h", originReads,
                                                        EventStreamSplitter::kDefaultMaximumEventSize, kRuleBodyLimit,
                                                        kRecordLimit);
                break;
            case Handler::breakpoint:
                made = std::make_shared<BreakpointHandler>(engines->handle(), capture, "h", originReads, kRuleBodyLimit,
                                                           kRecordLimit);
                break;
        }
        channel = EmbeddedChannel::make(loop, {made});
    }
    bool runUntil(const std::function<bool()>& done) {
        return mainExecutor().runUntil([&] {
            channel->runPending();
            return done();
        });
    }
    // A request as request capture hands it on: captured, its id on its
    // head. Its body comes in parts of 256 bytes; the end only with `end`.
    UUID sendHead(const std::string& target, std::optional<std::size_t> announced) {
        const auto id = UUID::random();
        vyre::testing::capture(store, id, "http://h" + target, "POST");
        HTTPHeaders headers{{"X-Kept", "1"}};
        if (announced) {
            headers.add("Content-Length", std::to_string(*announced));
        } else {
            headers.add("Transfer-Encoding", "chunked");
        }
        channel->writeInbound(
            HTTPServerRequestPart(withExchange(HTTPRequestHead{HTTPVersion::http1_1(), "POST", target, headers}, id)));
        return id;
    }
    void sendBody(const std::string& body) {
        for (std::size_t at = 0; at < body.size(); at += 256) {
            channel->writeInbound(HTTPServerRequestPart(ByteBuffer(std::string_view(body).substr(at, 256))));
        }
    }
    void sendEnd() { channel->writeInbound(HTTPServerRequestPart(HTTPEnd{})); }

    struct Forwarded {
        std::vector<std::string> heads;  // target and headers
        std::string body;
        std::size_t ends = 0;
    };
    Forwarded forwarded() {
        Forwarded seen;
        while (auto part = channel->readInbound<HTTPServerRequestPart>()) {
            if (part->isHead()) {
                std::string head = part->head().uri;
                for (const auto& [name, value] : part->head().headers) head += " " + name + "=" + value;
                seen.heads.push_back(head);
            }
            if (part->isBody()) seen.body += part->body().toString();
            if (part->isEnd()) ++seen.ends;
        }
        return seen;
    }
    std::vector<std::string> notices(const UUID& id) {
        drainMain();
        const auto t = store.transaction(id);
        return t ? t->notices() : std::vector<std::string>{};
    }
};

std::string bodyOf(std::size_t size) {
    std::string body;
    while (body.size() < size) body += "abcdefgh";
    body.resize(size);
    return body;
}

std::string headOf(const std::string& target, std::optional<std::size_t> announced) {
    return target + " X-Kept=1 " +
           (announced ? "Content-Length=" + std::to_string(*announced) : std::string("Transfer-Encoding=chunked"));
}

// A body of `size` through one handler's rule, its length announced or not.
struct LimitCase {
    std::string label;
    Handler handler;
    std::size_t size;
    bool announced;
    std::string rule;  // what the notice names; empty: the rule acts
};

}  // namespace

TEST_F(RuleBodyLimitTest, UpToTheLimitTheRuleActsAndPastItTheRequestGoesOnUnchangedAsItComes) {
    const std::vector<LimitCase> cases = {
        {"map local, at the limit", Handler::mapLocal, kRuleBodyLimit, true, ""},
        {"map local, past it", Handler::mapLocal, kRuleBodyLimit + 1, false, "map local rule \"map *\""},
        {"map local, announced past it", Handler::mapLocal, 4 * kRuleBodyLimit, true, "map local rule \"map *\""},
        {"rewrite, at the limit", Handler::rewrite, kRuleBodyLimit, false, ""},
        {"rewrite, past it", Handler::rewrite, kRuleBodyLimit + 1, false, "rewrite rule \"rewrite *\""},
        {"rewrite, announced past it", Handler::rewrite, 4 * kRuleBodyLimit, true, "rewrite rule \"rewrite *\""},
        {"breakpoint, at the limit", Handler::breakpoint, kRuleBodyLimit, true, ""},
        {"breakpoint, past it", Handler::breakpoint, kRuleBodyLimit + 1, false, "breakpoint \"pause *\""},
        {"breakpoint, announced past it", Handler::breakpoint, 4 * kRuleBodyLimit, true, "breakpoint \"pause *\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        make(c.handler);
        const auto announced = c.announced ? std::optional(c.size) : std::nullopt;
        const auto body = bodyOf(c.size);
        const auto id = sendHead("/up", announced);
        sendBody(body);
        runUntil([] { return true; });
        auto before = forwarded();
        sendEnd();
        if (c.rule.empty()) {
            // Held whole until its end, then the rule's.
            EXPECT_TRUE(before.heads.empty());
            EXPECT_TRUE(before.body.empty());
            switch (c.handler) {
                case Handler::mapLocal:
                    EXPECT_TRUE(runUntil([&] { return channel->outboundCount() >= 3; }));
                    EXPECT_TRUE(forwarded().heads.empty());
                    break;
                case Handler::rewrite: {
                    runUntil([&] { return channel->inboundCount() >= 3; });
                    auto rewritten = body;
                    std::replace(rewritten.begin(), rewritten.end(), 'a', 'b');
                    EXPECT_EQ(forwarded().body, rewritten);
                    break;
                }
                case Handler::breakpoint:
                    EXPECT_TRUE(runUntil([&] { return breakpoints.activeInterceptions().size() == 1; }));
                    EXPECT_EQ(breakpoints.activeInterceptions()[0].body->size(), c.size);
                    break;
            }
            EXPECT_TRUE(notices(id).empty());
        } else {
            // Past the limit what was held went on, the rest as it came.
            EXPECT_EQ(before.heads, std::vector<std::string>{headOf("/up", announced)});
            EXPECT_EQ(before.body, body);
            runUntil([&] { return channel->inboundCount() >= 1; });
            const auto after = forwarded();
            EXPECT_EQ(after.ends, 1u);
            EXPECT_TRUE(after.heads.empty());
            EXPECT_EQ(channel->outboundCount(), 0u);
            EXPECT_TRUE(breakpoints.activeInterceptions().empty());
            EXPECT_EQ(notices(id), std::vector<std::string>{"The request body (" + std::to_string(c.size) +
                                                            " bytes) is larger than the 1024 bytes rules hold, so " +
                                                            c.rule + " did not apply; the request went on unchanged."});
            EXPECT_TRUE(store.transaction(id)->appliedRules().empty());
        }
        channel->finish();
        drainMain();
    }
}

// Requests on one connection go on in their order: one past the limit waits
// behind one its handler still holds, and the client is not read meanwhile.
TEST_F(RuleBodyLimitTest, ARequestPastTheLimitWaitsUnreadBehindAnEarlierOne) {
    for (const auto handler : {Handler::rewrite, Handler::breakpoint}) {
        SCOPED_TRACE(handler == Handler::rewrite ? "rewrite" : "breakpoint");
        make(handler);
        sendHead("/first", 3);
        sendBody("abc");
        sendEnd();  // asked about (rewrite) or paused (breakpoint)
        const auto second = sendHead("/second", std::nullopt);
        sendBody(bodyOf(2 * kRuleBodyLimit));
        const auto reads = channel->readRequests();
        channel->read();
        channel->runPending();
        EXPECT_EQ(channel->readRequests(), reads);
        if (handler == Handler::breakpoint) {
            ASSERT_TRUE(runUntil([&] { return breakpoints.activeInterceptions().size() == 1; }));
            EXPECT_TRUE(forwarded().heads.empty());
            breakpoints.resumeInterceptionUnchanged(breakpoints.activeInterceptions()[0].id);
        }
        runUntil([&] { return channel->readRequests() > reads; });
        EXPECT_EQ(channel->readRequests(), reads + 1);
        const auto seen = forwarded();
        ASSERT_EQ(seen.heads.size(), 2u);
        EXPECT_TRUE(seen.heads[0].starts_with("/first"));
        EXPECT_EQ(seen.heads[1], headOf("/second", std::nullopt));
        EXPECT_EQ(seen.body.substr(3), bodyOf(2 * kRuleBodyLimit));
        sendEnd();
        EXPECT_EQ(notices(second).size(), 1u);
        channel->finish();
        drainMain();
    }
}

// A request that no rule may touch passes as it comes, whatever its size:
// nothing is held for it.
TEST_F(RuleBodyLimitTest, ARequestNoRuleMayTouchIsNeverHeld) {
    mapLocal.setRules({inlineRule("*/mapped", "mapped")});
    rewrite.setRules({rewriteRule("*/rewritten", {bodyAction(RewritePhase::request, "x")})});
    breakpoints.setRules({breakpointRule("*/paused", true, false)});
    for (const auto handler : {Handler::mapLocal, Handler::rewrite, Handler::breakpoint}) {
        make(handler);
        sendHead("/other", std::nullopt);
        sendBody("abc");
        const auto seen = forwarded();
        EXPECT_EQ(seen.heads.size(), 1u);
        EXPECT_EQ(seen.body, "abc");
        channel->finish();
        drainMain();
    }
}

// The same bound for responses: a response rule or a response breakpoint
// holds at most the limit of a body; past it the held part and the rest go
// on as the origin sent them. The origin is not read while the rules are
// asked or the response is paused.
TEST_F(RuleBodyLimitTest, UpToTheLimitAResponseRuleActsAndPastItTheResponseGoesOnUnchanged) {
    rewrite.setRules({rewriteRule("*", {replaceAction(RewriteActionType::modifyBody, RewritePhase::response, "a", "b"),
                                        headerAction(RewriteActionType::addHeader, RewritePhase::response, "X-Ruled")})});
    breakpoints.setRules({breakpointRule("*", false, true)});
    const std::vector<LimitCase> cases = {
        {"rewrite, at the limit", Handler::rewrite, kRuleBodyLimit, false, ""},
        {"rewrite, past it", Handler::rewrite, kRuleBodyLimit + 1, false, "rewrite rule \"rewrite *\""},
        {"rewrite, announced past it", Handler::rewrite, 4 * kRuleBodyLimit, true, "rewrite rule \"rewrite *\""},
        {"breakpoint, at the limit", Handler::breakpoint, kRuleBodyLimit, true, ""},
        {"breakpoint, past it", Handler::breakpoint, kRuleBodyLimit + 1, false, "breakpoint \"pause *\""},
        {"breakpoint, announced past it", Handler::breakpoint, 4 * kRuleBodyLimit, true, "breakpoint \"pause *\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        make(c.handler);
        const auto id = UUID::random();
        vyre::testing::capture(store, id, "http://h/down");
        channel->writeInbound(
            HTTPServerRequestPart(withExchange(HTTPRequestHead{HTTPVersion::http1_1(), "GET", "/down", {}}, id)));
        channel->writeInbound(HTTPServerRequestPart(HTTPEnd{}));
        forwarded();
        const auto body = bodyOf(c.size);
        HTTPHeaders headers{{"X-Kept", "1"}};
        headers.add(c.announced ? "Content-Length" : "Transfer-Encoding", c.announced ? std::to_string(c.size) : "chunked");
        channel->writeOutbound(HTTPServerResponsePart(HTTPResponseHead{HTTPVersion::http1_1(), 200, headers}));
        // The rule is asked: the origin waits.
        EXPECT_TRUE(originReads.isHeld());
        runUntil([&] { return !originReads.isHeld(); });
        for (std::size_t at = 0; at < body.size(); at += 256) {
            channel->writeOutbound(HTTPServerResponsePart(ByteBuffer(std::string_view(body).substr(at, 256))));
        }
        channel->writeOutbound(HTTPServerResponsePart(HTTPEnd{}));
        if (c.handler == Handler::breakpoint && c.rule.empty()) {
            ASSERT_TRUE(runUntil([&] { return breakpoints.activeInterceptions().size() == 1; }));
            EXPECT_EQ(breakpoints.activeInterceptions()[0].body->size(), c.size);
            EXPECT_TRUE(originReads.isHeld());  // paused: the origin waits
            breakpoints.resumeInterceptionUnchanged(breakpoints.activeInterceptions()[0].id);
        }
        runUntil([&] { return !originReads.isHeld() && channel->outboundCount() >= 2; });
        std::string head;
        std::string sent;
        std::size_t ends = 0;
        while (auto part = channel->readOutbound<HTTPServerResponsePart>()) {
            if (part->isHead()) {
                for (const auto& [name, value] : part->head().headers) head += " " + name + "=" + value;
            }
            if (part->isBody()) sent += part->body().toString();
            if (part->isEnd()) ++ends;
        }
        EXPECT_EQ(ends, 1u);
        drainMain();
        const auto t = store.transaction(id);
        if (c.rule.empty()) {
            EXPECT_TRUE(t->notices().empty());
            if (c.handler == Handler::rewrite) {
                auto rewritten = body;
                std::replace(rewritten.begin(), rewritten.end(), 'a', 'b');
                EXPECT_EQ(sent, rewritten);
                EXPECT_NE(head.find(" X-Ruled="), std::string::npos) << head;
                // Recorded as sent, cut to the capture limit.
                ASSERT_TRUE(t->modifiedResponse());
                EXPECT_EQ(t->modifiedResponse()->body, SharedBytes(rewritten.substr(0, kRecordLimit)));
            } else {
                EXPECT_EQ(sent, body);
                EXPECT_EQ(head, " X-Kept=1 Content-Length=" + std::to_string(c.size));
            }
        } else {
            // As the origin sent it: its head, all of its body.
            EXPECT_EQ(head, " X-Kept=1 " + std::string(c.announced ? "Content-Length=" + std::to_string(c.size)
                                                                    : "Transfer-Encoding=chunked"));
            EXPECT_EQ(sent, body);
            EXPECT_TRUE(breakpoints.activeInterceptions().empty());
            EXPECT_EQ(t->notices(), std::vector<std::string>{"The response body (" + std::to_string(c.size) +
                                                             " bytes) is larger than the 1024 bytes rules hold, so " +
                                                             c.rule + " did not apply; the response went on unchanged."});
            EXPECT_TRUE(t->appliedRules().empty());
            EXPECT_FALSE(t->modifiedResponse());
        }
        channel->finish();
        drainMain();
    }
}

TEST(RuleBodyLimit, TheEnvironmentNamesWholeMebibytesFromOneTo1024) {
    struct Case {
        std::string text;
        std::optional<std::size_t> bytes;
    };
    const std::vector<Case> cases = {
        {"64", 64u << 20}, {"1", 1u << 20}, {"1024", 1024u << 20}, {"0", std::nullopt}, {"1025", std::nullopt},
        {"", std::nullopt}, {"4 ", std::nullopt}, {"-4", std::nullopt}, {"4M", std::nullopt}, {"2.5", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("\"" + c.text + "\"");
        EXPECT_EQ(RuleBodyLimit::parse(c.text), c.bytes);
    }
}
