// The live capture's memory budget through the real core, while a recording
// runs. With VYRE_CAPTURE_MEMORY_MIB=8, curl downloads 24 bodies of 1 MiB
// through the listener an AI client started: the oldest bodies are released
// first (their transactions, heads and sizes stay), get_transaction and the
// HAR export say so, the newest are kept, and the recording stored every
// body. With VYRE_CAPTURE_MEMORY_MIB=2, curl sends tens of thousands of small
// exchanges: the oldest go whole, a recording made meanwhile holds them all,
// the core's memory levels off, and get_status and list_transactions say what
// was released.

#include <gtest/gtest.h>

#include <thread>

#include "ProxyTrafficSupport.hpp"

#include "CoreProcessSupport.hpp"

namespace vyre {
namespace {

using namespace test;

constexpr int kDownloads = 24;

const std::string kReleasedNote =
    "Vyre released this body to keep the live capture within its memory budget (VYRE_CAPTURE_MEMORY_MIB); its size "
    "and headers are kept.";

// A plain HTTP origin on 127.0.0.1 that answers every request with 1 MiB of
// text: the letter of its path's last character, repeated.
class MebibyteOrigin {
public:
    int port() const { return server_.port(); }
    static std::string body(const std::string& path) { return std::string(kMiB, char('a' + path.back() % 26)); }

private:
    static void answer(int client) {
        std::string request;
        while (request.find("\r\n\r\n") == std::string::npos) {
            auto more = readSome(client, 2000ms);
            if (more.empty()) return;
            request += more;
        }
        const auto start = request.find(' ') + 1;
        const std::string target = request.substr(start, request.find(' ', start) - start);
        const std::string text = body(target);
        const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                     std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
        for (std::string_view left = response; !left.empty();) {
            const auto sent = ::send(client, left.data(), left.size(), MSG_NOSIGNAL);
            if (sent <= 0) return;
            left.remove_prefix(std::size_t(sent));
        }
    }

    LoopbackServer server_{answer};
};

class CaptureBudgetEndToEnd : public CoreProcessTest {};

TEST_F(CaptureBudgetEndToEnd, PastItsMemoryBudgetTheCaptureReleasesItsOldestBodiesAndARecordingStillStoresThemAll) {
    allowFullTools();
    storeLoopbackListener({"127.0.0.1"});
    auto entries = environment();
    entries.push_back("VYRE_CAPTURE_MEMORY_MIB=8");
    CoreProcess core(entries);
    ASSERT_TRUE(core.waitForError("Core started on " + socketPath_ + "\n")) << core.errorText();
    Agent agent(socketPath_);
    const std::string proxy = agent.startProxy();
    const JSONValue recording = agent.call("start_recording", JSONObject{{"name", "Budget"}});
    ASSERT_TRUE(recording["recording"]) << recording.jsonString();

    MebibyteOrigin origin;
    const std::string base = "http://127.0.0.1:" + std::to_string(origin.port()) + "/item/";
    for (int n = 0; n < kDownloads; ++n) {
        const std::string path = "/item/" + std::to_string(n);
        const auto run = curl({"-x", proxy, base + std::to_string(n)});
        ASSERT_EQ(run.status, 0) << path;
        ASSERT_TRUE(run.output == MebibyteOrigin::body(path)) << path;
    }

    // Each exchange's id, once all are in.
    std::vector<std::string> ids(kDownloads);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const JSONValue listed = agent.call("list_transactions", JSONObject{{"limit", 200}});
        int found = 0;
        for (const auto& row : *listed["transactions"]->arrayValue()) {
            const std::string url = stringMember(row, "url");
            if (!url.starts_with(base) || stringMember(row, "state") != "completed") continue;
            ids[std::stoi(url.substr(base.size()))] = stringMember(row, "id");
            ++found;
        }
        if (found == kDownloads) break;
        std::this_thread::sleep_for(50ms);
    }
    for (const auto& id : ids) ASSERT_FALSE(id.empty());

    // The oldest went (8 MiB holds the last seven: the heads count too), their sizes and heads kept.
    const JSONValue oldest = agent.call("get_transaction", JSONObject{{"id", ids[0]}});
    const JSONValue& oldestBody = *(*oldest["response"])["body"];
    EXPECT_EQ(oldestBody, JSONValue(JSONObject{{"kind", "released"},
                                               {"wire_bytes", std::int64_t(kMiB)},
                                               {"note", kReleasedNote}}))
        << oldest.jsonString();
    EXPECT_EQ(*(*oldest["response"])["status"], JSONValue(std::int64_t(200)));
    ASSERT_TRUE(oldest["proxy_notices"]) << oldest.jsonString();
    EXPECT_EQ(*oldest["proxy_notices"],
              JSONValue(JSONArray{"Vyre released the response body to keep the live capture within its memory budget "
                                  "(VYRE_CAPTURE_MEMORY_MIB); sizes and headers are kept."}));
    const JSONValue newest = agent.call("get_transaction", JSONObject{{"id", ids[kDownloads - 1]}});
    EXPECT_EQ(stringMember(*(*newest["response"])["body"], "kind"), "text") << newest.jsonString();
    EXPECT_FALSE(newest["proxy_notices"]);
    const JSONValue seventh = agent.call("get_transaction", JSONObject{{"id", ids[kDownloads - 7]}});
    EXPECT_EQ(stringMember(*(*seventh["response"])["body"], "kind"), "text");
    const JSONValue eighth = agent.call("get_transaction", JSONObject{{"id", ids[kDownloads - 8]}});
    EXPECT_EQ(stringMember(*(*eighth["response"])["body"], "kind"), "released");
    // No exchange went whole.
    const JSONValue status = agent.call("get_status");
    EXPECT_EQ(*(*(*status["capture"])["memory"])["released_exchanges"], JSONValue(std::int64_t(0))) << status.jsonString();

    // The HAR export says the same.
    const ToolResult har = agent.result("export_session_har");
    ASSERT_FALSE(har.isError);
    ASSERT_EQ(har.texts.size(), 2u);
    const JSONValue document = JSONValue::parse(har.texts[1]);
    bool sawReleased = false, sawKept = false;
    for (const auto& entry : *(*document["log"])["entries"]->arrayValue()) {
        const auto& request = *entry["request"];
        const auto& response = *entry["response"];
        if (stringMember(request, "url") == base + "0") {
            sawReleased = true;
            EXPECT_EQ(*response["content"], JSONValue(JSONObject{{"size", std::int64_t(kMiB)},
                                                                 {"mimeType", "text/plain"},
                                                                 {"comment", kReleasedNote}}));
            EXPECT_EQ(*response["bodySize"], JSONValue(std::int64_t(kMiB)));
        }
        if (stringMember(request, "url") == base + std::to_string(kDownloads - 1)) {
            sawKept = true;
            EXPECT_TRUE((*response["content"])["text"]);
        }
    }
    EXPECT_TRUE(sawReleased && sawKept);

    // The recording has every body.
    const JSONValue stopped = agent.call("stop_recording");
    const std::string session = stringMember(*stopped["session"], "id");
    ASSERT_FALSE(session.empty()) << stopped.jsonString();
    for (const int n : {0, kDownloads - 1}) {
        SCOPED_TRACE(n);
        const JSONValue stored =
            agent.call("get_transaction", JSONObject{{"id", ids[n]}, {"session_id", session}, {"max_body_bytes", 16}});
        const JSONValue& body = *(*stored["response"])["body"];
        EXPECT_EQ(stringMember(body, "kind"), "text") << stored.jsonString();
        EXPECT_EQ(*body["bytes"], JSONValue(std::int64_t(kMiB)));
    }
    core.terminate();
    EXPECT_EQ(core.waitForExit(), 0);
}

// A plain HTTP origin on 127.0.0.1 that answers every request of a kept-alive
// connection with 100 bytes.
class SmallAnswerOrigin {
public:
    int port() const { return server_.port(); }

private:
    static void answer(int client) {
        static const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n\r\n" +
                                            std::string(100, 's');
        std::string pending;
        while (true) {
            const auto end = pending.find("\r\n\r\n");
            if (end == std::string::npos) {
                auto more = readSome(client, 2000ms);
                if (more.empty()) return;
                pending += more;
                continue;
            }
            pending.erase(0, end + 4);
            for (std::string_view left = response; !left.empty();) {
                const auto sent = ::send(client, left.data(), left.size(), MSG_NOSIGNAL);
                if (sent <= 0) return;
                left.remove_prefix(std::size_t(sent));
            }
        }
    }

    LoopbackServer server_{answer};
};

TEST_F(CaptureBudgetEndToEnd, SmallExchangesPastTheBudgetGoWholeOldestFirstTheCoreLevelsOffAndARecordingKeepsThemAll) {
    constexpr int kRecorded = 10000;
    constexpr int kRounds = 3;
    constexpr int kPerRound = 10000;
    allowFullTools();
    storeLoopbackListener({"127.0.0.1"});
    auto entries = environment();
    entries.push_back("VYRE_CAPTURE_MEMORY_MIB=2");
    CoreProcess core(entries);
    ASSERT_TRUE(core.waitForError("Core started on " + socketPath_ + "\n")) << core.errorText();
    Agent agent(socketPath_);
    const std::string proxy = agent.startProxy();
    SmallAnswerOrigin origin;
    const std::string base = "http://127.0.0.1:" + std::to_string(origin.port()) + "/item/";
    const auto url = [&](int n) { return base + std::to_string(n); };
    const auto memory = [&] { return *(*agent.call("get_status")["capture"])["memory"]; };
    // Whether the capture took in `count` exchanges within ten seconds.
    const auto tookIn = [&](std::int64_t count) {
        for (int attempt = 0; attempt < 200; ++attempt) {
            const JSONValue capture = *agent.call("get_status")["capture"];
            if (*capture["transactions"]->intValue() + *(*capture["memory"])["released_exchanges"]->intValue() >= count) {
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    };

    // A recording of the first exchanges, most of which the capture releases.
    const JSONValue recording = agent.call("start_recording", JSONObject{{"name", "Small"}});
    ASSERT_TRUE(recording["recording"]) << recording.jsonString();
    const auto recorded = curl({"-x", proxy, base + "[1-" + std::to_string(kRecorded) + "]"});
    ASSERT_EQ(recorded.status, 0);
    ASSERT_EQ(recorded.output.size(), std::size_t(100) * kRecorded);
    ASSERT_FALSE(capturedTransaction(agent, url(kRecorded)).isNull());
    const JSONValue stopped = agent.call("stop_recording");
    const JSONValue& session = *stopped["session"];
    EXPECT_EQ(*session["transactions"], JSONValue(std::int64_t(kRecorded))) << stopped.jsonString();
    const JSONValue oldest = agent.call(
        "list_transactions", JSONObject{{"session_id", stringMember(session, "id")}, {"filter", "path:/item/1"}});
    ASSERT_TRUE(oldest["transactions"]) << oldest.jsonString();
    EXPECT_EQ(oldest["transactions"]->arrayValue()->size(), 1u) << oldest.jsonString();

    // Then rounds of small exchanges: what the capture counts stays within
    // its budget, and the core's memory levels off. One curl, one kept-alive
    // connection, a URL per exchange; reading its answers a round at a time
    // paces it.
    std::vector<std::int64_t> resident;
    PipedCurl load({"-x", proxy, base + "[" + std::to_string(kRecorded + 1) + "-" +
                                     std::to_string(kRecorded + kRounds * kPerRound) + "]"});
    for (int round = 1; round <= kRounds; ++round) {
        ASSERT_EQ(load.read(std::size_t(100) * kPerRound), std::size_t(100) * kPerRound) << round;
        // Once the core took in the round (kept and released together).
        ASSERT_TRUE(tookIn(kRecorded + round * kPerRound)) << round;
        const JSONValue now = memory();
        EXPECT_LE(*now["used_bytes"]->intValue(), *now["budget_bytes"]->intValue()) << now.jsonString();
        resident.push_back(residentBytes(core.pid()));
    }
    BodyDigest rest;
    EXPECT_EQ(load.drain(rest), 0);
    // Past the first round the core grows by far less than the 20,000
    // exchanges it took in would cost kept (about 2.4 KB each, 46 MiB).
    EXPECT_LT(resident.back() - resident.front(), std::int64_t(16) << 20)
        << "resident bytes after each round: " << resident[0] << ", " << resident[1] << ", " << resident[2];

    const JSONValue status = agent.call("get_status");
    const JSONValue& capture = *status["capture"];
    const JSONValue& held = *capture["memory"];
    EXPECT_EQ(*held["budget_bytes"], JSONValue(std::int64_t(2) << 20));
    const std::int64_t kept = *capture["transactions"]->intValue();
    const std::int64_t released = *held["released_exchanges"]->intValue();
    EXPECT_EQ(kept + released, kRecorded + kRounds * kPerRound) << status.jsonString();
    EXPECT_LT(kept, kPerRound) << status.jsonString();
    ASSERT_TRUE(held["released_since"] && held["released_since"]->stringValue()) << status.jsonString();
    ASSERT_TRUE(capture["memory_notice"]) << status.jsonString();
    EXPECT_NE(stringMember(capture, "memory_notice").find(std::to_string(released) + " oldest exchanges since"),
              std::string::npos);

    // The list says so, the newest are there, and one that went answers as gone.
    const JSONValue listed = agent.call("list_transactions", JSONObject{{"limit", 1}});
    EXPECT_EQ(*listed["notice"], *capture["memory_notice"]);
    const auto& rows = *listed["transactions"]->arrayValue();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(stringMember(rows[0], "url"), url(kRecorded + kRounds * kPerRound));
    const JSONValue first = agent.call("list_transactions", JSONObject{{"filter", "path:/item/1"}});
    EXPECT_TRUE(first["transactions"]->arrayValue()->empty()) << first.jsonString();
    core.terminate();
    EXPECT_EQ(core.waitForExit(), 0);
}

}  // namespace
}  // namespace vyre
