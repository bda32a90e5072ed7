#include <gtest/gtest.h>

#include "ProxyEngine/Proxy/Rules/RuleTestSupport.hpp"

using namespace vyre;
using namespace vyre::testing;

namespace {

class BreakpointLoopbackTest : public RuleProxyFixture {
protected:
    std::string through(const std::string& arguments) const {
        return curl("-x 127.0.0.1:" + std::to_string(proxyPort()) + " " + arguments);
    }
    // The interception paused now (the only one).
    BreakpointInterception paused() {
        EXPECT_TRUE(waitForPaused());
        return breakpoints.activeInterceptions().empty() ? BreakpointInterception{}
                                                         : breakpoints.activeInterceptions().front();
    }
    // Serves the main executor until the store's exchange at `index` failed.
    bool failsAt(std::size_t index) {
        return mainExecutor().runUntil(
            [&] {
                const auto& all = store.transactions();
                return all.size() > index && all[index]->connectionState() == ConnectionState::failed;
            },
            std::chrono::seconds(30));
    }
    // Serves the main executor until no exchange is paused.
    bool waitUntilNothingPaused() {
        return mainExecutor().runUntil([&] { return breakpoints.activeInterceptions().empty(); },
                                       std::chrono::seconds(30));
    }
};

// curl's status for a connection closed without an answer.
constexpr int kEmptyReply = 52;

}  // namespace

TEST_F(BreakpointLoopbackTest, APausedRequestGoesOnEditedIsDroppedOrEndsWithItsClient) {
    ScriptedOrigin origin;
    const auto rule = breakpointRule("*/held*", true, false);
    breakpoints.setRules({rule});
    breakpoints.setArmed(true);
    startProxy();
    const std::string host = "127.0.0.1:" + std::to_string(origin.port());

    // Resumed with an edit: the origin sees the edit, framed by its body.
    {
        BackgroundCommand client(through("-A agent -d original " + origin.url("/held")));
        auto interception = paused();
        EXPECT_EQ(interception.phase, BreakpointPhase::request);
        EXPECT_EQ(interception.matchedRule, rule);
        EXPECT_EQ(interception.method, "POST");
        EXPECT_EQ(interception.url, origin.url("/held"));
        EXPECT_EQ(interception.host, host);
        ASSERT_TRUE(interception.body);
        EXPECT_EQ(interception.body->view(), "original");
        EXPECT_EQ(origin.requests().size(), 0u);
        interception.method = "PUT";
        interception.url = "/held-edited?x=1";
        interception.headers = {{"Host", host}, {"X-Edited", "yes"}, {"Content-Length", "8"}, {"Bad Name", "left out"}};
        interception.body = SharedBytes(std::string("edited body"));
        breakpoints.resumeInterception(interception.id, interception);
        EXPECT_EQ(client.wait(), 0);
        EXPECT_EQ(client.output(), "PUT /held-edited?x=1\nHost: " + host +
                                       "\nX-Edited: yes\nContent-Length: 11\nConnection: keep-alive\n\nedited body");
    }
    // Dropped: the connection closes without an answer, and nothing reaches
    // the origin; the exchange failed rather than stay in flight.
    {
        BackgroundCommand client(through(origin.url("/held-dropped")));
        breakpoints.dropInterception(paused().id);
        EXPECT_EQ(client.wait(), kEmptyReply);
        EXPECT_TRUE(failsAt(1));
    }
    // The client leaves: the exchange is no longer paused and never goes on.
    {
        BackgroundCommand client(through(origin.url("/held-left")), BackgroundCommand::Kind::interruptible);
        paused();
        client.interrupt();
        client.wait();
        EXPECT_TRUE(waitUntilNothingPaused());
    }
    // Not matched: straight on.
    EXPECT_EQ(runServingMain(through("-A agent " + origin.url("/free"))).output,
              "GET /free\nHost: " + host + "\nUser-Agent: agent\nAccept: */*\nProxy-Connection: Keep-Alive\n\n");
    EXPECT_EQ(origin.requests().size(), 2u);

    const auto transactions = settled(2);
    ASSERT_EQ(transactions.size(), 4u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(hasAppliedRule(*transactions[i], rule.id, AppliedRule::Kind::breakpoint, AppliedRule::Phase::request));
    }
    // The capture keeps the request as the client sent it.
    EXPECT_EQ(transactions[0]->method(), "POST");
    EXPECT_EQ(transactions[0]->requestBody()->view(), "original");
    EXPECT_TRUE(transactions[2]->appliedRules().empty());
    EXPECT_TRUE(transactions[3]->appliedRules().empty());
}

TEST_F(BreakpointLoopbackTest, APausedResponseGoesOnEditedIsDroppedOrEndsWithItsClient) {
    ScriptedOrigin origin([](ChannelHandlerContext& context, const ScriptedOrigin::Request&) {
        // Chunked by the encoder.
        context.write(HTTPServerResponsePart(HTTPResponseHead{HTTPVersion::http1_1(), 200, {{"X-Origin", "1"}}}));
        context.write(HTTPServerResponsePart(ByteBuffer(std::string_view("original "))));
        context.writeAndFlush(HTTPServerResponsePart(ByteBuffer(std::string_view("answer"))));
        context.writeAndFlush(HTTPServerResponsePart(HTTPEnd{}));
    });
    const auto rule = breakpointRule("*/answer*", false, true);
    breakpoints.setRules({rule});
    breakpoints.setArmed(true);
    startProxy();
    struct Case {
        std::string label;
        std::function<void(BreakpointInterception&)> edit;
        std::string answer;
        bool modified;
    };
    const std::vector<Case> cases = {
        {"an edit with a status of its own",
         [](BreakpointInterception& i) {
             i.statusCode = 299;
             i.statusMessage = "Custom Thing";
             i.headers = {{"X-Edited", "1"}, {"Transfer-Encoding", "chunked"}};
             i.body = SharedBytes(std::string("changed"));
         },
         "HTTP/1.1 299 Custom Thing\r\nX-Edited: 1\r\nContent-Length: 7\r\n\r\nchanged", true},
        {"a standard status keeps its phrase",
         [](BreakpointInterception& i) {
             i.statusCode = 404;
             i.statusMessage = "Whatever";
         },
         "HTTP/1.1 404 Not Found\r\nX-Origin: 1\r\nContent-Length: 15\r\n\r\noriginal answer", true},
        {"a status HTTP cannot carry", [](BreakpointInterception& i) { i.statusCode = 1200; },
         "HTTP/1.1 500 Internal Server Error\r\nX-Origin: 1\r\nContent-Length: 15\r\n\r\noriginal answer", true},
        // Unchanged, the chunked answer goes with its length.
        {"no edit", [](BreakpointInterception&) {},
         "HTTP/1.1 200 OK\r\nX-Origin: 1\r\nContent-Length: 15\r\n\r\noriginal answer", false},
    };
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const auto& [label, edit, answer, modified] = cases[index];
        SCOPED_TRACE(label);
        BackgroundCommand client(through("-i -d asked " + origin.url("/answer")));
        auto interception = paused();
        EXPECT_EQ(interception.phase, BreakpointPhase::response);
        EXPECT_EQ(interception.method, "POST");
        EXPECT_EQ(interception.url, origin.url("/answer"));
        EXPECT_EQ(interception.statusCode, 200u);
        EXPECT_EQ(interception.statusMessage, "OK");
        EXPECT_EQ(interception.body->view(), "original answer");
        ASSERT_TRUE(interception.requestBody);
        EXPECT_EQ(interception.requestBody->view(), "asked");
        ASSERT_TRUE(interception.requestHeaders);
        // Nothing of the answer has reached the client.
        EXPECT_EQ(client.output(), "");
        edit(interception);
        breakpoints.resumeInterception(interception.id, interception);
        EXPECT_EQ(client.wait(), 0);
        EXPECT_EQ(client.output(), answer);
        const auto transactions = settled(index + 1);
        const auto& t = *transactions.at(index);
        // The origin's answer was captured before the pause; the rule and the
        // edit follow once it goes on.
        const auto applied = [&] {
            return hasAppliedRule(t, rule.id, AppliedRule::Kind::breakpoint, AppliedRule::Phase::response) &&
                   (!modified || t.modifiedResponse());
        };
        mainExecutor().runUntil(applied, std::chrono::seconds(10));
        EXPECT_TRUE(hasAppliedRule(t, rule.id, AppliedRule::Kind::breakpoint, AppliedRule::Phase::response));
        drainMain();
        EXPECT_EQ(t.modifiedResponse().has_value(), modified);
        if (index == 0) {
            EXPECT_EQ(t.modifiedResponse()->statusCode, 299);
            EXPECT_EQ(t.modifiedResponse()->statusMessage, "Custom Thing");
            EXPECT_EQ(t.modifiedResponse()->body->view(), "changed");
        }
    }
    // Dropped: the connection closes and nothing of the answer goes out; for
    // its client the exchange failed.
    {
        BackgroundCommand client(through(origin.url("/answer-dropped")));
        breakpoints.dropInterception(paused().id);
        EXPECT_EQ(client.wait(), kEmptyReply);
        EXPECT_EQ(client.output(), "");
        EXPECT_TRUE(failsAt(cases.size()));
    }
    // The client leaves while its answer is held.
    {
        BackgroundCommand client(through(origin.url("/answer-left")), BackgroundCommand::Kind::interruptible);
        paused();
        client.interrupt();
        client.wait();
        EXPECT_TRUE(waitUntilNothingPaused());
    }
}

TEST_F(BreakpointLoopbackTest, AHeldEventStreamSendsItsEventsOnceItGoesOn) {
    ScriptedOrigin origin([](ChannelHandlerContext& context, const ScriptedOrigin::Request&) {
        context.write(HTTPServerResponsePart(
            HTTPResponseHead{HTTPVersion::http1_1(), 200, {{"Content-Type", "text/event-stream"}}}));
        context.writeAndFlush(HTTPServerResponsePart(ByteBuffer(std::string_view("data: one\n\n"))));
        context.eventLoop().scheduleTask(std::chrono::milliseconds(200), [context = context.shared_from_this()] {
            context->write(HTTPServerResponsePart(ByteBuffer(std::string_view("data: two\n\n"))));
            context->writeAndFlush(HTTPServerResponsePart(HTTPEnd{}));
        });
    });
    breakpoints.setRules({breakpointRule("*/stream", false, true)});
    breakpoints.setArmed(true);
    startProxy();
    BackgroundCommand client(through("-N -i " + origin.url("/stream")));
    auto interception = paused();
    // Held at its head: the events wait, and nothing is sent meanwhile.
    mainExecutor().runUntil([] { return false; }, std::chrono::milliseconds(400));
    EXPECT_EQ(client.output(), "");
    EXPECT_FALSE(interception.body);
    interception.headers.push_back({"X-Resumed", "1"});
    interception.body = SharedBytes(std::string("not sent"));
    breakpoints.resumeInterception(interception.id, interception);
    EXPECT_EQ(client.wait(), 0);
    EXPECT_EQ(client.output(),
              "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nX-Resumed: 1\r\nTransfer-Encoding: chunked\r\n\r\n"
              "data: one\n\ndata: two\n\n");
}
