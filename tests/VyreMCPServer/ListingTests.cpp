#include <gtest/gtest.h>

#include "TrafficTestSupport.hpp"
#include "VyreMCPServer/Traffic/Selection.hpp"
#include "VyreMCPServer/Traffic/TrafficTools.hpp"

using namespace vyre;
using namespace vyre::testing;

namespace {

ToolResult callListing(std::string_view tool, const char* arguments, const TrafficSnapshot& snapshot) {
    return *TrafficTools::snapshotTool(tool, ToolArguments::of(JSONValue::parse(arguments)), snapshot);
}

std::vector<std::string> idsOf(const JSONValue& result) {
    std::vector<std::string> ids;
    for (const auto& row : *result["transactions"]->arrayValue()) ids.push_back(*row["id"]->stringValue());
    return ids;
}

// A body that makes (a+)+$ run out of time.
std::string slowBody() { return std::string(40, 'a') + "!"; }

}  // namespace

// Exchanges the live capture released whole are said by the status, by
// every page of the list, and by the answer for an id asked for after; a
// capture that released none answers as before.
TEST(TrafficListing, ReleasedExchangesAreSaidByTheStatusTheListAndAnIdAskedForLater) {
    TrafficSnapshot s = snapshotOf({exchange(5), exchange(6)});
    s.status.captureMemoryBytes = 7'340'032;
    s.status.captureMemoryBudgetBytes = 8'388'608;
    const std::string unknown = R"({"id":")" + idText(1) + R"("})";
    const auto listed = parsed(callListing("list_transactions", "{}", s).texts.at(0));
    EXPECT_FALSE(listed["notice"]);
    const auto before = callListing("get_transaction", unknown.c_str(), s);
    EXPECT_TRUE(before.isError);
    EXPECT_EQ(before.texts.at(0).find("released"), std::string::npos) << before.texts.at(0);

    s.status.releasedExchanges = 4;
    s.status.releasedSince = at(2);
    const std::string notice = "Vyre released the 4 oldest exchanges since 2024-05-01T10:00:02.000Z to keep the live "
                               "capture within its memory budget (VYRE_CAPTURE_MEMORY_MIB); a recording running then "
                               "still stored them.";
    const auto status = parsed(callListing("get_status", "{}", s).texts.at(0));
    const JSONValue& capture = *status["capture"];
    EXPECT_EQ(capture["memory"]->jsonString(),
              R"({"budget_bytes":8388608,"released_exchanges":4,"released_since":"2024-05-01T10:00:02.000Z",)"
              R"("used_bytes":7340032})");
    EXPECT_EQ(*capture["memory_notice"], JSONValue(notice));
    for (const char* arguments : {"{}", R"({"limit":1})", R"({"filter":"status:404"})"}) {
        SCOPED_TRACE(arguments);
        EXPECT_EQ(*parsed(callListing("list_transactions", arguments, s).texts.at(0))["notice"], JSONValue(notice));
    }
    for (const char* tool : {"get_transaction", "export_curl"}) {
        SCOPED_TRACE(tool);
        const auto answer = callListing(tool, unknown.c_str(), s);
        EXPECT_TRUE(answer.isError);
        EXPECT_NE(answer.texts.at(0).find("released with the oldest exchanges to keep the live capture within its "
                                          "memory budget"),
                  std::string::npos)
            << answer.texts.at(0);
    }
    // What is kept reads as before.
    const auto kept = parsed(callListing("get_transaction", (R"({"id":")" + idText(5) + R"("})").c_str(), s).texts.at(0));
    EXPECT_EQ(*kept["id"], JSONValue(idText(5)));
    EXPECT_FALSE(kept["proxy_notices"]);
}

TEST(TrafficListing, StatusAndRowAreByteExact) {
    TrafficSnapshot s = snapshotOf({exchange(1), exchange(2)});
    s.status = VyreStatus{"1.4.0", true, "fe80::1:9090", false, true, 10485760, 2, true, {"api.example.com", "*.shop.test"}, std::nullopt, std::nullopt, 0, std::nullopt, 0, std::nullopt};
    s.redaction.extraHeaderNames = {"X-Internal"};
    EXPECT_EQ(callListing("get_status", "{}", s).texts.at(0),
              R"({"breakpoints":{"note":"The Vyre app isn't open: breakpoints people made let traffic through. Only )"
              R"(breakpoints you create pause.","paused":2},"capture":{"inspected_hosts":["api.example.com","*.shop.test"],)"
              R"("latest_transaction_id":"00000000-0000-0000-0000-000000000002",)"
              R"("memory":{"budget_bytes":null,"released_exchanges":0,"released_since":null,"used_bytes":0},)"
              R"("paused":false,"recording":true,"transactions":2},"proxy":{"endpoint":"[fe80::1]:9090","running":true},"redaction":{"enabled":true,)"
              R"("extra_headers":["X-Internal"]},"vyre_version":"1.4.0"})");
    s.status.peopleBreakpointsPassThrough = false;
    s.status.proxyEndpoint = std::nullopt;
    s.transactions.clear();
    EXPECT_EQ(parsed(callListing("get_status", "{}", s).texts.at(0)).jsonString(),
              R"({"breakpoints":{"paused":2},"capture":{"inspected_hosts":["api.example.com","*.shop.test"],)"
              R"("latest_transaction_id":null,)"
              R"("memory":{"budget_bytes":null,"released_exchanges":0,"released_since":null,"used_bytes":0},)"
              R"("paused":false,"recording":true,"transactions":0},)"
              R"("proxy":{"endpoint":null,"running":true},"redaction":{"enabled":true,"extra_headers":["X-Internal"]},)"
              R"("vyre_version":"1.4.0"})");

    TransactionSnapshot t = exchange(1, "https://api.example.com/v1/items?token=abc&page=2");
    t.appliedRules = std::vector<AppliedRule>{{id(9), "Users", AppliedRule::Kind::mapLocal, AppliedRule::Phase::request},
                      {id(9), "CORS", AppliedRule::Kind::rewrite, AppliedRule::Phase::response}};
    t.clientApp = TrafficClientApp("Safari", "com.apple.Safari", "/Applications/Safari.app");
    t.nPlusOneGroup = id(7);
    t.responseHeaders = HeaderPairs{{"content-type", "Text/HTML ; charset=UTF-8"}};
    EXPECT_EQ(transactionRow(t, {true, {}}).jsonString(),
              R"({"app":"Safari","applied_rules":["map_local: Users","rewrite: CORS"],"content_type":"text/html",)"
              R"("device":"this-mac","duration_ms":125,"id":"00000000-0000-0000-0000-000000000001","method":"GET",)"
              R"("n_plus_one_of":"00000000-0000-0000-0000-000000000007","request_bytes":0,"response_bytes":11,)"
              R"("response_modified":false,"seq":1,"state":"completed","status":200,"time":"2024-05-01T10:00:01.000Z",)"
              R"("url":"https://api.example.com/v1/items?token=[REDACTED]&page=2","websocket":false})");
    TransactionSnapshot waiting = exchange(3);
    waiting.statusCode = waiting.responseSize = std::nullopt;
    waiting.responseHeaders = std::nullopt;
    waiting.completionTime = std::nullopt;
    waiting.connectionState = ConnectionState::requestSent;
    waiting.isSentByVyre = true;
    EXPECT_EQ(transactionRow(waiting, {false, {}}).jsonString(),
              R"({"app":null,"applied_rules":[],"content_type":null,"device":"vyre","duration_ms":null,)"
              R"("id":"00000000-0000-0000-0000-000000000003","method":"GET","n_plus_one_of":null,"request_bytes":0,)"
              R"("response_bytes":null,"response_modified":false,"seq":3,"state":"requestSent","status":null,)"
              R"("time":"2024-05-01T10:00:03.000Z","url":"https://api.example.com/v1/items","websocket":false})");
}

TEST(TrafficListing, PagesGoTowardsOlderTrafficWithoutGapsOrRepeats) {
    std::vector<TransactionSnapshot> all;
    for (int n = 1; n <= 12; ++n) {
        all.push_back(exchange(n, n % 3 == 0 ? "https://cdn.example.com/a.png" : "https://api.example.com/v1/items"));
    }
    // Two responses whose pattern runs out of time: unchecked, never guessed.
    all[9].responseBody = bytes(slowBody());   // seq 10
    all[1].responseBody = bytes(slowBody());   // seq 2
    const TrafficSnapshot s = snapshotOf(all);
    const std::string filter = R"("filter":"host~api resp-body!=~\"(a+)+$|zz-paging\"")";

    std::vector<std::string> seen;
    std::string before;
    std::vector<std::vector<std::string>> uncheckedPerPage;
    for (int page = 0; page < 10; ++page) {
        const std::string arguments = "{" + filter + R"(,"limit":3)" + (before.empty() ? "" : R"(,"before":")" + before + "\"") + "}";
        const JSONValue result = parsed(callListing("list_transactions", arguments.c_str(), s).texts.at(0));
        for (auto& rowID : idsOf(result)) seen.push_back(rowID);
        std::vector<std::string> unchecked;
        if (const auto* note = result["unchecked"]) {
            for (const auto& each : *(*note)["ids"]->arrayValue()) unchecked.push_back(*each.stringValue());
        }
        uncheckedPerPage.push_back(unchecked);
        EXPECT_EQ(*result["latest_transaction_id"]->stringValue(), idText(12));
        if (result["next_before"]->isNull()) break;
        before = *result["next_before"]->stringValue();
    }
    // api rows, newest first, minus the two unchecked ones.
    EXPECT_EQ(seen, (std::vector<std::string>{idText(11), idText(8), idText(7), idText(5), idText(4), idText(1)}));
    ASSERT_EQ(uncheckedPerPage.size(), 2u);
    EXPECT_EQ(uncheckedPerPage[0], std::vector<std::string>{idText(10)});  // newer than the page's last row
    EXPECT_EQ(uncheckedPerPage[1], std::vector<std::string>{idText(2)});   // reported once no match lies beyond
}

TEST(TrafficListing, CursorsAndArgumentFailures) {
    const TrafficSnapshot s = snapshotOf({exchange(1), exchange(2), exchange(3)});
    const std::string unknown = "Unknown cursor 00000000-0000-0000-0000-000000000063: that transaction is no longer "
                                "captured (the capture may have been cleared). Call get_status for a fresh "
                                "latest_transaction_id.";
    struct Case {
        std::string arguments;
        std::string error;                // empty: no failure
        std::vector<std::string> ids{};   // the page
    };
    const std::vector<Case> cases = {
        {"{}", "", {idText(3), idText(2), idText(1)}},
        {R"({"after":")" + lowercaseID(idText(1)) + R"("})", "", {idText(3), idText(2)}},
        {R"({"after":")" + idText(3) + R"("})", "", {}},
        {R"({"after":")" + idText(3) + R"(","before":")" + idText(1) + R"("})", "", {}},
        {R"({"after":")" + idText(1) + R"(","before":")" + idText(3) + R"("})", "", {idText(2)}},
        {R"({"after":"00000000-0000-0000-0000-000000000063"})", unknown},
        {R"({"before":"00000000-0000-0000-0000-000000000063"})", unknown},
        {R"({"after":5})", "`after` must be a string."},
        {R"({"after":"x"})", "`after` must be a transaction id from list_transactions or get_status."},
        {R"({"before":5})", "`before` must be a string."},
        {R"({"before":"x"})", "`before` must be a transaction id from list_transactions or get_status."},
        {R"({"filter":1})", "`filter` must be a string."},
        {R"({"contains":[]})", "`contains` must be a string."},
        {R"({"limit":0})", "`limit` must be an integer from 1 to 200."},
        {R"({"limit":50.0})", "", {idText(3), idText(2), idText(1)}},
        {R"({"filter":"foo AND status>=500 OR"})",
         "Could not read filter tokens: foo, AND, OR. Use key/operator/value tokens such as status>=500, method:POST, "
         "host~api, path^/v1, duration>0.5, is-ws, resp-body~error, req-header:authorization, url=~/v[0-9]+/."},
        {R"({"filter":"req-header>5 body=~("})",
         "Could not read the regular expression (: it is not a valid ICU pattern. Inside double quotes write each "
         "backslash twice (resp-body=~\"\\\\d+\")."},
        {R"({"filter":"resp-body>100"})",
         "Could not read resp-body>100: a header or a body is compared as text. Use : (is), !: (is not), ~ (contains), "
         "!~, ^ (starts with), $ (ends with), =~ or !=~ (regular expression)."},
        // A comparison that can match nothing is refused, as an unread token is.
        {R"({"filter":"status>>"})",
         "Could not read status>>: Enter a finite number of zero or more. Use key/operator/value tokens such as "
         "status>=500, method:POST, host~api, path^/v1, duration>0.5, is-ws, resp-body~error, "
         "req-header:authorization, url=~/v[0-9]+/."},
        {R"({"filter":"method:GET duration>soon"})",
         "Could not read duration>soon: Enter a finite number of zero or more. Use key/operator/value tokens such as "
         "status>=500, method:POST, host~api, path^/v1, duration>0.5, is-ws, resp-body~error, "
         "req-header:authorization, url=~/v[0-9]+/."},
        {R"({"filter":"status>=4.5"})",
         "Could not read status>=4.5: Enter a whole-number HTTP status code. Use key/operator/value tokens such as "
         "status>=500, method:POST, host~api, path^/v1, duration>0.5, is-ws, resp-body~error, "
         "req-header:authorization, url=~/v[0-9]+/."},
        {R"({"filter":"status:700"})",
         "Could not read status:700: Enter an HTTP status code from 100 to 599. Use key/operator/value tokens such as "
         "status>=500, method:POST, host~api, path^/v1, duration>0.5, is-ws, resp-body~error, "
         "req-header:authorization, url=~/v[0-9]+/."},
        {R"({"filter":"host~"})",
         "Could not read host~\"\": Enter a value for host. Use key/operator/value tokens such as status>=500, "
         "method:POST, host~api, path^/v1, duration>0.5, is-ws, resp-body~error, req-header:authorization, "
         "url=~/v[0-9]+/."},
        {R"({"contains":""})", "", {idText(3), idText(2), idText(1)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const ToolResult result = callListing("list_transactions", c.arguments.c_str(), s);
        EXPECT_EQ(result.isError, !c.error.empty());
        if (!c.error.empty()) {
            EXPECT_EQ(result.texts, std::vector<std::string>{c.error});
        } else {
            EXPECT_EQ(idsOf(parsed(result.texts.at(0))), c.ids);
        }
    }
}

TEST(TrafficListing, ContainsAndFiltersSeeRedactedValuesOnly) {
    TransactionSnapshot t = exchange(1, "https://api.example.com/v1/items?token=s3cret");
    t.requestHeaders = HeaderPairs{{"Content-Type", "application/json"}, {"Authorization", "Bearer s3cret"}};
    t.requestBody = bytes(R"({"note":"s3cret in a body"})");
    t.responseHeaders = HeaderPairs{{"Content-Type", "application/json"}};
    const auto reasons = [&](bool redact, const char* arguments) {
        const JSONValue result = parsed(callListing("list_transactions", arguments, snapshotOf({t}, redact)).texts.at(0));
        std::vector<std::string> out;
        for (const auto& row : *result["transactions"]->arrayValue()) {
            if (const auto* list = row["match_reasons"]) {
                for (const auto& reason : *list->arrayValue()) out.push_back(*reason.stringValue());
            } else {
                out.push_back("(no match_reasons)");
            }
        }
        return out;
    };
    using R = std::vector<std::string>;
    EXPECT_EQ(reasons(true, R"({"contains":"S3CRET"})"), R{"request_body"});
    EXPECT_EQ(reasons(false, R"({"contains":"S3CRET"})"), (R{"url", "request_header:Authorization", "request_body"}));
    EXPECT_EQ(reasons(true, R"({"contains":"content-type: application/json"})"),
              (R{"request_header:Content-Type", "response_header:Content-Type"}));
    EXPECT_EQ(reasons(true, R"({"filter":"url~s3cret"})"), R{});
    EXPECT_EQ(reasons(false, R"({"filter":"url~s3cret"})"), R{"(no match_reasons)"});
    EXPECT_EQ(reasons(true, R"({"filter":"req-body~s3cret"})"), R{"(no match_reasons)"});
    // A content-type filter cannot probe a content type the user hid.
    TrafficSnapshot hidden = snapshotOf({t});
    hidden.redaction.extraHeaderNames = {"Content-Type"};
    const auto count = [&](const TrafficSnapshot& snapshot, const char* arguments) {
        return parsed(callListing("list_transactions", arguments, snapshot).texts.at(0))["transactions"]->arrayValue()->size();
    };
    EXPECT_EQ(count(hidden, R"({"filter":"content-type~json"})"), 0u);
    EXPECT_EQ(count(snapshotOf({t}), R"({"filter":"content-type~json"})"), 1u);
}

TEST(TrafficListing, UncheckedNotesKeepTheNewestTwenty) {
    std::vector<UUID> newestFirst;
    for (int n = 25; n >= 1; --n) newestFirst.push_back(id(n));
    const JSONValue note = *uncheckedNote(newestFirst);
    EXPECT_EQ(*note["count"]->intValue(), 25);
    EXPECT_EQ(note["ids"]->arrayValue()->size(), 20u);
    EXPECT_EQ(*(*note["ids"])[std::int64_t{0}]->stringValue(), idText(25));
    std::vector<UUID> oldestFirst(newestFirst.rbegin(), newestFirst.rend());
    EXPECT_EQ(*uncheckedNoteOldestFirst(oldestFirst), note);
    EXPECT_EQ(uncheckedNote({}), std::nullopt);
}

// Captures long enough to be walked in parallel parts page, filter and search
// as short ones do.
TEST(TrafficListing, LongCapturesPageFilterAndSearchAlike) {
    std::vector<TransactionSnapshot> all;
    for (int n = 1; n <= 20000; ++n) {
        all.push_back(exchange(n, n == 3 ? "https://api.example.com/v1/needle" : "https://api.example.com/v1/items",
                               n % 1000 == 0 ? 500 : 200));
    }
    const TrafficSnapshot s = snapshotOf(std::move(all));

    std::vector<std::string> seen;
    std::string before;
    for (int page = 0; page < 5; ++page) {
        const std::string arguments =
            R"({"filter":"status>=500","limit":7)" + (before.empty() ? "" : R"(,"before":")" + before + "\"") + "}";
        const JSONValue result = parsed(callListing("list_transactions", arguments.c_str(), s).texts.at(0));
        for (auto& rowID : idsOf(result)) seen.push_back(rowID);
        if (result["next_before"]->isNull()) break;
        before = *result["next_before"]->stringValue();
        EXPECT_EQ(before, seen.back());
    }
    std::vector<std::string> expected;
    for (int n = 20000; n >= 1000; n -= 1000) expected.push_back(idText(n));
    EXPECT_EQ(seen, expected);

    const JSONValue found = parsed(callListing("list_transactions", R"({"contains":"NEEDLE"})", s).texts.at(0));
    EXPECT_EQ(idsOf(found), std::vector<std::string>{idText(3)});
    EXPECT_TRUE(found["next_before"]->isNull());
    EXPECT_EQ(found["transactions"]->arrayValue()->at(0)["match_reasons"]->jsonString(), R"(["url"])");

    const JSONValue after = parsed(callListing("list_transactions", ("{\"after\":\"" + idText(15500) + "\",\"limit\":200}").c_str(), s)
                                       .texts.at(0));
    EXPECT_EQ(after["transactions"]->arrayValue()->size(), 200u);
    EXPECT_EQ(*after["next_before"]->stringValue(), idText(19801));
    EXPECT_EQ(*after["latest_transaction_id"]->stringValue(), idText(20000));
}
