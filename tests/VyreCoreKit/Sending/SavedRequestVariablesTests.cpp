// Saved requests' variables: filled in before a send, captured from the
// answer after it and stored in the Space; and the whole road through the
// proxy with a real database.

#include <gtest/gtest.h>

#include <atomic>

#include "Platform/Database/TableRecord.hpp"
#include "ProxyEngine/Body/HTTPBodyText.hpp"
#include "ProxyEngine/Proxy/TestSite.hpp"
#include "Sending/SendingTestSupport.hpp"
#include "VyreCoreKit/Sending/ReplaySend.hpp"
#include "VyreFoundation/ManualSleepClock.hpp"

namespace vyre::testing {
namespace {

using namespace std::chrono_literals;
using CaptureKind = VariableCapture::Kind;
using SavedRequestVariables::CapturedVariables;

SavedRequestRecord loginRecord(std::string url) {
    SavedRequestRecord record;
    record.id = UUID::random();
    record.collectionID = UUID::random();
    record.name = "Login";
    record.method = "POST";
    record.url = std::move(url);
    record.headers = {{"Authorization", "Bearer {{token}}"}, {"X-{{header}}", "{{missing}}"}};
    record.body = R"({"user":"{{user}}"})";
    return record;
}

ReplayRequest savedSend(const SavedRequestRecord& record) {
    ReplayRequest request;
    request.source = {ReplayRequest::Source::Kind::savedRequest, record.id};
    request.transactionID = UUID::random();
    request.method = record.method;
    request.url = *URL::parse(record.url);
    for (const auto& header : record.headers) request.headers.push_back({header.name, header.value});
    request.body = record.body;
    request.timeout = 30s;
    return request;
}

// Records what the store was given; fails when told to.
struct StoreSpy {
    struct Call {
        RequestVariableValues found;
        std::size_t results = 0;
        std::string requestName;
        std::optional<UUID> spaceID;
        std::vector<UUID> ids;
    };
    std::shared_ptr<std::vector<Call>> calls = std::make_shared<std::vector<Call>>();
    std::optional<std::string> failure;

    SavedRequestVariables::CapturedVariableStore store() const {
        return [calls = calls, failure = failure](VariableSend::Outcome outcome, std::string requestName,
                                                  std::optional<UUID> spaceID, double,
                                                  std::function<UUID()> makeID) -> Task<std::optional<std::string>> {
            calls->push_back({outcome.found, outcome.results.size(), requestName, spaceID, {makeID(), makeID()}});
            co_return failure;
        };
    }
};

class SavedRequestVariablesTests : public CoordinatorFixture {
protected:
    void SetUp() override {
        CoordinatorFixture::SetUp();
        makeDatabase();
        // Not started: the traffic store is filled by hand.
        coordinator = ProxyCoordinator::make(loopbackConfiguration());
    }

    // A finished exchange in the coordinator's store under `id`.
    void answered(const UUID& id, std::string body, HeaderPairs headers = {{"Content-Type", "application/json"}}) {
        auto& store = coordinator->trafficStore();
        capture(store, id, "https://api.example.com/login", "POST", {}, std::nullopt, true);
        respond(store, id, 200, std::move(headers), SharedBytes(std::move(body)));
        mainExecutor().drain();
    }

    CapturedVariables captureAfter(const ReplayRequest& request, bool completed,
                                   SavedRequestVariables::CapturedVariableStore store) {
        return await([&] {
            return SavedRequestVariables::captureVariables(request, completed, Space::defaultID, *coordinator, database,
                                                           store);
        });
    }
};

TEST_F(SavedRequestVariablesTests, TheSpacesVariablesFillTheURLHeadersAndBodyAndUnknownNamesStay) {
    setVariable("token", "t0k", true);
    setVariable("user", "ann");
    setVariable("header", "Trace");
    setVariable("ver", "v2");
    const auto record = loginRecord("https://api.example.com/{{ver}}/login?as={{ user }}");
    const auto resolved = await([&] { return SavedRequestVariables::resolvingVariables(record, Space::defaultID, database); });
    EXPECT_EQ(resolved.url, "https://api.example.com/v2/login?as=ann");
    EXPECT_EQ(resolved.headers, (std::vector<OrderedHeader>{{"Authorization", "Bearer t0k"}, {"X-Trace", "{{missing}}"}}));
    EXPECT_EQ(resolved.body, R"({"user":"ann"})");
    EXPECT_EQ(resolved.id, record.id);
    EXPECT_EQ(resolved.collectionID, record.collectionID);
    EXPECT_EQ(resolved.name, record.name);
    EXPECT_EQ(resolved.method, record.method);

    // Variables of another Space are not used.
    const auto elsewhere = await([&] { return SavedRequestVariables::resolvingVariables(record, UUID::random(), database); });
    EXPECT_EQ(elsewhere.url, record.url);
    EXPECT_EQ(elsewhere.headers, (std::vector<OrderedHeader>{{"Authorization", "Bearer {{token}}"}, {"X-{{header}}", "{{missing}}"}}));
}

TEST_F(SavedRequestVariablesTests, ARequestWithoutPlaceholdersIsReturnedUnchangedWithoutReadingTheDatabase) {
    // Every connection the pool opens is counted; readers open at their first read.
    auto opened = std::make_shared<std::atomic<int>>(0);
    DatabaseConfiguration configuration;
    configuration.preparations.push_back([opened](Database&) { ++*opened; });
    auto counted = DatabasePool::open(database->path(), configuration);
    const int writerOnly = opened->load();

    SavedRequestRecord plain;
    plain.id = UUID::random();
    plain.method = "GET";
    plain.url = "https://api.example.com/{ not } {{}}";
    plain.headers = {{"Accept", "*/*"}};
    plain.body = "{{ bad name }}";
    EXPECT_EQ(await([&] { return SavedRequestVariables::resolvingVariables(plain, Space::defaultID, counted); }), plain);
    EXPECT_EQ(opened->load(), writerOnly);

    plain.url = "https://api.example.com/{{token}}";
    EXPECT_EQ(await([&] { return SavedRequestVariables::resolvingVariables(plain, Space::defaultID, counted); }), plain);
    EXPECT_GT(opened->load(), writerOnly);
}

TEST_F(SavedRequestVariablesTests, OnlyASavedRequestWithCaptureRulesHasCaptures) {
    const auto withRules = loginRecord("https://api.example.com/login");
    saveRequest(withRules, {{UUID::random(), "session", CaptureKind::jsonPath, "$.token"}});
    auto withoutRules = loginRecord("https://api.example.com/other");
    withoutRules.collectionID = withRules.collectionID;
    saveRequest(withoutRules, {});
    auto replay = savedSend(withRules);
    replay.source = {ReplayRequest::Source::Kind::transaction, withRules.id};
    auto unknown = withRules;
    unknown.id = UUID::random();
    auto unmigrated = DatabasePool::openTemporary();

    struct Case {
        std::string label;
        ReplayRequest request;
        std::shared_ptr<DatabasePool> database;
        bool expected;
    };
    for (const auto& c : {Case{"rules", savedSend(withRules), database, true},
                          Case{"no rules", savedSend(withoutRules), database, false},
                          Case{"a replayed capture", replay, database, false},
                          Case{"unknown saved request", savedSend(unknown), database, false},
                          Case{"unreadable database", savedSend(withRules), unmigrated, false}}) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(await([&] { return SavedRequestVariables::hasCaptures(c.request, c.database); }), c.expected);
    }
    std::filesystem::remove(unmigrated->path());
}

TEST_F(SavedRequestVariablesTests, FoundValuesAreStoredOnceAndTheirNamesReportedInOrder) {
    const auto record = loginRecord("https://api.example.com/login");
    saveRequest(record, {
                            {UUID::random(), "user", CaptureKind::jsonPath, "$.user.name"},
                            {UUID::random(), "session", CaptureKind::jsonPath, "$.access_token"},
                            {UUID::random(), "bad name", CaptureKind::jsonPath, "$.access_token"},
                            {UUID::random(), "empty", CaptureKind::header, "  "},
                            {UUID::random(), "absent", CaptureKind::header, "X-None"},
                            {UUID::random(), " session ", CaptureKind::header, "X-Session"},  // the later rule wins
                        });
    const auto request = savedSend(record);
    answered(request.transactionID, R"({"access_token":"from-body","user":{"name":"ann"}})",
             {{"Content-Type", "application/json"}, {"X-Session", "from-header"}});

    StoreSpy spy;
    const auto captured = captureAfter(request, true, spy.store());
    EXPECT_EQ(captured, (CapturedVariables{{"session", "user"}, std::nullopt}));
    ASSERT_EQ(spy.calls->size(), 1u);
    const auto& call = spy.calls->front();
    EXPECT_EQ(call.found, (RequestVariableValues{{"session", "from-header"}, {"user", "ann"}}));
    EXPECT_EQ(call.results, 4u);  // one per valid rule
    EXPECT_EQ(call.requestName, "Login");
    EXPECT_EQ(call.spaceID, Space::defaultID);
    EXPECT_NE(call.ids[0], call.ids[1]);

    // A store that refuses: nothing reported as stored, the failure kept.
    StoreSpy refusing;
    refusing.failure = "The selected collection is no longer available in this Space.";
    EXPECT_EQ(captureAfter(request, true, refusing.store()),
              (CapturedVariables{{}, std::string("The selected collection is no longer available in this Space.")}));
}

TEST_F(SavedRequestVariablesTests, NothingIsCapturedForOtherSendsOrWithoutAStore) {
    const auto record = loginRecord("https://api.example.com/login");
    saveRequest(record, {{UUID::random(), "session", CaptureKind::jsonPath, "$.access_token"}});
    auto noRules = loginRecord("https://api.example.com/none");
    saveRequest(noRules, {});
    const auto request = savedSend(record);
    answered(request.transactionID, R"({"access_token":"t"})");
    auto replay = request;
    replay.source = {ReplayRequest::Source::Kind::transaction, request.transactionID};
    auto unknown = request;
    unknown.source.id = UUID::random();
    auto withoutRules = savedSend(noRules);
    withoutRules.transactionID = request.transactionID;

    StoreSpy spy;
    struct Case {
        std::string label;
        ReplayRequest request;
        bool completed;
        bool hasStore;
    };
    for (const auto& c : {Case{"not completed", request, false, true}, Case{"a replayed capture", replay, true, true},
                          Case{"no store", request, true, false}, Case{"unknown saved request", unknown, true, true},
                          Case{"no capture rules", withoutRules, true, true}}) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(captureAfter(c.request, c.completed, c.hasStore ? spy.store() : nullptr), CapturedVariables{});
    }
    EXPECT_TRUE(spy.calls->empty());
}

TEST_F(SavedRequestVariablesTests, AResponseThatDoesNotFinishWithinFiveSecondsFindsNothing) {
    const auto record = loginRecord("https://api.example.com/login");
    saveRequest(record, {{UUID::random(), "session", CaptureKind::jsonPath, "$.access_token"}});
    const auto request = savedSend(record);
    capture(coordinator->trafficStore(), request.transactionID, "https://api.example.com/login", "POST", {}, std::nullopt, true);

    auto clock = std::make_shared<ManualSleepClock>();
    StoreSpy spy;
    auto pending = startOnMain([&] {
        return SavedRequestVariables::captureVariables(request, true, Space::defaultID, *coordinator, database, spy.store(),
                                                       clock);
    });
    ASSERT_TRUE(mainExecutor().runUntil([&] { return clock->sleeperCount() == 1; }, std::chrono::seconds(30)));
    for (int step = 0; step < 100 && !pending.done(); ++step) {
        clock->advance(50ms);
        mainExecutor().drain();
    }
    EXPECT_EQ(pending.get(), CapturedVariables{});
    ASSERT_EQ(spy.calls->size(), 1u);
    EXPECT_TRUE(spy.calls->front().found.empty());
    EXPECT_EQ(spy.calls->front().results, 1u);
}

class SavedRequestLoopbackTests : public CoordinatorFixture {};

TEST_F(SavedRequestLoopbackTests, ASavedRequestIsSentWithItsVariablesCapturedAndItsAnswerStoredAsAVariable) {
    auto& trust = OriginTrust::shared();
    TestSite site(trust.serverTLS, {{"/login", {"application/json", R"({"access_token":"fresh-123","expires":60})"}}});
    startCoordinator();
    makeDatabase();
    setVariable("token", "t0k", true);
    setVariable("user", "ann");
    auto record = loginRecord("https://localhost:" + std::to_string(site.port()) + "/login?as={{user}}");
    record.headers = {{"Authorization", "Bearer {{token}}"}};
    saveRequest(record, {{UUID::random(), "session", CaptureKind::jsonPath, "$.access_token"}});

    const auto resolved = await([&] { return SavedRequestVariables::resolvingVariables(record, Space::defaultID, database); });
    const auto request = savedSend(resolved);
    EXPECT_TRUE(await([&] { return ReplaySend::run(request, ReplaySend::sender(*coordinator)); }));
    EXPECT_TRUE(await([&] { return SavedRequestVariables::hasCaptures(request, database); }));
    const auto captured = await([&] {
        return SavedRequestVariables::captureVariables(request, true, Space::defaultID, *coordinator, database, databaseStore());
    });
    EXPECT_EQ(captured, (CapturedVariables{{"session"}, std::nullopt}));
    EXPECT_EQ(variables().at("session"), "fresh-123");
    EXPECT_EQ(variables().at("token"), "t0k");

    // Captured like any client's request: intercepted, under the chosen id.
    const auto transaction = coordinator->trafficStore().transaction(request.transactionID);
    ASSERT_TRUE(transaction);
    EXPECT_TRUE(transaction->isSentByVyre());
    EXPECT_TRUE(transaction->isHTTPS());
    EXPECT_EQ(transaction->url().absoluteString(), "https://localhost:" + std::to_string(site.port()) + "/login?as=ann");
    EXPECT_EQ(HTTPBodyText::headerValue("Authorization", transaction->requestHeaders()), "Bearer t0k");
    EXPECT_EQ(transaction->requestBody()->view(), R"({"user":"ann"})");
    std::lock_guard lock(site.log->mutex());
    EXPECT_EQ(site.log->requests, std::vector<std::string>{"POST /login?as=ann"});
}

}  // namespace
}  // namespace vyre::testing
