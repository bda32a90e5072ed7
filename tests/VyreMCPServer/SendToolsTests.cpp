#include <gtest/gtest.h>

#include <functional>

#include "ControlTestSupport.hpp"
#include "SendingControl.hpp"
#include "VyreMCPServer/Sends/SendTools.hpp"

using namespace vyre;
using namespace vyre::testing;

namespace {

const std::string kFoundNote = "Call get_transaction with transaction_id for the response headers and body.";
const std::string kMissingNote =
    "Vyre hasn't captured the request yet (or the capture filter excludes its host). Call get_transaction with "
    "transaction_id later.";

// A captured POST that carries credentials and a gzip body.
TransactionSnapshot capturedPost(int n) {
    TransactionSnapshot t = exchange(n, "https://api.example.com/v1/orders?page=2");
    t.method = "POST";
    t.requestHeaders = HeaderPairs{{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"},
                        {"Authorization", "Bearer real"}, {"Cookie", "sid=1"}, {"X-Api-Key", "k"},
                        {"X-Tenant", "s"}, {"X-Custom", "c"}};
    t.requestBody = bytes("\x1f\x8b gzip");
    return t;
}

struct Fixture {
    std::shared_ptr<SendingControl> control = std::make_shared<SendingControl>();
    std::shared_ptr<ScriptedProvider> snapshots = std::make_shared<ScriptedProvider>();
    std::vector<TransactionSnapshot> traffic;
    bool captures = true;  // the sent request shows up in the live traffic

    Fixture() {
        TransactionSnapshot socket = exchange(3, "https://api.example.com/socket");
        socket.isWebSocket = true;
        traffic = {exchange(1), capturedPost(2), socket};
        TrafficSnapshot s = snapshotOf(traffic);
        s.redaction.extraHeaderNames = {"X-Tenant"};
        snapshots->set(s);
        control->onSend = [this](const ReplayRequest& request) {
            if (!captures) return;
            TransactionSnapshot sent = exchange(9, request.url.absoluteString());
            sent.id = request.transactionID;
            sent.method = request.method;
            sent.requestHeaders = request.headers;
            sent.isSentByVyre = true;
            TrafficSnapshot s = snapshotOf(traffic);
            s.transactions.push_back(sent);
            snapshots->set(s);
        };
    }
    ToolResult run(const std::string& arguments, std::chrono::nanoseconds poll = std::chrono::milliseconds(20),
                   const std::string& tool = "replay_transaction") {
        return runTool(MCPToolbox{snapshots, control, poll}, tool, arguments);
    }
};

// "{{name}}" replaced by its value everywhere.
std::string filled(std::string text) {
    for (const auto& [name, value] : {std::pair<std::string, std::string>{"{{host}}", "api.example.com"},
                                      {"{{token}}", "t0ken"}}) {
        for (auto at = text.find(name); at != std::string::npos; at = text.find(name)) text.replace(at, name.size(), value);
    }
    return text;
}

// Saved requests: 20 with variables and credentials, 21 whose URL is only a
// variable nobody fills in.
void addLibrary(Fixture& f) {
    SavedRequestRecord create{id(20), id(10), "Create order", "POST", "https://{{host}}/v1/orders",
                              {{"Content-Type", "application/json"}, {"Authorization", "Bearer {{token}}"},
                               {"Content-Encoding", "gzip"}},
                              std::string("{\"token\":\"{{token}}\"}")};
    SavedRequestRecord broken{id(21), id(10), "Broken", "GET", "{{base}}/v1/ping", {{"Cookie", "sid=1"}}, std::nullopt};
    f.control->library = RequestLibrary{"Personal", true, {RequestCollection{id(10), std::nullopt, "API", {create, broken}}}};
    f.control->resolve = [](SavedRequestRecord record) {
        record.url = filled(record.url);
        for (auto& header : record.headers) header.value = filled(header.value);
        if (record.body) record.body = filled(*record.body);
        return record;
    };
}

using Check = std::function<void(const ReplayRequest&, const JSONValue&)>;
struct SendCase {
    const char* title;
    std::string arguments;
    std::string failure;  // "" for a report
    Check check = nullptr;
    std::function<void(Fixture&)> setUp = nullptr;
};

// Runs each case on a fresh fixture: a failure sends nothing; a report comes
// from exactly one send, for the calling client.
void runSendCases(const std::string& tool, const std::vector<SendCase>& cases,
                  const std::function<void(Fixture&)>& prepare = nullptr) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        Fixture f;
        if (prepare) prepare(f);
        if (c.setUp) c.setUp(f);
        const ToolResult result = f.run(c.arguments, std::chrono::milliseconds(20), tool);
        ASSERT_EQ(result.texts.size(), 1u);
        const auto sent = f.control->sent();
        if (!c.failure.empty()) {
            EXPECT_EQ(result.texts[0], c.failure);
            EXPECT_TRUE(result.isError);
            EXPECT_TRUE(sent.empty());
            continue;
        }
        ASSERT_FALSE(result.isError) << result.texts[0];
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(f.control->callers(), (std::vector<ToolClient>{ClientIdentity{"Claude Code", "2.0"}}));
        if (c.check) c.check(sent[0], JSONValue::parse(result.texts[0]));
        if (!f.control->outcome.completed) {
            // The tool's own lookup (the replay's), one look for the capture,
            // and the policy (this provider reads it from a snapshot).
            EXPECT_EQ(f.snapshots->snapshotsTaken(), tool == "replay_transaction" ? 3 : 2);
        }
    }
}

}  // namespace

// Every answer and failure of replay_transaction over the fakes, with the
// request it handed to the port.
TEST(SendTools, ReplayTransactionSendsTheEditedCaptureAndReportsIt) {
    const std::string t2 = idText(2);
    const std::vector<SendCase> cases = {
        {"unchanged: the capture's request, rules applied, 30 seconds", R"({"id":")" + lowercaseID(idText(1)) + R"("})",
         "",
         [](const ReplayRequest& r, const JSONValue& report) {
             EXPECT_EQ(r.source.kind, ReplayRequest::Source::Kind::transaction);
             EXPECT_EQ(r.source.id, id(1));
             EXPECT_NE(r.transactionID, id(1));
             EXPECT_EQ(r.method, "GET");
             EXPECT_EQ(r.url.absoluteString(), "https://api.example.com/v1/items");
             EXPECT_EQ(r.headers, (HeaderPairs{{"Accept", "application/json"}}));
             EXPECT_EQ(r.body, std::nullopt);
             EXPECT_TRUE(r.appliesRules);
             EXPECT_EQ(r.timeout, std::chrono::seconds(30));
             EXPECT_EQ(member(report, "transaction_id"), "\"" + r.transactionID.uuidString() + "\"");
             EXPECT_EQ(member(report, "source_transaction_id"), "\"" + idText(1) + "\"");
             EXPECT_EQ(member(report, "approval"), "\"once\"");
             EXPECT_EQ(member(report, "completed"), "true");
             EXPECT_EQ(member(report, "applied_space_rules"), "true");
             EXPECT_EQ(member(report, "removed_content_encoding"), "false");
             EXPECT_EQ(member(report, "note"), "\"" + kFoundNote + "\"");
             EXPECT_EQ(member(report, "saved_variables"), "<absent>");
             const JSONValue* row = report["transaction"];
             ASSERT_TRUE(row && row->objectValue());
             EXPECT_EQ(member(*row, "id"), "\"" + r.transactionID.uuidString() + "\"");
         }},
        {"edited: method, body over gzip, headers, no rules, the longest wait",
         R"({"id":")" + t2 + R"(","method":" patch ","body":"{}","set_headers":[["X-Custom","new"]],)"
                             R"("remove_headers":["cookie"],"apply_space_rules":false,"timeout_seconds":120.0})",
         "",
         [](const ReplayRequest& r, const JSONValue& report) {
             EXPECT_EQ(r.method, "PATCH");
             EXPECT_EQ(r.url.absoluteString(), "https://api.example.com/v1/orders?page=2");
             EXPECT_EQ(r.headers, (HeaderPairs{{"Content-Type", "application/json"}, {"Authorization", "Bearer real"},
                                               {"X-Api-Key", "k"}, {"X-Tenant", "s"}, {"X-Custom", "new"}}));
             EXPECT_EQ(r.body, "{}");
             EXPECT_FALSE(r.appliesRules);
             EXPECT_EQ(r.timeout, std::chrono::seconds(120));
             EXPECT_EQ(member(report, "removed_content_encoding"), "true");
             EXPECT_EQ(member(report, "applied_space_rules"), "false");
             EXPECT_EQ(member(report, "approval"), "\"always\"");
             EXPECT_EQ(member(report, "saved_variables"), R"(["token","user_id"])");
             // The row shows the sent request's credentials redacted.
             EXPECT_NE(member(*report["transaction"], "url").find("api.example.com"), std::string::npos);
         },
         [](Fixture& f) { f.control->outcome = {ReplayOutcome::Approval::always, true, {"token", "user_id"}}; }},
        {"null apply_space_rules means true", R"({"id":")" + t2 + R"(","apply_space_rules":null})", "",
         [](const ReplayRequest& r, const JSONValue&) {
             EXPECT_TRUE(r.appliesRules);
             EXPECT_EQ(r.body, "\x1f\x8b gzip");
         }},
        {"another host: the captured credentials stay behind, the client's own go",
         R"({"id":")" + t2 + R"(","url":"https://staging.example.com/v1/orders","set_headers":[["authorization","Bearer mine"]]})",
         "",
         [](const ReplayRequest& r, const JSONValue&) {
             EXPECT_EQ(r.url.absoluteString(), "https://staging.example.com/v1/orders");
             EXPECT_EQ(r.headers, (HeaderPairs{{"Content-Type", "application/json"},
                                                          {"Content-Encoding", "gzip"},
                                                          {"authorization", "Bearer mine"},
                                                          {"X-Custom", "c"}}));
         }},
        {"another port drops them", R"({"id":")" + t2 + R"(","url":"https://api.example.com:8443/v1/orders"})", "",
         [](const ReplayRequest& r, const JSONValue&) {
             EXPECT_EQ(r.headers, (HeaderPairs{{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"},
                                               {"X-Custom", "c"}}));
         }},
        {"another scheme drops them", R"({"id":")" + t2 + R"(","url":"http://api.example.com/v1/orders"})", "",
         [](const ReplayRequest& r, const JSONValue&) { EXPECT_EQ(r.headers.size(), 3u); }},
        {"the same origin written otherwise keeps them, sent in lower case",
         R"({"id":")" + t2 + R"(","url":"HTTPS://API.Example.com:443/v2"})", "",
         [](const ReplayRequest& r, const JSONValue&) {
             EXPECT_EQ(r.url.absoluteString(), "https://API.Example.com:443/v2");
             EXPECT_EQ(r.headers.size(), 7u);
         }},
        {"not completed: one look, the capture in flight", R"({"id":")" + t2 + R"("})", "",
         [](const ReplayRequest&, const JSONValue& report) {
             EXPECT_EQ(member(report, "completed"), "false");
             EXPECT_EQ(member(report, "note"), "\"" + kFoundNote + "\"");
         },
         [](Fixture& f) { f.control->outcome.completed = false; }},
        {"not completed and not captured: one look", R"({"id":")" + t2 + R"("})", "",
         [](const ReplayRequest&, const JSONValue& report) {
             EXPECT_EQ(member(report, "transaction"), "null");
             EXPECT_EQ(member(report, "note"), "\"" + kMissingNote + "\"");
         },
         [](Fixture& f) {
             f.control->outcome.completed = false;
             f.captures = false;
         }},

        {"no id", "{}", "`id` is required: pass a transaction id from list_transactions."},
        {"an id that is no string", R"({"id":2})", "`id` must be a string."},
        {"an id that is no UUID", R"({"id":"2"})", "`id` must be a transaction id from list_transactions."},
        {"the id is reported before the switch", R"({"id":"2"})", "`id` must be a transaction id from list_transactions.",
         nullptr, [](Fixture& f) { f.control->allows = false; }},
        {"an edit", R"({"id":")" + t2 + R"(","set_headers":[["X-A"]]})",
         "`set_headers` must be a list of [name, value] string pairs."},
        {"apply_space_rules as text", R"({"id":")" + t2 + R"(","apply_space_rules":"yes"})",
         "`apply_space_rules` must be true or false."},
        {"timeout_seconds 0", R"({"id":")" + t2 + R"(","timeout_seconds":0})",
         "`timeout_seconds` must be an integer from 1 to 120."},
        {"timeout_seconds 121", R"({"id":")" + t2 + R"(","timeout_seconds":121})",
         "`timeout_seconds` must be an integer from 1 to 120."},
        {"the switch", R"({"id":")" + idText(77) + R"("})", kControlOffText, nullptr,
         [](Fixture& f) { f.control->allows = false; }},
        {"no such capture", R"({"id":")" + idText(77) + R"("})",
         "No captured transaction with id " + idText(77) + ". Call list_transactions."},
        {"a WebSocket, even with edits", R"({"id":")" + idText(3) + R"(","method":"GET"})",
         "WebSocket connections can't be replayed; replay_transaction sends HTTP requests."},
        {"an empty method", R"({"id":")" + t2 + R"(","method":"\t"})", "`method` can't be empty."},
        {"a URL without a scheme", R"({"id":")" + t2 + R"(","url":"api.example.com/v1"})",
         "`url` must be an absolute http or https URL, e.g. https://api.example.com/v1/items."},
        {"the port's failure passes unchanged", R"({"id":")" + t2 + R"("})",
         "Vyre's proxy isn't running. Call start_proxy, then try again.", nullptr,
         [](Fixture& f) { f.control->sendFailure = "Vyre's proxy isn't running. Call start_proxy, then try again."; }},
    };
    runSendCases("replay_transaction", cases);
}

// A completed send whose capture never shows up is looked for at the poll
// interval for two seconds, then reported without it.
TEST(SendTools, ACompletedSendWaitsForItsCaptureThenReportsItMissing) {
    Fixture f;
    f.captures = false;
    const ToolResult result = f.run(R"({"id":")" + idText(1) + R"("})", std::chrono::milliseconds(100));
    ASSERT_FALSE(result.isError) << result.texts[0];
    const JSONValue report = JSONValue::parse(result.texts[0]);
    EXPECT_EQ(member(report, "transaction"), "null");
    EXPECT_EQ(member(report, "note"), "\"" + kMissingNote + "\"");
    EXPECT_GE(f.snapshots->snapshotsTaken(), 10);
    EXPECT_LE(f.snapshots->snapshotsTaken(), 25);
}

TEST(SendTools, OriginsCompareSchemeHostAndEffectivePort) {
    struct Case {
        std::string a, b;
        bool same;
    };
    const std::vector<Case> cases = {
        {"https://a.test/x", "https://a.test/y?q", true},
        {"https://a.test/", "HTTPS://A.TEST:443/", true},
        {"http://a.test/", "http://a.test:80/", true},
        {"http://a.test/", "https://a.test/", false},
        {"https://a.test/", "https://a.test:8443/", false},
        {"https://a.test/", "https://b.a.test/", false},
        {"http://127.0.0.1:8080/", "http://127.0.0.1:8081/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a + " " + c.b);
        EXPECT_EQ(SendTools::sameOrigin(*URL::parse(c.a), *URL::parse(c.b)), c.same);
    }
}

// Every answer and failure of send_request over the fakes: the saved request
// with its variables, the edits after them, the report.
TEST(SendTools, SendRequestSendsTheSavedRequestWithItsVariablesAndEdits) {
    const std::string r20 = idText(20);
    const std::string r21 = idText(21);
    const std::vector<SendCase> cases = {
        {"unchanged, variables filled in", R"({"id":")" + lowercaseID(r20) + R"("})", "",
         [&](const ReplayRequest& r, const JSONValue& report) {
             EXPECT_EQ(r.source.kind, ReplayRequest::Source::Kind::savedRequest);
             EXPECT_EQ(r.source.id, id(20));
             EXPECT_NE(r.transactionID, id(20));
             EXPECT_EQ(r.method, "POST");
             EXPECT_EQ(r.url.absoluteString(), "https://api.example.com/v1/orders");
             EXPECT_EQ(r.headers, (HeaderPairs{{"Content-Type", "application/json"}, {"Authorization", "Bearer t0ken"},
                                               {"Content-Encoding", "gzip"}}));
             EXPECT_EQ(r.body, R"({"token":"t0ken"})");
             EXPECT_TRUE(r.appliesRules);
             EXPECT_EQ(r.timeout, std::chrono::seconds(30));
             EXPECT_EQ(member(report, "request_id"), "\"" + r20 + "\"");
             EXPECT_EQ(member(report, "source_transaction_id"), "<absent>");
             EXPECT_EQ(member(report, "transaction_id"), "\"" + r.transactionID.uuidString() + "\"");
             EXPECT_EQ(member(*report["transaction"], "id"), "\"" + r.transactionID.uuidString() + "\"");
             EXPECT_EQ(member(report, "removed_content_encoding"), "false");
             EXPECT_EQ(member(report, "note"), "\"" + kFoundNote + "\"");
         }},
        {"edits go as written, after the variables", R"({"id":")" + r20 +
             R"(","method":"put","body":"{{token}}","set_headers":[["X-Raw","{{host}}"]],"timeout_seconds":5,)"
             R"("apply_space_rules":false})",
         "",
         [](const ReplayRequest& r, const JSONValue& report) {
             EXPECT_EQ(r.method, "PUT");
             EXPECT_EQ(r.body, "{{token}}");
             EXPECT_EQ(r.headers, (HeaderPairs{{"Content-Type", "application/json"}, {"Authorization", "Bearer t0ken"},
                                               {"X-Raw", "{{host}}"}}));
             EXPECT_FALSE(r.appliesRules);
             EXPECT_EQ(r.timeout, std::chrono::seconds(5));
             EXPECT_EQ(member(report, "removed_content_encoding"), "true");
             EXPECT_EQ(member(report, "applied_space_rules"), "false");
         }},
        {"another host leaves the saved credentials behind", R"({"id":")" + r20 + R"(","url":"https://mock.test/v1/orders"})",
         "",
         [](const ReplayRequest& r, const JSONValue&) {
             EXPECT_EQ(r.url.absoluteString(), "https://mock.test/v1/orders");
             EXPECT_EQ(r.headers, (HeaderPairs{{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}}));
         }},
        {"a saved URL that is no URL: the client's URL, no credentials",
         R"({"id":")" + r21 + R"(","url":"http://api.example.com/v1/ping"})", "",
         [](const ReplayRequest& r, const JSONValue&) {
             EXPECT_EQ(r.url.absoluteString(), "http://api.example.com/v1/ping");
             EXPECT_TRUE(r.headers.empty());
             EXPECT_EQ(r.body, std::nullopt);
         }},
        {"variables set from the response are listed", R"({"id":")" + r20 + R"("})", "",
         [](const ReplayRequest&, const JSONValue& report) {
             EXPECT_EQ(member(report, "saved_variables"), R"(["order_id"])");
             EXPECT_EQ(member(report, "approval"), "\"remembered\"");
         },
         [](Fixture& f) { f.control->outcome = {ReplayOutcome::Approval::remembered, true, {"order_id"}}; }},

        {"no id", "{}", "`id` is required: pass a saved request id from list_requests."},
        {"an id that is no UUID", R"({"id":"orders"})", "`id` must be a saved request id from list_requests."},
        {"the id is reported before the switch", R"({"id":5})", "`id` must be a string.", nullptr,
         [](Fixture& f) { f.control->allows = false; }},
        {"timeout_seconds", R"({"id":")" + r20 + R"(","timeout_seconds":121})",
         "`timeout_seconds` must be an integer from 1 to 120."},
        {"the switch", R"({"id":")" + r20 + R"("})", kControlOffText, nullptr,
         [](Fixture& f) { f.control->allows = false; }},
        {"the library's failure passes unchanged", R"({"id":")" + r20 + R"("})",
         "This needs the Vyre app, which isn't open. Open Vyre, then try again.", nullptr,
         [](Fixture& f) { f.control->failure = "This needs the Vyre app, which isn't open. Open Vyre, then try again."; }},
        {"no such saved request", R"({"id":")" + idText(99) + R"("})",
         "No saved request with id " + idText(99) + " in the Space “Personal”. Call list_requests."},
        {"a saved URL that is no URL", R"({"id":")" + r21 + R"("})",
         "The saved URL isn't an absolute http or https URL; pass `url`."},
        {"an edited URL that is no URL", R"({"id":")" + r20 + R"(","url":"mock.test/v1"})",
         "`url` must be an absolute http or https URL, e.g. https://api.example.com/v1/items."},
        {"the send's failure passes unchanged", R"({"id":")" + r20 + R"("})",
         "The user denied the request to api.example.com.", nullptr,
         [](Fixture& f) { f.control->sendFailure = "The user denied the request to api.example.com."; }},
    };
    runSendCases("send_request", cases, addLibrary);
}
