#include <gtest/gtest.h>

#include "ProxyEngine/Proxy/Rules/RuleTestSupport.hpp"

using namespace vyre;
using namespace vyre::testing;

namespace {

class InterceptedRuleTest : public RuleProxyFixture {};

}  // namespace

// The intercepted pipeline takes the same rule stage: map local, rewrite and
// breakpoints act on the decrypted requests, which match by the tunnel's host.
TEST_F(InterceptedRuleTest, RulesOfEveryKindActInsideAnInterceptedTunnel) {
    ScriptedOrigin origin(ScriptedOrigin::answerEcho, originTLS);
    const auto host = origin.authority();
    using Type = RewriteActionType;
    mapLocal.setRules({inlineRule(host + "/mapped", "mapped inside", 202)});
    const auto rewriting = rewriteRule(
        "https://" + host + "/rewritten*",
        {headerAction(Type::addHeader, RewritePhase::request, "X-Added", "1"),
         // An origin-form target is rewritten through the tunnel's origin.
         replaceAction(Type::modifyURL, RewritePhase::request, "/rewritten", "/moved"),
         headerAction(Type::addHeader, RewritePhase::response, "X-B", "1")});
    rewrite.setRules({rewriting});
    breakpoints.setRules({breakpointRule("*/held", true, false)});
    breakpoints.setArmed(true);
    startIntercepting();

    EXPECT_EQ(runServingMain(curl(intercepting() + "-i " + origin.url("/mapped"))).output,
              // The tunnel's own answer, then the rule's.
              "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"
              "HTTP/1.1 202 Accepted\r\nContent-Type: text/plain\r\nContent-Length: 13\r\nConnection: close\r\n\r\n"
              "mapped inside");
    const auto rewritten = runServingMain(curl(intercepting() + "-i -A agent " + origin.url("/rewritten")));
    EXPECT_NE(rewritten.output.find("\r\nX-B: 1\r\n"), std::string::npos) << rewritten.output;
    EXPECT_TRUE(rewritten.output.ends_with("\r\n\r\nGET /moved\nHost: " + host +
                                           "\nUser-Agent: agent\nAccept: */*\nX-Added: 1\n\n"))
        << rewritten.output;

    BackgroundCommand client(curl(intercepting() + "-A agent " + origin.url("/held")));
    ASSERT_TRUE(waitForPaused());
    auto interception = breakpoints.activeInterceptions().front();
    EXPECT_EQ(interception.url, "/held");
    EXPECT_EQ(interception.host, host);
    interception.headers.push_back({"X-Edited", "1"});
    breakpoints.resumeInterception(interception.id, interception);
    EXPECT_EQ(client.wait(), 0);
    EXPECT_EQ(client.output(), "GET /held\nHost: " + host +
                                   "\nUser-Agent: agent\nAccept: */*\nX-Edited: 1\nContent-Length: 0\nConnection: "
                                   "keep-alive\n\n");

    const auto transactions = settled(3);
    ASSERT_EQ(transactions.size(), 3u);
    EXPECT_TRUE(hasAppliedRule(*transactions[0], mapLocal.rules()[0].id, AppliedRule::Kind::mapLocal,
                               AppliedRule::Phase::response));
    EXPECT_TRUE(hasAppliedRule(*transactions[1], rewriting.id, AppliedRule::Kind::rewrite, AppliedRule::Phase::request));
    EXPECT_TRUE(hasAppliedRule(*transactions[1], rewriting.id, AppliedRule::Kind::rewrite, AppliedRule::Phase::response));
    EXPECT_TRUE(hasAppliedRule(*transactions[2], breakpoints.rules()[0].id, AppliedRule::Kind::breakpoint,
                               AppliedRule::Phase::request));
    for (const auto& t : transactions) EXPECT_TRUE(t->isHTTPS());
}

// A client may speak plain HTTP inside a CONNECT (browsers tunnel ws:// so):
// the same capture and rules apply, and the origin is the tunnel's target.
TEST_F(InterceptedRuleTest, PlainHTTPInsideAnInterceptedTunnelIsCapturedAndRuled) {
    ScriptedOrigin origin;
    const auto host = origin.authority();
    mapLocal.setRules({inlineRule(host + "/mapped", "mapped inside", 202)});
    const auto rewriting =
        rewriteRule("http://" + host + "/rewritten", {headerAction(RewriteActionType::addHeader, RewritePhase::request,
                                                                   "X-Added", "1")});
    rewrite.setRules({rewriting});
    startIntercepting();
    // curl -p tunnels plain HTTP through a CONNECT; one tunnel carries both.
    const auto result = runServingMain(curl("-p " + intercepting() + "-A agent -w '[%{num_connects}]' " +
                                            origin.url("/rewritten") + " " + origin.url("/mapped")));
    EXPECT_EQ(result.output, "GET /rewritten\nHost: " + host +
                                 "\nUser-Agent: agent\nAccept: */*\nX-Added: 1\n\n[1]mapped inside[0]");
    const auto transactions = settled(2);
    ASSERT_EQ(transactions.size(), 2u);  // the CONNECT itself is not recorded
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& t = *transactions[i];
        EXPECT_EQ(t.url().absoluteString(), origin.url(i == 0 ? "/rewritten" : "/mapped"));
        EXPECT_EQ(t.host(), host);
        EXPECT_FALSE(t.isHTTPS());
        EXPECT_EQ(t.connectionState(), ConnectionState::completed);
        expectCapturedFromCurl(t);
    }
    EXPECT_TRUE(hasAppliedRule(*transactions[0], rewriting.id, AppliedRule::Kind::rewrite, AppliedRule::Phase::request));
    EXPECT_TRUE(hasAppliedRule(*transactions[1], mapLocal.rules()[0].id, AppliedRule::Kind::mapLocal,
                               AppliedRule::Phase::response));
}
