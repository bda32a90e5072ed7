// Downloads through the real core, as a user makes them: curl through the
// listener an AI client started, from loopback origins (plain, and TLS for
// the intercepted route) that count and hash what they send. A client that
// stops reading holds the origin back on every route instead of the core
// holding the download; a response rule or a response breakpoint holds at
// most the rules' limit of a body (8 MiB here) and steps aside past it; what
// a rule made of a response is recorded cut to the capture limit (1 MiB
// here); and a response delimited by the origin's close reaches the client
// whole under a rule, also over TLS ended without close_notify.

#include <gtest/gtest.h>

#include <thread>
#include <tuple>

#include "ProxyTrafficSupport.hpp"

namespace vyre {
namespace {

using namespace test;

// An origin whose answer to GET .../<bytes> is that many bytes of text lines
// (each with "MARK-A"), with its Content-Length and "Connection: close";
// below a path with "/closing/", with neither: the body ends with the
// connection (over TLS, without close_notify). It counts what it has sent of
// the answer in hand.
class DownloadOrigin {
public:
    explicit DownloadOrigin(const testing::TestCertificateAuthority* authority = nullptr)
        : origin_([this](OriginConnection& connection) { serve(connection); }, authority) {}

    int port() const { return origin_.port(); }
    std::size_t sent() const { return sent_.load(); }
    // The answers it has begun.
    int answers() const { return answers_.load(); }
    // Waits until the answer numbered `answer` (from 1) has begun, then until
    // it sent nothing for a second (its client, or the proxy between, took no
    // more) or was sent whole. What an earlier answer sent counts for nothing.
    // False when it did not begin within a minute.
    [[nodiscard]] bool waitUntilStalled(int answer) const {
        const auto deadline = Clock::now() + 60s;
        while (answers() < answer && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
        if (answers() < answer) return false;
        std::size_t last = sent();
        int quiet = 0;
        for (int poll = 0; poll < 600 && quiet < 10; ++poll) {
            std::this_thread::sleep_for(100ms);
            const auto now = sent();
            quiet = now == last && now > 0 ? quiet + 1 : 0;
            last = now;
        }
        return true;
    }
    // "<bytes> <SHA-256>" of the body of an answer of `size` bytes.
    static std::string digestOf(std::size_t size) {
        BodyDigest digest;
        for (std::size_t at = 0; at < size; at += kMiB) digest.add(std::string_view(block()).substr(0, size - at));
        return digest.finish();
    }
    // The body of an answer of `size` bytes.
    static std::string body(std::size_t size) {
        std::string text;
        text.reserve(size);
        while (text.size() < size) text += block().substr(0, size - text.size());
        return text;
    }

private:
    static const std::string& block() {
        static const std::string text = textBody(kMiB);
        return text;
    }
    void serve(OriginConnection& connection) {
        const auto head = connection.head();
        if (head.empty()) return;
        const auto target = head[0].substr(head[0].find(' ') + 1);
        const auto path = target.substr(0, target.find(' '));
        const std::size_t size = std::stoul(path.substr(path.rfind('/') + 1));
        const bool closing = path.find("/closing/") != std::string::npos;
        sent_ = 0;
        answers_ += 1;
        std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n";
        if (!closing) response += "Content-Length: " + std::to_string(size) + "\r\nConnection: close\r\n";
        if (!connection.write(response + "\r\n")) return;
        for (std::size_t at = 0; at < size;) {
            // Pieces of 64 KiB, in the order of the text's 1 MiB blocks.
            const auto inBlock = at % kMiB;
            const auto piece = std::string_view(block()).substr(inBlock, std::min({std::size_t(64 * 1024), kMiB - inBlock, size - at}));
            if (!connection.write(piece)) return;
            at += piece.size();
            sent_ = at;
        }
        if (closing) connection.closeWithoutNotify();
    }

    std::atomic<std::size_t> sent_{0};
    std::atomic<int> answers_{0};
    ScriptedOrigin origin_;  // last: it ends first
};

class LargeDownloadEndToEnd : public ProxyTrafficTest {
protected:
    void SetUp() override {
        startCore();
        // One that matches nothing in the bodies, one that changes them.
        const std::tuple<std::string, std::string, std::string> rules[] = {{"Ruled", "NOT-IN-IT", "X"},
                                                                             {"Marked", "MARK-A", "MARK-B"}};
        for (const auto& [name, find, replace] : rules) {
            agent_->call("create_rule", JSONObject{{"kind", "rewrite"},
                                                   {"name", name},
                                                   {"match_pattern", "*/" + asciiLowercased(name) + "/*"},
                                                   {"actions", JSONArray{JSONObject{{"type", "modify_body"},
                                                                                    {"phase", "response"},
                                                                                    {"find", find},
                                                                                    {"replace", replace}}}}});
        }
        agent_->call("create_rule", JSONObject{{"kind", "breakpoint"},
                                               {"name", "Paused"},
                                               {"match_pattern", "*/paused/*"},
                                               {"pause_request", false},
                                               {"pause_response", true}});
        agent_->call("set_breakpoints_armed", JSONObject{{"armed", true}});
    }

    // The plain origin's URL below `host` ("127.0.0.1" is not inspected,
    // "localhost" is), or the TLS origin's (intercepted).
    std::string plainURL(const std::string& host, const std::string& path) const {
        return "http://" + host + ":" + std::to_string(plain_.port()) + path;
    }
    std::string interceptedURL(const std::string& path) const {
        return "https://localhost:" + std::to_string(secure_.port()) + path;
    }
    const DownloadOrigin& originOf(const std::string& url) const {
        return url.starts_with("https:") ? secure_ : plain_;
    }
    // Downloads `url` through the core; "<bytes> <SHA-256>" of what came.
    std::string download(const std::string& url) {
        PipedCurl reader(throughCore(url));
        BodyDigest received;
        EXPECT_EQ(reader.drain(received), 0) << url;
        core_->readErrors(20ms);
        return received.finish();
    }
    // The one paused exchange, once it is there; its id.
    std::string pausedID() {
        const JSONValue paused = agent_->call("list_paused", JSONObject{{"timeout_seconds", 30}});
        const JSONValue* items = paused["paused"];
        if (!items || !items->arrayValue() || items->arrayValue()->size() != 1) {
            ADD_FAILURE() << paused.jsonString();
            return {};
        }
        return stringMember((*items->arrayValue())[0], "id");
    }

    DownloadOrigin plain_;
    DownloadOrigin secure_{&originAuthority_};
};

TEST_F(LargeDownloadEndToEnd, AClientThatStopsReadingHoldsTheOriginOnEveryRouteAndLeavesNoMemoryBehind) {
    constexpr std::size_t kDownload = 160 * kMiB;
    struct Case {
        std::string label;
        std::string url;
        bool captured;  // a route that is not inspected captures nothing
    };
    const std::vector<Case> cases = {
        {"not inspected", plainURL("127.0.0.1", "/open/" + std::to_string(kDownload)), false},
        {"inspected", plainURL("localhost", "/open/" + std::to_string(kDownload)), true},
        {"intercepted", interceptedURL("/open/" + std::to_string(kDownload)), true},
    };
    const auto warmURL = [](const Case& c) { return c.url.substr(0, c.url.rfind('/') + 1) + "1000"; };
    // Before a reading, the core has finished what it captures of the
    // downloads made: each is captured whole.
    const auto finished = [&](const std::function<std::string(const Case&)>& urlOf) {
        for (const auto& c : cases) {
            if (!c.captured) continue;
            EXPECT_FALSE(capturedTransaction(*agent_, urlOf(c)).isNull()) << urlOf(c) << " was not captured";
        }
    };
    // Each route has carried a download (the host's leaf is made, every
    // loop has read) before the first reading.
    for (const auto& c : cases) EXPECT_EQ(download(warmURL(c)), countAndHash(DownloadOrigin::body(1000))) << c.label;
    finished(warmURL);
    const auto before = residentBytes(core_->pid());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto& origin = originOf(c.url);
        const int answer = origin.answers() + 1;
        PipedCurl reader(throughCore(c.url));
        ASSERT_TRUE(origin.waitUntilStalled(answer)) << "the download never reached the origin";
        // What the sockets between hold, and a few reads in the core; not the download.
        EXPECT_LT(origin.sent(), kDownload / 2) << "the core read on while its client did not";
        const auto held = residentBytes(core_->pid()) - before;
        EXPECT_LT(held, std::int64_t(48 * kMiB)) << held / std::int64_t(kMiB) << " MiB held for a client that waits";
        BodyDigest received;
        EXPECT_EQ(reader.drain(received), 0);
        EXPECT_EQ(received.finish(), DownloadOrigin::digestOf(kDownload));
    }
    finished([](const Case& c) { return c.url; });
    const auto after = residentBytes(core_->pid()) - before;
    EXPECT_LT(after, std::int64_t(24 * kMiB)) << after / std::int64_t(kMiB) << " MiB kept after the downloads";
}

TEST_F(LargeDownloadEndToEnd, AResponseRuleAndAResponseBreakpointStepAsideForADownloadPastTheLimit) {
    constexpr std::size_t kDownload = 48 * kMiB;
    const std::string size = std::to_string(kDownload);
    struct Case {
        std::string label;
        std::string url;
        std::string rules;  // as the notice names them
    };
    const std::vector<Case> cases = {
        {"rewrite, plain", plainURL("localhost", "/ruled/" + size), "rewrite rule \"Ruled\""},
        {"rewrite, intercepted", interceptedURL("/ruled/" + size), "rewrite rule \"Ruled\""},
        {"breakpoint, plain", plainURL("localhost", "/paused/" + size), "breakpoint \"Paused\""},
        {"breakpoint, intercepted", interceptedURL("/paused/" + size), "breakpoint \"Paused\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        resetPeakMemory(core_->pid());
        const auto before = residentBytes(core_->pid());
        // Whole and unchanged, and never paused (nothing resolves it here).
        EXPECT_EQ(download(c.url), DownloadOrigin::digestOf(kDownload));
        const auto peak = processMemory(core_->pid(), "VmHWM") - before;
        EXPECT_LT(peak, std::int64_t(40 * kMiB)) << peak / std::int64_t(kMiB) << " MiB at the peak";

        const JSONValue captured = capturedTransaction(*agent_, c.url);
        ASSERT_TRUE(captured["proxy_notices"]) << captured.jsonString();
        EXPECT_EQ(*captured["proxy_notices"],
                  JSONValue(JSONArray{"The response body (" + size + " bytes) is larger than the 8 MiB rules hold, so " +
                                      c.rules + " did not apply; the response went on unchanged."}));
        EXPECT_EQ(captured["applied_rules"]->jsonString(), "[]");
        EXPECT_TRUE(captured["modified_response"]->isNull()) << captured.jsonString();
        std::string logged = c.rules;
        logged[0] = char(std::toupper(logged[0]));
        const auto matchURL = c.url.substr(c.url.find("://") + 3);
        EXPECT_NE(core_->errorText().find(logged + " stepped aside for the response to GET " + matchURL + ": its body of " +
                                          size + " bytes is larger than the 8 MiB rules hold"),
                  std::string::npos)
            << core_->errorText();
    }
}

TEST_F(LargeDownloadEndToEnd, UpToTheLimitTheRulesActAndWhatTheyMadeIsRecordedCutToTheCaptureLimit) {
    constexpr std::size_t kDownload = 4 * kMiB;
    const std::string size = std::to_string(kDownload);
    const std::string original = DownloadOrigin::body(kDownload);
    for (const auto& url : {plainURL("localhost", "/marked/" + size), interceptedURL("/marked/" + size)}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(download(url), countAndHash(markedB(original)));
        const JSONValue captured = capturedTransaction(*agent_, url);
        EXPECT_EQ(captured["applied_rules"]->jsonString(), R"(["rewrite: Marked"])") << captured.jsonString();
        EXPECT_FALSE(captured["proxy_notices"]);
        const JSONValue* modified = captured["modified_response"];
        ASSERT_TRUE(modified && !modified->isNull()) << captured.jsonString();
        EXPECT_EQ((*(*modified)["body"])["wire_bytes"]->jsonString(), std::to_string(captureLimit_));
    }
    // A paused download under the limit goes on whole once resumed.
    for (const auto& url : {plainURL("localhost", "/paused/" + size), interceptedURL("/paused/" + size)}) {
        SCOPED_TRACE(url);
        PipedCurl reader(throughCore(url));
        const auto id = pausedID();
        agent_->call("resolve_breakpoint", JSONObject{{"id", id}, {"action", "resume"}});
        BodyDigest received;
        EXPECT_EQ(reader.drain(received), 0);
        EXPECT_EQ(received.finish(), countAndHash(original));
    }
}

TEST_F(LargeDownloadEndToEnd, AResponseEndedByTheOriginsCloseReachesTheClientWholeUnderARule) {
    constexpr std::size_t kDownload = 3 * kMiB;
    const std::string size = std::to_string(kDownload);
    const std::string original = DownloadOrigin::body(kDownload);
    struct Case {
        std::string label;
        std::string url;
        bool paused;
    };
    const std::vector<Case> cases = {
        {"rewrite, plain", plainURL("localhost", "/marked/closing/" + size), false},
        {"rewrite, TLS without close_notify", interceptedURL("/marked/closing/" + size), false},
        {"breakpoint, plain", plainURL("localhost", "/paused/closing/" + size), true},
        {"breakpoint, TLS without close_notify", interceptedURL("/paused/closing/" + size), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        PipedCurl reader(throughCore(c.url));
        if (c.paused) agent_->call("resolve_breakpoint", JSONObject{{"id", pausedID()}, {"action", "resume"}});
        BodyDigest received;
        EXPECT_EQ(reader.drain(received), 0);
        EXPECT_EQ(received.finish(), countAndHash(c.paused ? original : markedB(original)));
    }
}

}  // namespace
}  // namespace vyre
