// An AI client on vyre-mcp, against the real core on a private D-Bus session
// bus whose notification server allows every send once: replays of a capture
// from a loopback origin and sends of a saved request, as they are and edited
// to go to another origin, and exchanges held by a breakpoint the client made,
// listed, forwarded edited and dropped.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "CoreProcessSupport.hpp"
#include "DBusTestSupport.hpp"
#include "VyreDatabase/Stores/RequestVariableStore.hpp"
#include "VyreFoundation/Spaces/Space.hpp"

namespace vyre {
namespace {

using namespace test;

std::string text(const JSONValue& value, std::string_view key) {
    const JSONValue* member = value[key];
    return member && member->stringValue() ? *member->stringValue() : "";
}

class AgentSendEndToEnd : public CoreProcessTest {
protected:
    void SetUp() override {
        bus_ = testing::PrivateSessionBus::start();
        if (!bus_) GTEST_SKIP() << "dbus-daemon is not installed (scripts/setup installs dbus)";
        ASSERT_TRUE(bus_->isRunning());
        server_ = std::make_unique<testing::NotificationServerStandIn>(
            bus_->address(), testing::NotificationServerStandIn::Behaviour{.answerWithAction = "vyre.allow-once"});

        writePreferences(R"({"mcp.enabled": true, "mcp.allowControl": true, "mcp.fullTools": true})");
        storeLoopbackListener();

        auto entries = environment();
        std::erase_if(entries, [](const std::string& entry) { return entry.starts_with("DBUS_SESSION_BUS_ADDRESS="); });
        entries.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_->address());
        core_ = std::make_unique<CoreProcess>(entries);
        ASSERT_TRUE(core_->waitForError("Core started on " + socketPath_ + "\n")) << core_->errorText();

        bridge_ = std::make_unique<Bridge>(entries);
        const JSONValue initialized = bridge_->initialize("E2E Agent");
        ASSERT_TRUE(initialized["result"]) << initialized.jsonString();
        // The full tool set once the core's welcome reaches the bridge.
        for (int attempt = 0; attempt < 200 && bridge_->toolCount() != 39; ++attempt) std::this_thread::sleep_for(50ms);

        const auto started = bridge_->call("start_proxy");
        ASSERT_FALSE(started.isError) << started.text;
        proxy_ = text(started.json(), "endpoint");
        ASSERT_TRUE(proxy_.starts_with("127.0.0.1:")) << proxy_;
    }
    void TearDown() override {
        bridge_.reset();
        if (core_) {
            core_->terminate();
            EXPECT_EQ(core_->waitForExit(), 0);
        }
    }

    std::string originURL(const Origin& origin, const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(origin.port()) + path;
    }
    // The newest capture of `url` once the core has it.
    JSONValue captured(const std::string& url) {
        for (int attempt = 0; attempt < 200; ++attempt) {
            const auto listed = bridge_->call("list_transactions", JSONObject{{"limit", 200}});
            const JSONValue answer = listed.isError ? JSONValue() : listed.json();
            if (const JSONValue* rows = answer["transactions"]; rows && rows->arrayValue()) {
                for (const auto& row : *rows->arrayValue()) {
                    if (text(row, "url") == url && row["status"] && *row["status"] == JSONValue(200)) return row;
                }
            }
            std::this_thread::sleep_for(50ms);
        }
        ADD_FAILURE() << "no capture of " << url;
        return {};
    }

    std::unique_ptr<testing::PrivateSessionBus> bus_;
    std::unique_ptr<testing::NotificationServerStandIn> server_;
    std::unique_ptr<CoreProcess> core_;
    std::unique_ptr<Bridge> bridge_;
    std::string proxy_;
};

bool holds(const std::string& head, const std::string& line) { return head.find("\r\n" + line + "\r\n") != std::string::npos; }
bool names(const std::string& head, const std::string& name) {
    return head.find("\r\n" + name + ":") != std::string::npos;
}

TEST_F(AgentSendEndToEnd, ReplaysAreApprovedAndLeaveCredentialsAtTheirOrigin) {
    Origin origin;
    Origin other;
    const std::string url = originURL(origin, "/orders?id=7");
    const auto fetched = curl({"-x", proxy_, "-H", "Authorization: Bearer s3cret", "-H", "Cookie: sid=42", url});
    ASSERT_EQ(fetched.output, "hello");
    const std::string capturedID = text(captured(url), "id");
    ASSERT_FALSE(capturedID.empty());

    // The same origin, edited: the user allows it once through the notification.
    const auto replayed = bridge_->call("replay_transaction",
                                        JSONObject{{"id", capturedID},
                                                   {"method", "post"},
                                                   {"body", "{\"qty\":2}"},
                                                   {"set_headers", JSONArray{JSONArray{"X-Replayed", "1"}}}});
    ASSERT_FALSE(replayed.isError) << replayed.text;
    JSONValue report = replayed.json();
    EXPECT_EQ(text(report, "approval"), "once");
    EXPECT_EQ(text(report, "source_transaction_id"), capturedID);
    EXPECT_NE(text(report, "transaction_id"), capturedID);
    EXPECT_EQ(*report["completed"], JSONValue(true));
    ASSERT_TRUE(report["transaction"] && report["transaction"]->objectValue()) << replayed.text;
    EXPECT_EQ(text(*report["transaction"], "id"), text(report, "transaction_id"));
    EXPECT_EQ(text(*report["transaction"], "method"), "POST");
    ASSERT_EQ(origin.requests().size(), 2u);
    const std::string sent = origin.requests()[1];
    EXPECT_TRUE(sent.starts_with("POST /orders?id=7 HTTP/1.1\r\n")) << sent;
    EXPECT_TRUE(holds(sent, "X-Replayed: 1")) << sent;
    EXPECT_TRUE(holds(sent, "Authorization: Bearer s3cret")) << sent;
    EXPECT_TRUE(holds(sent, "Cookie: sid=42")) << sent;
    const auto shown = server_->notifications();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NE((shown[0].summary + shown[0].body).find("127.0.0.1"), std::string::npos)
        << shown[0].summary << " / " << shown[0].body;

    // Another origin (another port), with the scheme in capitals: the
    // captured credentials stay behind, the client's own header goes.
    const std::string elsewhere = "HTTP://127.0.0.1:" + std::to_string(other.port()) + "/orders";
    const auto moved = bridge_->call(
        "replay_transaction",
        JSONObject{{"id", capturedID}, {"url", elsewhere}, {"set_headers", JSONArray{JSONArray{"Cookie", "mine=1"}}}});
    ASSERT_FALSE(moved.isError) << moved.text;
    EXPECT_EQ(text(moved.json(), "approval"), "once");
    ASSERT_EQ(other.requests().size(), 1u);
    const std::string movedHead = other.requests()[0];
    EXPECT_TRUE(movedHead.starts_with("GET /orders HTTP/1.1\r\n")) << movedHead;
    EXPECT_FALSE(names(movedHead, "Authorization")) << movedHead;
    EXPECT_TRUE(holds(movedHead, "Cookie: mine=1")) << movedHead;
    EXPECT_EQ(server_->notifications().size(), 2u);

    // Errors come back as tool errors with their texts.
    const auto unknown = bridge_->call("replay_transaction", JSONObject{{"id", "00000000-0000-0000-0000-000000000001"}});
    EXPECT_TRUE(unknown.isError);
    EXPECT_EQ(unknown.text, "No captured transaction with id 00000000-0000-0000-0000-000000000001. Call list_transactions.");
}

TEST_F(AgentSendEndToEnd, SavedRequestsAreSentAsSavedOrEditedForOneSend) {
    Origin origin;
    Origin other;
    const auto saved = bridge_->call(
        "save_request", JSONObject{{"collection_name", "E2E"},
                                   {"name", "Create order"},
                                   {"method", "POST"},
                                   {"url", originURL(origin, "/orders")},
                                   {"set_headers", JSONArray{JSONArray{"Authorization", "Bearer s3cret"},
                                                             JSONArray{"Content-Type", "application/json"}}},
                                   {"body", "{\"qty\":1}"}});
    ASSERT_FALSE(saved.isError) << saved.text;
    const std::string requestID = text(*saved.json()["request"], "id");

    const auto sent = bridge_->call("send_request", JSONObject{{"id", requestID}});
    ASSERT_FALSE(sent.isError) << sent.text;
    const JSONValue report = sent.json();
    EXPECT_EQ(text(report, "request_id"), requestID);
    EXPECT_EQ(text(report, "approval"), "once");
    EXPECT_EQ(*report["completed"], JSONValue(true));
    ASSERT_TRUE(report["transaction"] && report["transaction"]->objectValue()) << sent.text;
    EXPECT_EQ(text(*report["transaction"], "id"), text(report, "transaction_id"));
    ASSERT_EQ(origin.requests().size(), 1u);
    EXPECT_TRUE(origin.requests()[0].starts_with("POST /orders HTTP/1.1\r\n")) << origin.requests()[0];
    EXPECT_TRUE(holds(origin.requests()[0], "Authorization: Bearer s3cret")) << origin.requests()[0];
    EXPECT_EQ(server_->notifications().size(), 1u);

    // Edited for one send to another origin: without the saved credentials,
    // and the saved request stays as it was.
    const auto moved = bridge_->call(
        "send_request", JSONObject{{"id", requestID}, {"url", originURL(other, "/orders")}, {"method", "PUT"}});
    ASSERT_FALSE(moved.isError) << moved.text;
    ASSERT_EQ(other.requests().size(), 1u);
    EXPECT_TRUE(other.requests()[0].starts_with("PUT /orders HTTP/1.1\r\n")) << other.requests()[0];
    EXPECT_FALSE(names(other.requests()[0], "Authorization")) << other.requests()[0];
    const auto stored = bridge_->call("get_request", JSONObject{{"id", requestID}});
    ASSERT_FALSE(stored.isError) << stored.text;
    EXPECT_NE(stored.text.find(originURL(origin, "/orders")), std::string::npos) << stored.text;
    EXPECT_NE(stored.text.find("\"POST\""), std::string::npos) << stored.text;

    const auto unknown = bridge_->call("send_request", JSONObject{{"id", "00000000-0000-0000-0000-000000000009"}});
    EXPECT_TRUE(unknown.isError);
    EXPECT_TRUE(unknown.text.starts_with("No saved request with id 00000000-0000-0000-0000-000000000009 in the Space"))
        << unknown.text;
}

TEST_F(AgentSendEndToEnd, PlaceholdersOfASavedURLStayAsWrittenAndAreFilledWhenSent) {
    Origin origin;
    VyreDatabase::openDatabase(databasePath())->write([](Database& db) {
        RequestVariableStore::upsert(UUID::random(), "term", "blue shoes", false, Date::now().timeIntervalSinceReferenceDate,
                                     Space::defaultID, db);
    });
    const std::string written = originURL(origin, "/search?q={{term}}&page=1");
    const auto saved =
        bridge_->call("save_request", JSONObject{{"collection_name", "E2E"}, {"name", "Search"}, {"url", written}});
    ASSERT_FALSE(saved.isError) << saved.text;
    EXPECT_EQ(text(*saved.json()["request"], "url"), written);
    const std::string requestID = text(*saved.json()["request"], "id");

    // What get_request shows can be saved back as it is.
    const auto shown = bridge_->call("get_request", JSONObject{{"id", requestID}});
    ASSERT_FALSE(shown.isError) << shown.text;
    const std::string shownURL = text(*shown.json()["request"], "url");
    EXPECT_EQ(shownURL, written);
    const auto again = bridge_->call("save_request", JSONObject{{"id", requestID}, {"url", shownURL}});
    ASSERT_FALSE(again.isError) << again.text;

    const auto sent = bridge_->call("send_request", JSONObject{{"id", requestID}});
    ASSERT_FALSE(sent.isError) << sent.text;
    ASSERT_EQ(origin.requests().size(), 1u);
    EXPECT_TRUE(origin.requests()[0].starts_with("GET /search?q=blue%20shoes&page=1 HTTP/1.1\r\n")) << origin.requests()[0];
    EXPECT_EQ(text(*bridge_->call("get_request", JSONObject{{"id", requestID}}).json()["request"], "url"), written);
}

TEST_F(AgentSendEndToEnd, AnAgentBreakpointHoldsExchangesUntilTheAgentResolvesThem) {
    Origin origin;
    const std::string pattern = "127.0.0.1:" + std::to_string(origin.port()) + "/held*";
    const auto created = bridge_->call("create_rule",
                                       JSONObject{{"kind", "breakpoint"}, {"name", "Hold orders"}, {"match_pattern", pattern}});
    ASSERT_FALSE(created.isError) << created.text;
    const std::string ruleID = text(*created.json()["rule"], "id");
    const auto armed = bridge_->call("set_breakpoints_armed", JSONObject{{"armed", true}});
    ASSERT_FALSE(armed.isError) << armed.text;

    // Nothing held yet: one look.
    const auto empty = bridge_->call("list_paused");
    ASSERT_FALSE(empty.isError) << empty.text;
    EXPECT_EQ(empty.json()["paused"]->arrayValue()->size(), 0u);
    EXPECT_EQ(*empty.json()["timed_out"], JSONValue(false));

    // A request is held; the agent forwards it with a header of its own.
    CurlRun first;
    std::thread client([&] {
        first = curl({"-x", proxy_, "-H", "Authorization: Bearer s3cret", originURL(origin, "/held/1")});
    });
    const auto listed = bridge_->call("list_paused", JSONObject{{"timeout_seconds", 20}});
    ASSERT_FALSE(listed.isError) << listed.text;
    const JSONValue answer = listed.json();
    ASSERT_EQ(answer["paused"]->arrayValue()->size(), 1u) << listed.text;
    const JSONValue& item = *(*answer["paused"])[0];
    EXPECT_EQ(text(item, "phase"), "request");
    EXPECT_EQ(text(item, "method"), "GET");
    EXPECT_EQ(*item["rule"], JSONValue(JSONObject{{"id", ruleID}, {"name", "Hold orders"}, {"via_mcp", true}}));
    EXPECT_EQ(listed.text.find("s3cret"), std::string::npos) << listed.text;
    EXPECT_TRUE(item["auto_resumes_in_ms"]->intValue()) << listed.text;
    EXPECT_TRUE(origin.requests().empty());

    const std::string heldID = text(item, "id");
    const auto resumed = bridge_->call(
        "resolve_breakpoint",
        JSONObject{{"id", heldID}, {"action", "resume"}, {"set_headers", JSONArray{JSONArray{"X-Edited", "yes"}}}});
    ASSERT_FALSE(resumed.isError) << resumed.text;
    EXPECT_EQ(resumed.text, R"({"id":")" + heldID + R"(","removed_content_encoding":false,"resolved":"resume_edited"})");
    client.join();
    EXPECT_EQ(first.output, "hello");
    ASSERT_EQ(origin.requests().size(), 1u);
    EXPECT_TRUE(holds(origin.requests()[0], "X-Edited: yes")) << origin.requests()[0];
    EXPECT_TRUE(holds(origin.requests()[0], "Authorization: Bearer s3cret")) << origin.requests()[0];

    // Resolved once only.
    const auto again = bridge_->call("resolve_breakpoint", JSONObject{{"id", heldID}, {"action", "drop"}});
    EXPECT_TRUE(again.isError);
    EXPECT_EQ(again.text, "No breakpoint with id " + heldID +
                              " is paused anymore: it was resumed, dropped or timed out. Call list_paused.");

    // A dropped request never reaches the origin.
    CurlRun second;
    std::thread dropped([&] { second = curl({"-x", proxy_, originURL(origin, "/held/2")}); });
    const auto listedAgain = bridge_->call("list_paused", JSONObject{{"timeout_seconds", 20}});
    ASSERT_FALSE(listedAgain.isError) << listedAgain.text;
    ASSERT_EQ(listedAgain.json()["paused"]->arrayValue()->size(), 1u) << listedAgain.text;
    const std::string secondID = text(*(*listedAgain.json()["paused"])[0], "id");
    const auto drop = bridge_->call("resolve_breakpoint", JSONObject{{"id", secondID}, {"action", "drop"}});
    ASSERT_FALSE(drop.isError) << drop.text;
    EXPECT_EQ(text(drop.json(), "resolved"), "drop");
    dropped.join();
    EXPECT_NE(second.output, "hello");
    EXPECT_EQ(origin.requests().size(), 1u);
    // It failed there, so nothing waits for it or counts it in flight.
    const std::string droppedURL = originURL(origin, "/held/2");
    std::string state;
    for (int attempt = 0; attempt < 200 && state != "failed"; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(50ms);
        const auto listed = bridge_->call("list_transactions", JSONObject{{"limit", 200}});
        const JSONValue answer = listed.isError ? JSONValue() : listed.json();
        if (const JSONValue* rows = answer["transactions"]; rows && rows->arrayValue()) {
            for (const auto& row : *rows->arrayValue()) {
                if (text(row, "url") == droppedURL) state = text(row, "state");
            }
        }
    }
    EXPECT_EQ(state, "failed");
}

}  // namespace
}  // namespace vyre
