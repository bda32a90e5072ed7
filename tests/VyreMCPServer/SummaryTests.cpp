#include <gtest/gtest.h>

#include <algorithm>

#include "TrafficTestSupport.hpp"
#include "VyreMCPServer/Traffic/TrafficTools.hpp"

using namespace vyre;
using namespace vyre::testing;

namespace {

JSONValue summarize(const char* arguments, const TrafficSnapshot& snapshot) {
    const ToolResult result = *TrafficTools::snapshotTool("summarize_traffic", ToolArguments::of(parsed(arguments)), snapshot);
    if (result.isError) return JSONValue(result.texts.at(0));
    return parsed(result.texts.at(0));
}

}  // namespace

TEST(SummarizeTraffic, GroupsStatisticsAndRunsAreByteExact) {
    std::vector<TransactionSnapshot> all;
    all.push_back(exchange(1, "https://beta.test/users/1"));
    all.push_back(exchange(2, "https://alpha.test/users/2"));
    all.push_back(exchange(3, "https://alpha.test/users/3", 404));
    all.push_back(exchange(4, "https://beta.test/users/4", 500));
    all[3].connectionState = ConnectionState::failed;  // a failure with 500 counts once
    all[0].completionTime = all[0].startTime.addingSeconds(0.1);
    all[1].completionTime = all[1].startTime.addingSeconds(0.2);
    all[2].completionTime = all[2].startTime.addingSeconds(0.3004);
    all[3].completionTime = std::nullopt;
    all[0].nPlusOneGroup = all[1].nPlusOneGroup = id(1);
    all[2].duplicateOf = id(2);
    all[2].responseSize = 4000;
    TransactionSnapshot waiting = exchange(5, "https://alpha.test/health?verbose=1");
    waiting.connectionState = ConnectionState::responseHeaderReceived;
    waiting.completionTime = std::nullopt;
    all.push_back(waiting);

    EXPECT_EQ(summarize("{}", snapshotOf(all)).jsonString(),
              R"({"group_by":"host","groups":[)"
              R"({"count":3,"duplicates":1,"error_rate":0.333,"errors":1,"in_flight":1,"key":"alpha.test",)"
              R"("latest_id":"00000000-0000-0000-0000-000000000005","max_response_bytes":4000,"n_plus_one":1,"p50_ms":200,)"
              R"("p95_ms":300,"slowest_id":"00000000-0000-0000-0000-000000000003"},)"
              R"({"count":2,"duplicates":0,"error_rate":0.5,"errors":1,"in_flight":0,"key":"beta.test",)"
              R"("latest_id":"00000000-0000-0000-0000-000000000004","max_response_bytes":11,"n_plus_one":1,"p50_ms":100,)"
              R"("p95_ms":100,"slowest_id":"00000000-0000-0000-0000-000000000001"}],)"
              R"("latest_transaction_id":"00000000-0000-0000-0000-000000000005",)"
              R"("n_plus_one_runs":[{"call":"GET beta.test/users/{id}","count":2,)"
              R"("first_id":"00000000-0000-0000-0000-000000000001"}],"other_groups":0,)"
              R"("totals":{"count":5,"duplicates":1,"error_rate":0.4,"errors":2,"in_flight":1,)"
              R"("latest_id":"00000000-0000-0000-0000-000000000005","max_response_bytes":4000,"n_plus_one":2,)"
              R"("p50_ms":200,"p95_ms":300,"slowest_id":"00000000-0000-0000-0000-000000000003"}})");

    const auto keys = [&](const char* arguments) {
        std::vector<std::string> out;
        const JSONValue result = summarize(arguments, snapshotOf(all));
        for (const auto& group : *result["groups"]->arrayValue()) {
            out.push_back(*group["key"]->stringValue() + "=" + std::to_string(*group["count"]->intValue()));
        }
        return out;
    };
    using K = std::vector<std::string>;
    EXPECT_EQ(keys(R"({"group_by":"status"})"), (K{"200=3", "404=1", "500=1"}));
    EXPECT_EQ(keys(R"({"group_by":"path","limit":2})"), (K{"alpha.test/health=1", "alpha.test/users/2=1"}));
    EXPECT_EQ(*summarize(R"({"group_by":"path","limit":2})", snapshotOf(all))["other_groups"]->intValue(), 3);
    EXPECT_EQ(keys(R"({"group_by":"method","filter":"status>=400"})"), (K{"GET=2"}));
    all[4].statusCode = std::nullopt;
    all[4].responseHeaders = std::nullopt;
    EXPECT_EQ(keys(R"({"group_by":"content_type"})"), (K{"application/json=4", "unknown=1"}));
    EXPECT_EQ(keys(R"({"group_by":"status"})"), (K{"200=2", "404=1", "500=1", "no_response=1"}));
}

TEST(SummarizeTraffic, EmptySelectionsAndFailures) {
    EXPECT_EQ(summarize(R"({"group_by":"method"})", snapshotOf({})).jsonString(),
              R"({"group_by":"method","groups":[],"latest_transaction_id":null,"n_plus_one_runs":[],"other_groups":0,)"
              R"("totals":{"count":0,"duplicates":0,"error_rate":null,"errors":0,"in_flight":0,"latest_id":null,)"
              R"("max_response_bytes":null,"n_plus_one":0,"p50_ms":null,"p95_ms":null,"slowest_id":null}})");
    const std::string oneOf = "`group_by` must be one of: host, path, status, method, content_type.";
    EXPECT_EQ(*summarize(R"({"group_by":"Host"})", snapshotOf({})).stringValue(), oneOf);
    EXPECT_EQ(*summarize(R"({"group_by":""})", snapshotOf({})).stringValue(), oneOf);
    EXPECT_EQ(*summarize(R"({"group_by":3})", snapshotOf({})).stringValue(), "`group_by` must be a string.");
    EXPECT_EQ(*summarize(R"({"limit":51})", snapshotOf({})).stringValue(), "`limit` must be an integer from 1 to 50.");
}

TEST(SummarizeTraffic, NearestRankPercentiles) {
    const auto p = [](double fraction, std::vector<double> seconds) {
        return TrafficSummary::percentileMilliseconds(fraction, seconds);
    };
    std::vector<double> twenty;
    for (int i = 1; i <= 20; ++i) twenty.push_back(i / 10.0);
    EXPECT_EQ(p(0.5, twenty), JSONValue(1000));
    EXPECT_EQ(p(0.95, twenty), JSONValue(1900));
    EXPECT_EQ(p(0.5, {0.25}), JSONValue(250));
    EXPECT_EQ(p(0.5, {0.1, 0.2}), JSONValue(100));
    EXPECT_EQ(p(0.95, {0.1, 0.2}), JSONValue(200));
    EXPECT_EQ(p(0.5, {0.0025}), JSONValue(3));  // half away from zero
    EXPECT_TRUE(p(0.5, {}).isNull());
}

// A capture long enough to be judged and grouped in parallel parts: groups
// keep capture order, so ties go to the earliest as in a short one.
TEST(SummarizeTraffic, LongCapturesGroupInCaptureOrder) {
    constexpr int count = 20000;
    std::vector<TransactionSnapshot> all;
    for (int n = 1; n <= count; ++n) {
        TransactionSnapshot t = exchange(n, "https://h" + std::to_string(n % 7) + ".test/items/" + std::to_string(n));
        t.completionTime = t.startTime.addingSeconds((n % 1000) / 1000.0);
        all.push_back(std::move(t));
    }
    const JSONValue result = summarize("{}", snapshotOf(all));
    // The slowest of those with the residue `host` (any for -1): the first on equal durations.
    const auto slowestOf = [&](int host) {
        int slowest = 0;
        double longest = 0;
        for (int n = 1; n <= count; ++n) {
            if (host >= 0 && n % 7 != host) continue;
            const auto& t = all[static_cast<std::size_t>(n - 1)];
            const double seconds = t.completionTime->secondsSince(t.startTime);
            if (slowest == 0 || seconds > longest) {
                slowest = n;
                longest = seconds;
            }
        }
        return idText(slowest);
    };
    const JSONValue& totals = *result["totals"];
    EXPECT_EQ(*totals["count"]->intValue(), count);
    // Every duration from 0 to 999 ms twenty times: the 10,000th and 19,000th smallest.
    EXPECT_EQ(*totals["p50_ms"]->intValue(), 499);
    EXPECT_EQ(*totals["p95_ms"]->intValue(), 949);
    EXPECT_EQ(*totals["slowest_id"]->stringValue(), slowestOf(-1));
    EXPECT_EQ(*totals["latest_id"]->stringValue(), idText(count));

    const auto& groups = *result["groups"]->arrayValue();
    ASSERT_EQ(groups.size(), 7u);
    std::vector<std::string> keys;
    for (const auto& group : groups) {
        const int host = std::stoi(group["key"]->stringValue()->substr(1));
        keys.push_back(*group["key"]->stringValue());
        const int members = count / 7 + (host >= 1 && host <= count % 7 ? 1 : 0);
        const int latest = count - ((count - host) % 7 + 7) % 7;
        EXPECT_EQ(*group["count"]->intValue(), members);
        EXPECT_EQ(*group["latest_id"]->stringValue(), idText(latest));
        EXPECT_EQ(*group["slowest_id"]->stringValue(), slowestOf(host));
    }
    // 20,000 = 7 × 2,857 + 1: h1.test has one more; the rest in key order.
    EXPECT_EQ(keys, (std::vector<std::string>{"h1.test", "h0.test", "h2.test", "h3.test", "h4.test", "h5.test", "h6.test"}));

    // Every path its own group: the first in key order are shown, the rest counted.
    std::vector<std::string> paths;
    for (int n = 1; n <= count; ++n) paths.push_back("h" + std::to_string(n % 7) + ".test/items/" + std::to_string(n));
    std::sort(paths.begin(), paths.end());
    const JSONValue byPath = summarize(R"({"group_by":"path","limit":3})", snapshotOf(all));
    std::vector<std::string> shown;
    for (const auto& group : *byPath["groups"]->arrayValue()) shown.push_back(*group["key"]->stringValue());
    EXPECT_EQ(shown, std::vector<std::string>(paths.begin(), paths.begin() + 3));
    EXPECT_EQ(*byPath["other_groups"]->intValue(), count - 3);
}

// Keys of equal groups are ordered by their canonically composed text, and
// two spellings of one text stay two groups in byte order.
TEST(SummarizeTraffic, KeysOrderByTheirComposedText) {
    std::vector<TransactionSnapshot> all;
    for (const char* method : {"\u00C9", "F", "E\u0301"}) {
        for (int copy = 0; copy < 2; ++copy) {
            TransactionSnapshot t = exchange(static_cast<int>(all.size()) + 1);
            t.method = method;
            all.push_back(std::move(t));
        }
    }
    TransactionSnapshot once = exchange(7);
    once.method = "A";
    all.push_back(std::move(once));
    const JSONValue result = summarize(R"({"group_by":"method"})", snapshotOf(all));
    std::vector<std::string> keys;
    for (const auto& group : *result["groups"]->arrayValue()) {
        keys.push_back(*group["key"]->stringValue() + "=" + std::to_string(*group["count"]->intValue()));
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"F=2", "E\u0301=2", "\u00C9=2", "A=1"}));
}
