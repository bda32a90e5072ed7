// The live capture's memory budget through the real core: with
// VYRE_CAPTURE_MEMORY_MIB=8, curl downloads 24 bodies of 1 MiB through the
// listener an AI client started while a recording runs. The oldest bodies are
// released first (their transactions, heads and sizes stay), get_transaction
// and the HAR export say so, the newest are kept, and the recording stored
// every body.

#include <gtest/gtest.h>

#include <thread>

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

    // The oldest went (8 MiB holds the last eight), their sizes and heads kept.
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
    const JSONValue eighth = agent.call("get_transaction", JSONObject{{"id", ids[kDownloads - 8]}});
    EXPECT_EQ(stringMember(*(*eighth["response"])["body"], "kind"), "text");
    const JSONValue ninth = agent.call("get_transaction", JSONObject{{"id", ids[kDownloads - 9]}});
    EXPECT_EQ(stringMember(*(*ninth["response"])["body"], "kind"), "released");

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

}  // namespace
}  // namespace vyre
