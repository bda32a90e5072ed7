// Uploads larger than the rules' body limit through the real core, as a user
// makes them: curl through the listener an AI client started, to a loopback
// origin that counts and hashes each body it receives. The limit is 4 MiB here
// (VYRE_RULE_BODY_LIMIT_MIB; 24 MiB for uploads of 100 MB), the capture keeps
// 1 MiB of a body, and the bodies are three times the limit: to a host that is not inspected, to an
// inspected host no rule touches, and to one whose rewrite rule changes the
// request body. Every body arrives whole and unchanged, the rule still acts on
// a body up to the limit, the transaction says why it did not above it, and the
// core's resident memory comes back to about where it was.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "Platform/Foundation/Processors.hpp"
#include "ProxyTrafficSupport.hpp"

namespace vyre {
namespace {

using namespace test;

constexpr std::size_t kCaptureLimit = 1 * kMiB;

// A plain HTTP origin on 127.0.0.1 that reads each request's body (by its
// Content-Length or chunked) and answers "<bytes> <SHA-256>" of it.
class CountingOrigin {
public:
    int port() const { return origin_.port(); }

private:
    static void answer(OriginConnection& connection) {
        const auto head = connection.head();
        if (head.empty()) return;
        BodyDigest digest;
        if (!connection.body(head, &digest)) return;
        const std::string text = digest.finish();
        connection.write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(text.size()) +
                         "\r\nConnection: close\r\n\r\n" + text);
    }

    ScriptedOrigin origin_{answer};
};

class LargeUploadEndToEnd : public CoreProcessTest {
protected:
    void SetUp() override {
        allowFullTools();
        // Nothing inspected until the agent says so.
        storeLoopbackListener({}, std::int64_t(kCaptureLimit));
        auto entries = environment();
        entries.push_back("VYRE_RULE_BODY_LIMIT_MIB=" + std::to_string(limit_ / kMiB));
        core_ = std::make_unique<CoreProcess>(entries);
        ASSERT_TRUE(core_->waitForError("Core started on " + socketPath_ + "\n")) << core_->errorText();
        agent_ = std::make_unique<Agent>(socketPath_);
        agent_->call("inspect_host", JSONObject{{"host", "127.0.0.1"}});
        agent_->call("create_rule",
                     JSONObject{{"kind", "rewrite"},
                                {"name", "Mark"},
                                {"match_pattern", "*/ruled/*"},
                                {"actions", JSONArray{JSONObject{{"type", "modify_body"},
                                                                 {"find", "MARK-A"},
                                                                 {"replace", "MARK-B"}}}}});
        proxy_ = agent_->startProxy();
    }
    void TearDown() override {
        agent_.reset();
        if (core_) {
            core_->terminate();
            EXPECT_EQ(core_->waitForExit(), 0);
        }
    }

    std::string writeBody(const std::string& name, const std::string& body) const {
        const auto path = (folder_.path() / name).string();
        std::ofstream(path, std::ios::binary) << body;
        return path;
    }
    // curl's upload of the file at `path`; what the origin answered.
    std::string upload(const std::string& url, const std::string& path, bool chunked) {
        // No "Expect: 100-continue": this origin sends no interim answer, so
        // curl would wait a second before every body.
        std::vector<std::string> arguments = {"--max-time", "120", "-x", proxy_, "-H", "Expect:", "--data-binary",
                                              "@" + path};
        if (chunked) arguments.insert(arguments.end(), {"-H", "Transfer-Encoding: chunked"});
        arguments.push_back(url);
        const auto run = curl(arguments);
        EXPECT_EQ(run.status, 0) << url;
        core_->readErrors(20ms);
        return run.output;
    }
    // The capture of `url` once it completed.
    JSONValue transaction(const std::string& url) { return capturedTransaction(*agent_, url); }
    // Once the core has captured each of `urls` whole: what it did for them is done.
    void waitForCaptures(const std::vector<std::string>& urls) {
        for (const auto& url : urls) EXPECT_FALSE(transaction(url).isNull()) << url << " was not captured";
    }
    // The resident memory after eight rounds of uploads, less before: `body`
    // to each route (with `everyRoute`; else to one, in turn), and a body up
    // to the limit that the rule rewrites (each a little smaller than the one
    // before: the allocator keeps a block of a size it freed before). Every
    // one arrived whole, and unchanged but by the rule; `captured_` counts
    // those the core captured.
    std::int64_t growthAfterEightRounds(const std::string& body, bool everyRoute) {
        const auto path = writeBody("upload.txt", body);
        const std::string expected = countAndHash(body);
        const std::string port = std::to_string(origin_.port());
        // Every loop has served a connection, captured, before the first reading.
        const auto warmPath = writeBody("warm.txt", "w");
        std::vector<std::string> warmups;
        for (int warm = 0; warm < 32; ++warm) {
            warmups.push_back("http://127.0.0.1:" + port + "/warm/" + std::to_string(warm));
            upload(warmups.back(), warmPath, false);
        }
        waitForCaptures(warmups);
        const auto before = residentBytes(core_->pid());
        std::vector<std::string> captured;
        for (int round = 0; round < 8; ++round) {
            const bool chunked = round % 2 == 1;
            const std::string n = std::to_string(round);
            if (everyRoute || round % 3 == 0) {
                EXPECT_EQ(upload("http://localhost:" + port + "/plain/" + n, path, chunked), expected) << "not inspected";
            }
            if (everyRoute || round % 3 == 1) {
                captured.push_back("http://127.0.0.1:" + port + "/open/" + n);
                EXPECT_EQ(upload(captured.back(), path, chunked), expected) << "no rule";
            }
            if (everyRoute || round % 3 == 2) {
                captured.push_back("http://127.0.0.1:" + port + "/ruled/" + n);
                EXPECT_EQ(upload(captured.back(), path, chunked), expected) << "ruled";
            }
            const std::string small = textBody(limit_ - std::size_t(round) * 256 * 1024);
            captured.push_back("http://127.0.0.1:" + port + "/ruled/small-" + n);
            EXPECT_EQ(upload(captured.back(), writeBody("small.txt", small), chunked), countAndHash(markedB(small)))
                << "below the limit";
        }
        captured_ += captured.size();
        // The captures reach the main thread a moment after their answers.
        waitForCaptures(captured);
        return residentBytes(core_->pid()) - before;
    }

    std::size_t limit_ = 8 * kMiB;
    std::size_t captured_ = 0;
    CountingOrigin origin_;
    std::unique_ptr<CoreProcess> core_;
    std::unique_ptr<Agent> agent_;
    std::string proxy_;
};

// What the core may keep after the uploads (measured here: about 3 MiB per
// loop the first time it streams a large body, then the captures): per event
// loop, the read storages it reuses (up to 3 MiB) and what its allocator keeps
// of a few reads and writes; per captured upload, its 1 MiB capture and its
// record; and 16 MiB of the program's own first uses. Keeping a body (or the
// text a rule made of one) of each loop after the request, as the core did,
// is past it.
std::int64_t allowedGrowth(std::size_t uploadsCaptured) {
    const auto loops = std::int64_t(activeProcessorCount());
    return 16 * std::int64_t(kMiB) + loops * 5 * std::int64_t(kMiB) +
           std::int64_t(uploadsCaptured) * std::int64_t(kCaptureLimit + kCaptureLimit / 2);
}

TEST_F(LargeUploadEndToEnd, BodiesPastTheLimitArriveWholeOnEveryRouteAndLeaveNoMemoryBehind) {
    const auto growth = growthAfterEightRounds(textBody(3 * limit_), true);
    EXPECT_LT(growth, allowedGrowth(captured_)) << growth / std::int64_t(kMiB) << " MiB more after the uploads";

    // The rule stepped aside for the large body, whatever its framing, and
    // the capture says so; it kept its own 1 MiB of the body.
    const std::string port = std::to_string(origin_.port());
    for (const std::string round : {"0", "1"}) {
        SCOPED_TRACE(round == "1" ? "chunked" : "with its length");
        const JSONValue ruled = transaction("http://127.0.0.1:" + port + "/ruled/" + round);
        ASSERT_TRUE(ruled["proxy_notices"]) << ruled.jsonString();
        EXPECT_EQ(ruled["proxy_notices"]->jsonString(),
                  R"(["The request body (25165824 bytes) is larger than the 8 MiB rules hold, so rewrite rule )"
                  R"(\"Mark\" did not apply; the request went on unchanged."])");
        EXPECT_EQ(ruled["applied_rules"]->jsonString(), "[]");
        EXPECT_EQ(*(*(*ruled["request"])["body"])["wire_bytes"], JSONValue(std::int64_t(kCaptureLimit)));
        EXPECT_TRUE(core_->waitForError("Rewrite rule \"Mark\" stepped aside for POST 127.0.0.1:" + port + "/ruled/" +
                                        round + ": its body of 25165824 bytes is larger than the 8 MiB rules hold"))
            << core_->errorText();

        // Up to the limit the rule acts as ever.
        const JSONValue small = transaction("http://127.0.0.1:" + port + "/ruled/small-" + round);
        EXPECT_FALSE(small["proxy_notices"]) << small.jsonString();
        EXPECT_EQ(small["applied_rules"]->jsonString(), R"(["rewrite: Mark"])") << small.jsonString();
    }
    EXPECT_FALSE(transaction("http://127.0.0.1:" + port + "/open/0")["proxy_notices"]);
}

class HundredMegabyteUploadEndToEnd : public LargeUploadEndToEnd {
protected:
    HundredMegabyteUploadEndToEnd() { limit_ = 24 * kMiB; }
};

// Eight uploads of 100 MB, to the three routes in turn.
TEST_F(HundredMegabyteUploadEndToEnd, UploadsLeaveNoMemoryBehind) {
    const auto growth = growthAfterEightRounds(textBody(100'000'000), false);
    EXPECT_LT(growth, allowedGrowth(captured_)) << growth / std::int64_t(kMiB) << " MiB more after the uploads";
}

}  // namespace
}  // namespace vyre
