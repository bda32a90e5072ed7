#include <gtest/gtest.h>

#include <thread>

#include "Platform/Foundation/MainExecutor.hpp"
#include "TrafficTestSupport.hpp"
#include "VyreMCPServer/Traffic/WaitForTransactions.hpp"

using namespace vyre;
using namespace vyre::testing;
using namespace std::chrono_literals;

namespace {

MainExecutor& mainExecutor() {
    auto& main = MainExecutor::shared();
    main.adoptCurrentThread();
    return main;
}

struct Wait {
    std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
    std::optional<ToolResult> result;
    TaskHandle task;

    void start(const char* arguments) {
        auto provider = this->provider;
        auto* self = this;
        task = spawnOnMain([provider, self, arguments]() -> Task<void> {
            try {
                self->result = co_await TrafficTools::waitForTransactions(ToolArguments::of(JSONValue::parse(arguments)),
                                                                          provider, 20ms);
            } catch (const ToolFailure& failure) {
                self->result = ToolResult::error(failure.message);
            }
        });
    }
    // Runs the main thread for a while (or until the result is in).
    void runFor(std::chrono::milliseconds time) {
        const auto until = std::chrono::steady_clock::now() + time;
        mainExecutor().runUntil([&] { return result.has_value() || std::chrono::steady_clock::now() >= until; }, time + 1s);
    }
    JSONValue finish() {
        EXPECT_TRUE(mainExecutor().runUntil([&] { return result.has_value(); }, 20s));
        if (!result || result->isError) return JSONValue(result ? result->texts.at(0) : std::string("no result"));
        return parsed(result->texts.at(0));
    }
};

std::vector<std::string> ids(const JSONValue& result) {
    std::vector<std::string> out;
    if (const auto* rows = result["transactions"]) {
        for (const auto& row : *rows->arrayValue()) out.push_back(*row["id"]->stringValue());
    }
    return out;
}

TransactionSnapshot inFlight(int n) {
    TransactionSnapshot t = exchange(n);
    t.statusCode = std::nullopt;
    t.responseHeaders = std::nullopt;
    t.completionTime = std::nullopt;
    t.connectionState = ConnectionState::requestSent;
    return t;
}

}  // namespace

TEST(WaitForTransactions, OnlyTrafficFromTheStartOfTheCallCounts) {
    Wait wait;
    wait.provider->set(snapshotOf({exchange(1), exchange(2)}));
    wait.start(R"({"timeout_seconds":20})");
    wait.runFor(100ms);
    EXPECT_FALSE(wait.result);  // the two older matches do not count
    wait.provider->set(snapshotOf({exchange(1), exchange(2), inFlight(3)}));
    wait.runFor(100ms);
    EXPECT_FALSE(wait.result);  // in flight does not count by default
    wait.provider->set(snapshotOf({exchange(1), exchange(2), exchange(3)}));
    const JSONValue result = wait.finish();
    EXPECT_EQ(ids(result), std::vector<std::string>{idText(3)});
    EXPECT_EQ(result["timed_out"]->jsonString(), "false");
    EXPECT_EQ(result["in_flight"]->jsonString(), "0");
    EXPECT_GE(*result["waited_ms"]->intValue(), 200);
    EXPECT_EQ(*result["latest_transaction_id"]->stringValue(), idText(3));
}

TEST(WaitForTransactions, ImmediateAnswersAndCounts) {
    struct Case {
        std::string arguments;
        std::vector<TransactionSnapshot> snapshot;
        std::string expected;  // ids in order, then timed_out and in_flight
    };
    const auto after = R"("after":")" + idText(1) + "\"";
    const std::vector<Case> cases = {
        {R"({"timeout_seconds":0})", {exchange(1)}, "timed_out true in_flight 0"},
        {"{" + after + R"(,"timeout_seconds":0})", {exchange(1), inFlight(2), exchange(3)},
         "03 timed_out false in_flight 1"},
        {"{" + after + R"(,"timeout_seconds":0,"include_in_flight":true})", {exchange(1), inFlight(2), exchange(3)},
         "03 02 timed_out false in_flight 1"},
        {"{" + after + R"(,"min_count":3,"timeout_seconds":0})", {exchange(1), exchange(2), exchange(3), exchange(4), exchange(5), exchange(6)},
         "06 05 04 03 02 timed_out false in_flight 0"},
        {"{" + after + R"(,"limit":2,"min_count":2.0,"timeout_seconds":0})", {exchange(1), exchange(2), inFlight(3), exchange(4), exchange(5)},
         "05 04 timed_out false in_flight 1"},
        {"{" + after + R"(,"filter":"status>=500","timeout_seconds":0})", {exchange(1), exchange(2)}, "timed_out true in_flight 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        Wait wait;
        wait.provider->set(snapshotOf(c.snapshot));
        wait.start(c.arguments.c_str());
        const JSONValue result = wait.finish();
        std::string summary;
        for (const auto& each : ids(result)) summary += each.substr(34) + " ";
        summary += "timed_out " + result["timed_out"]->jsonString() + " in_flight " + result["in_flight"]->jsonString();
        EXPECT_EQ(summary, c.expected);
    }
}

TEST(WaitForTransactions, ClearedCapturesAndCancellation) {
    // A client's cursor that disappears fails the call at the next change.
    Wait clientCursor;
    clientCursor.provider->set(snapshotOf({exchange(1), exchange(2)}));
    const std::string arguments = R"({"after":")" + idText(2) + R"(","timeout_seconds":20})";
    clientCursor.start(arguments.c_str());
    clientCursor.runFor(60ms);
    clientCursor.provider->set(snapshotOf({exchange(3)}));
    EXPECT_EQ(*clientCursor.finish().stringValue(),
              "Unknown cursor 00000000-0000-0000-0000-000000000002: that transaction is no longer captured (the capture "
              "may have been cleared). Call get_status for a fresh latest_transaction_id.");

    // The implicit cursor is removed with older traffic: only captures after it count.
    Wait implicit;
    implicit.provider->set(snapshotOf({exchange(4), exchange(5)}));
    implicit.start(R"({"timeout_seconds":20})");
    implicit.runFor(60ms);
    implicit.provider->set(snapshotOf({exchange(4)}));  // 5, the cursor, removed; 4 is older
    implicit.runFor(100ms);
    EXPECT_FALSE(implicit.result);
    implicit.provider->set(snapshotOf({exchange(4), exchange(6)}));
    EXPECT_EQ(ids(implicit.finish()), std::vector<std::string>{idText(6)});

    Wait cancelled;
    cancelled.provider->set(snapshotOf({}));
    cancelled.start(R"({"timeout_seconds":20})");
    cancelled.runFor(60ms);
    cancelled.task.cancel();
    EXPECT_EQ(*cancelled.finish().stringValue(), "wait_for_transactions was cancelled.");
}

TEST(WaitForTransactions, ArgumentFailuresComeBeforeAnySnapshot) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {R"({"min_count":0})", "`min_count` must be an integer from 1 to 50."},
        {R"({"min_count":51})", "`min_count` must be an integer from 1 to 50."},
        {R"({"timeout_seconds":121})", "`timeout_seconds` must be an integer from 0 to 120."},
        {R"({"include_in_flight":"yes"})", "`include_in_flight` must be true or false."},
        {R"({"limit":201})", "`limit` must be an integer from 1 to 200."},
        {R"({"after":"00000000-0000-0000-0000-000000000009"})",
         "Unknown cursor 00000000-0000-0000-0000-000000000009: that transaction is no longer captured (the capture may "
         "have been cleared). Call get_status for a fresh latest_transaction_id."},
    };
    for (const auto& [arguments, message] : cases) {
        SCOPED_TRACE(arguments);
        Wait wait;
        wait.provider->set(snapshotOf({exchange(1)}));
        wait.start(arguments);
        EXPECT_EQ(*wait.finish().stringValue(), message);
        if (std::string_view(arguments).find("after") == std::string_view::npos) {
            EXPECT_EQ(wait.provider->snapshotsTaken(), 0);
        }
    }
}
