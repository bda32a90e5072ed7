#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "TrafficTestSupport.hpp"

using namespace vyre;
using namespace vyre::testing;

namespace {

class TrafficStoreIngest : public ::testing::Test {
protected:
    void SetUp() override {
        mainExecutor();
        store.setRecordingObserver(log);
        store.setUsageObserver([this](const TrafficUsage& usage) { usages.push_back(usage); });
    }

    TrafficStore store;
    std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
    std::vector<TrafficUsage> usages;
};

AppliedRule appliedRuleOf(AppliedRule::Kind kind, const UUID& ruleID = UUID::random()) {
    return AppliedRule{ruleID, "rule", kind, AppliedRule::Phase::request};
}

}  // namespace

TEST_F(TrafficStoreIngest, CapturesFromManyThreadsEndOrderedNumberedAndIndexed) {
    constexpr int kThreads = 6, kPerThread = 400;
    std::vector<std::vector<UUID>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int n = 0; n < kThreads; ++n) {
        threads.emplace_back([&, n] {
            for (int i = 0; i < kPerThread; ++i) {
                const UUID id = UUID::random();
                ids[n].push_back(id);
                capture(store, id, "http://host" + std::to_string(n) + ".test/item/" + std::to_string(i), "POST",
                        {{"Content-Type", "text/plain"}}, bytes(std::string(100, 'x')));
                respond(store, id, 200, {{"A", "bc"}}, bytes(std::string(10, 'y')), i % 2 == 0);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    drainMain();

    const auto& transactions = store.transactions();
    ASSERT_EQ(transactions.size(), std::size_t{kThreads * kPerThread});
    EXPECT_EQ(store.nextSequenceNumber(), kThreads * kPerThread + 1);
    std::vector<std::size_t> nextOfThread(kThreads, 0);
    for (std::size_t i = 0; i < transactions.size(); ++i) {
        const auto& t = *transactions[i];
        EXPECT_EQ(t.sequenceNumber(), static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(store.transactionIndex().at(t.id()), static_cast<std::int64_t>(i));
        EXPECT_EQ(t.requestSize(), 12 + 10 + 4 + 100);
        EXPECT_EQ(t.responseSize(), 1 + 2 + 4 + 10);
        const int thread = t.host()[4] - '0';
        const std::size_t k = nextOfThread[thread]++;
        ASSERT_EQ(t.id(), ids[thread][k]) << "captures of one thread keep their order";
        EXPECT_EQ(t.connectionState(), k % 2 == 0 ? ConnectionState::completed : ConnectionState::responseHeaderReceived);
        EXPECT_EQ(t.completionTime().has_value(), k % 2 == 0);
    }
    EXPECT_EQ(store.hostCounts().size(), std::size_t{kThreads});
    EXPECT_EQ(store.requestCount("host3.test"), kPerThread);
    EXPECT_EQ(store.listVersion(), 2 * kThreads * kPerThread);
    EXPECT_EQ(usages.size(), std::size_t{kThreads * kPerThread});
    EXPECT_FALSE(store.isEmpty());
}

TEST_F(TrafficStoreIngest, FirstRequestsAndTheirVersions) {
    const UUID a = id(1), b = id(2);
    capture(store, a, "http://a.test/");
    drainMain();
    EXPECT_EQ(store.listChanges(0), (TrafficListChangeBatch{1, {a}, false}));
    EXPECT_EQ(store.updateVersion(), 1);
    capture(store, b, "http://a.test/x");
    drainMain();
    EXPECT_EQ(store.transaction(a)->sequenceNumber(), 1);
    EXPECT_EQ(store.transaction(b)->sequenceNumber(), 2);
    EXPECT_EQ(store.nextSequenceNumber(), 3);
    EXPECT_EQ(store.transaction(a)->connectionState(), ConnectionState::requestSent);
    EXPECT_EQ(log->names(), (std::vector<std::string>{"request", "request"}));
}

TEST_F(TrafficStoreIngest, PausedStoreDropsRequestsItDidNotSend) {
    store.setPaused(true);
    const auto versions = [&] { return std::tuple(store.listVersion(), store.updateVersion(), store.nextSequenceNumber()); };
    const auto before = versions();

    capture(store, id(1), "http://a.test/");  // no verification observer
    auto watcher = std::make_shared<ProbeWatcherFake>();
    store.setVerificationObserver(watcher);
    capture(store, id(2), "http://a.test/");  // observer says no
    EXPECT_EQ(watcher->asked.load(), 1);
    {
        auto expiring = std::make_shared<ProbeWatcherFake>();
        store.setVerificationObserver(expiring);
    }
    capture(store, id(3), "http://a.test/probe");  // observer gone
    drainMain();
    EXPECT_TRUE(store.transactions().empty());
    EXPECT_TRUE(store.verificationOnlyTransactions().empty());
    EXPECT_EQ(versions(), before);
    EXPECT_TRUE(log->calls.empty());

    capture(store, id(4), "http://a.test/", "GET", {}, std::nullopt, /*isSentByVyre=*/true);
    drainMain();
    ASSERT_EQ(store.transactions().size(), 1u);
    EXPECT_EQ(store.transactions()[0]->sequenceNumber(), 1);
    EXPECT_TRUE(store.transactions()[0]->isSentByVyre());
}

TEST_F(TrafficStoreIngest, PausedStoreAdmitsClaimedProbesAsVerificationOnly) {
    auto watcher = std::make_shared<ProbeWatcherFake>();
    store.setVerificationObserver(watcher);
    store.setPaused(true);
    const auto listVersion = store.listVersion();
    const auto updateVersion = store.updateVersion();

    const UUID probe = id(1);
    capture(store, probe, "https://probe.test/probe/https");
    drainMain();
    ASSERT_EQ(store.verificationOnlyTransactions().size(), 1u);
    const auto held = store.verificationOnlyTransactions().at(probe);
    EXPECT_EQ(held->sequenceNumber(), store.nextSequenceNumber());
    EXPECT_EQ(store.nextSequenceNumber(), 1);
    EXPECT_EQ(watcher->updates, std::vector<UUID>{probe});
    EXPECT_FALSE(store.transaction(probe));
    EXPECT_EQ(store.listVersion(), listVersion);
    EXPECT_EQ(store.updateVersion(), updateVersion);

    respond(store, probe, 200, {}, std::nullopt, /*complete=*/false);
    drainMain();
    EXPECT_EQ(held->connectionState(), ConnectionState::responseHeaderReceived);
    EXPECT_EQ(store.verificationOnlyTransactions().size(), 1u);
    respond(store, probe, 200);
    drainMain();
    EXPECT_TRUE(store.verificationOnlyTransactions().empty());
    EXPECT_EQ(held->connectionState(), ConnectionState::completed);
    EXPECT_EQ(watcher->updates.size(), 3u);
    EXPECT_TRUE(log->calls.empty());
    EXPECT_EQ(store.listVersion(), listVersion);

    // A probe that fails leaves as well; upgrades and rules for one are ignored.
    capture(store, id(2), "https://probe.test/probe/http");
    store.markWebSocket(id(2));
    store.recordAppliedRule(appliedRuleOf(AppliedRule::Kind::rewrite), id(2));
    drainMain();
    EXPECT_FALSE(store.verificationOnlyTransactions().at(id(2))->isWebSocket());
    store.markFailed(id(2));
    drainMain();
    EXPECT_TRUE(store.verificationOnlyTransactions().empty());
    EXPECT_EQ(watcher->updates.size(), 5u);

    // Once capture runs again, a listed probe is reported too.
    store.setPaused(false);
    capture(store, id(3), "https://probe.test/probe/https");
    drainMain();
    EXPECT_TRUE(store.transaction(id(3)));
    EXPECT_EQ(watcher->updates.back(), id(3));
}

TEST_F(TrafficStoreIngest, ResponsesSetSizesContentTypeAndState) {
    const UUID a = id(1);
    capture(store, a, "http://a.test/");
    respond(store, a, 200, {{"A", "bc"}}, bytes("0123456789"));
    drainMain();
    auto t = store.transaction(a);
    EXPECT_EQ(t->responseSize(), 17);
    EXPECT_TRUE(t->hasResponseBody());
    EXPECT_EQ(t->contentType(), ContentType(ContentType::Kind::unknown));
    respond(store, a, 200, {{"A", "bc"}, {"CONTENT-TYPE", "application/json"}, {"Content-Type", "text/html"}});
    drainMain();
    EXPECT_EQ(t->responseSize(), 7 + 12 + 16 + 4 + 12 + 9 + 4);
    EXPECT_FALSE(t->hasResponseBody());
    EXPECT_EQ(t->contentType(), ContentType(ContentType::Kind::json));
    EXPECT_EQ(t->connectionState(), ConnectionState::completed);

    respond(store, a, 200, {{"A", "bc"}}, std::nullopt, /*complete=*/false);
    drainMain();
    EXPECT_EQ(t->responseSize(), 7);
    EXPECT_FALSE(t->completionTime());
    EXPECT_EQ(t->connectionState(), ConnectionState::responseHeaderReceived);

    store.markFailed(a);
    drainMain();
    const auto failedAt = t->completionTime();
    ASSERT_TRUE(failedAt);
    respond(store, a, 503, {{"Content-Type", "text/html"}}, bytes("x"));
    drainMain();
    EXPECT_EQ(t->connectionState(), ConnectionState::failed);
    EXPECT_EQ(t->completionTime(), failedAt);
    EXPECT_EQ(t->statusCode(), 503);
    EXPECT_EQ(t->contentType(), ContentType(ContentType::Kind::html));
    EXPECT_TRUE(t->firstByteTime());

    const UUID b = id(2);
    capture(store, b, "http://a.test/b");
    respond(store, b);
    store.markFailed(b);
    drainMain();
    EXPECT_EQ(store.transaction(b)->connectionState(), ConnectionState::failed);
    EXPECT_EQ(log->names(), (std::vector<std::string>{"request", "response", "response", "response", "failure", "response",
                                                      "request", "response", "failure"}));
}

TEST_F(TrafficStoreIngest, StepsForUnknownIdsChangeNothing) {
    capture(store, id(1), "http://a.test/");
    drainMain();
    const auto versions = std::pair(store.listVersion(), store.updateVersion());
    const UUID unknown = id(99);
    respond(store, unknown);
    store.markFailed(unknown);
    store.markWebSocket(unknown);
    store.appendWebSocketMessage(WebSocketMessage{}, unknown);
    store.recordAppliedRule(appliedRuleOf(AppliedRule::Kind::breakpoint), unknown);
    store.setModifiedResponse(ModifiedResponse{}, unknown);
    drainMain();
    EXPECT_EQ(std::pair(store.listVersion(), store.updateVersion()), versions);
    EXPECT_EQ(log->calls.size(), 1u);
    EXPECT_EQ(usages.size(), 1u);
}

TEST_F(TrafficStoreIngest, TunnelsAreAnnouncedButNotCounted) {
    capture(store, id(1), "http://a.test:443", "CONNECT");
    drainMain();
    EXPECT_TRUE(usages.empty());
    EXPECT_EQ(log->names(), std::vector<std::string>{"request"});
    capture(store, id(2), "http://a.test:443", "connect");
    drainMain();
    EXPECT_EQ(usages, std::vector<TrafficUsage>{TrafficUsage::captured()});
}

TEST_F(TrafficStoreIngest, RulesMessagesAndModifiedResponses) {
    const UUID a = id(1);
    capture(store, a, "http://a.test/");
    drainMain();
    usages.clear();
    const auto versions = [&] { return std::pair(store.listVersion(), store.updateVersion()); };

    auto before = versions();
    const auto breakpoint = appliedRuleOf(AppliedRule::Kind::breakpoint);
    store.recordAppliedRule(breakpoint, a);
    store.recordAppliedRule(breakpoint, a);
    drainMain();
    EXPECT_EQ(versions(), std::pair(before.first + 1, before.second + 1));
    EXPECT_EQ(usages, std::vector<TrafficUsage>{TrafficUsage::ruleApplied(breakpoint)});

    for (auto kind : {AppliedRule::Kind::rewrite, AppliedRule::Kind::mapLocal}) {
        before = versions();
        store.recordAppliedRule(appliedRuleOf(kind), a);
        drainMain();
        EXPECT_EQ(versions(), std::pair(before.first, before.second + 1));
    }

    before = versions();
    store.appendWebSocketMessage(WebSocketMessage{UUID::random(), Date{1}, WebSocketMessage::Direction::sent,
                                                  WebSocketMessage::Opcode::text, bytes("hi")}, a);
    store.appendWebSocketMessage(WebSocketMessage{}, a);
    store.setModifiedResponse(ModifiedResponse{418, std::nullopt, {}, bytes("tea")}, a);
    drainMain();
    EXPECT_EQ(versions(), std::pair(before.first, before.second + 3));
    const auto t = store.transaction(a);
    EXPECT_EQ(t->webSocketMessageCount(), 2);
    EXPECT_EQ(t->webSocketMessages()[0].payload.view(), "hi");
    EXPECT_EQ(t->modifiedResponse()->statusCode, 418);

    std::vector<std::int64_t> sortOrders;
    for (const auto& call : log->calls) {
        if (call.name == "message") sortOrders.push_back(call.sortOrder);
    }
    EXPECT_EQ(sortOrders, (std::vector<std::int64_t>{0, 1}));
    EXPECT_EQ(log->names(), (std::vector<std::string>{"request", "rule", "rule", "rule", "message", "message", "modified"}));
}

TEST_F(TrafficStoreIngest, NPlusOneMarksSkipWebSocketsAndRemovedCalls) {
    std::vector<UUID> ids;
    for (int i = 1; i <= 4; ++i) {
        ids.push_back(id(i));
        capture(store, ids.back(), "https://api.test/users/" + std::to_string(i));
    }
    drainMain();
    store.markWebSocket(ids[1]);
    drainMain();
    store.removeTransactions({ids[2]});
    ids.push_back(id(5));
    capture(store, ids[4], "https://api.test/users/5");
    drainMain();

    const UUID group = ids[0];
    EXPECT_EQ(store.transaction(ids[0])->nPlusOneGroup(), group);
    EXPECT_EQ(store.transaction(ids[3])->nPlusOneGroup(), group);
    EXPECT_EQ(store.transaction(ids[4])->nPlusOneGroup(), group);
    EXPECT_FALSE(store.transaction(ids[1])->nPlusOneGroup());
    EXPECT_EQ(store.trafficListChangeRecords().back().changedTransactionIDs, (std::vector<UUID>{ids[4], ids[0], ids[3]}));
    ASSERT_EQ(log->calls.back().name, "updated");
    EXPECT_EQ(log->calls.back().updated, (std::vector<UUID>{ids[0], ids[3]}));
    std::vector<UUID> runIDs;
    for (const auto& call : store.nPlusOneCalls(group)) runIDs.push_back(call->id());
    EXPECT_EQ(runIDs, (std::vector<UUID>{ids[0], ids[3], ids[4]}));

    // A sixth call joins the marked run alone.
    capture(store, id(6), "https://api.test/users/6");
    drainMain();
    EXPECT_EQ(store.transaction(id(6))->nPlusOneGroup(), group);
    EXPECT_EQ(store.nPlusOneCalls(group).size(), 4u);
    EXPECT_EQ(log->calls.back().name, "request");

    // An upgrade clears the marks and takes the call out of its run.
    store.markWebSocket(id(6));
    drainMain();
    EXPECT_FALSE(store.transaction(id(6))->nPlusOneGroup());
    EXPECT_EQ(store.nPlusOneCalls(group).size(), 3u);
    EXPECT_EQ(store.transaction(id(6))->connectionState(), ConnectionState::webSocket);
}

TEST_F(TrafficStoreIngest, ARepeatedIdGetsAFreshOne) {
    const UUID a = id(1);
    capture(store, a, "http://a.test/first");
    capture(store, a, "http://a.test/second");
    drainMain();
    ASSERT_EQ(store.transactions().size(), 2u);
    EXPECT_EQ(store.transaction(a)->url().absoluteString(), "http://a.test/first");
    const auto second = store.transactions()[1];
    EXPECT_NE(second->id(), a);
    EXPECT_EQ(second->url().absoluteString(), "http://a.test/second");
    EXPECT_EQ(store.transactionIndex().at(second->id()), 1);

    // Later steps under the repeated id belong to the newest exchange; the
    // earlier transactions keep what they had.
    respond(store, a, 200, {{"Content-Type", "text/html"}}, bytes("second"));
    drainMain();
    capture(store, a, "http://a.test/third");
    respond(store, a, 404, {}, bytes("third"));
    store.markFailed(a);
    drainMain();
    ASSERT_EQ(store.transactions().size(), 3u);
    EXPECT_FALSE(store.transaction(a)->statusCode());
    EXPECT_EQ(second->statusCode(), 200);
    EXPECT_EQ(second->connectionState(), ConnectionState::completed);
    const auto third = store.transactions()[2];
    EXPECT_EQ(third->url().absoluteString(), "http://a.test/third");
    EXPECT_EQ(third->statusCode(), 404);
    EXPECT_EQ(third->connectionState(), ConnectionState::failed);

    // Verification-only ids count as held too.
    auto watcher = std::make_shared<ProbeWatcherFake>();
    store.setVerificationObserver(watcher);
    store.setPaused(true);
    capture(store, id(2), "http://a.test/probe");
    drainMain();
    store.setPaused(false);
    capture(store, id(2), "http://a.test/after");
    drainMain();
    EXPECT_EQ(store.transactions().size(), 4u);
    EXPECT_FALSE(store.transaction(id(2)));
    EXPECT_EQ(store.verificationOnlyTransactions().count(id(2)), 1u);
}

TEST_F(TrafficStoreIngest, AnIdFreedAgainFollowsItsNewExchange) {
    const UUID a = id(1);
    capture(store, a, "http://a.test/first");
    capture(store, a, "http://a.test/second");  // re-assigned
    drainMain();
    const auto second = store.transactions()[1];
    store.removeTransactions({a});
    drainMain();

    // The id is free again, so the next request keeps it and its steps are
    // its own, not the re-assigned exchange's.
    capture(store, a, "http://a.test/third");
    respond(store, a, 201);
    drainMain();
    const auto third = store.transaction(a);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->url().absoluteString(), "http://a.test/third");
    EXPECT_EQ(third->statusCode(), 201);
    EXPECT_EQ(third->connectionState(), ConnectionState::completed);
    EXPECT_FALSE(second->statusCode());
    EXPECT_EQ(second->connectionState(), ConnectionState::requestSent);
}

TEST_F(TrafficStoreIngest, JobsForADestroyedStoreAreDropped) {
    auto other = std::make_unique<TrafficStore>();
    capture(*other, id(1), "http://a.test/");
    // An ingest handle, as event-loop code keeps one, outlives the store.
    const auto handle = other->ingest();
    other.reset();
    handle.recordResponse(id(1), 200, "OK", HeaderPairs{}, std::nullopt, std::nullopt, true);
    handle.markFailed(id(1));
    TrafficStore::Ingest().markFailed(id(1));  // no store at all
    drainMain();  // must not touch the destroyed store
    SUCCEED();
}

TEST_F(TrafficStoreIngest, DuplicateAndNPlusOneMarksOnRealisticSequences) {
    struct Call {
        std::string method;
        std::string url;
        HeaderPairs headers;
        std::optional<std::string> body;
        bool duplicate;
        bool nPlusOne;
    };
    const std::vector<Call> calls = {
        // A feed polled twice with a cache-buster: the second repeats the first.
        {"GET", "https://app.test/api/feed?page=1&_=1700000000000", {}, {}, false, false},
        {"GET", "https://app.test/api/feed?page=1&_=1700000000123", {}, {}, true, false},
        // The same search with another page is not a repeat.
        {"GET", "https://app.test/api/feed?page=2&_=1700000000456", {}, {}, false, false},
        // Posting different bodies of one size is not a repeat; the same body is.
        {"POST", "https://app.test/api/like", {}, "{\"id\":1}", false, false},
        {"POST", "https://app.test/api/like", {}, "{\"id\":2}", false, false},
        {"POST", "https://app.test/api/like", {}, "{\"id\":2}", true, false},
        // Pre-flights and images never form runs.
        {"OPTIONS", "https://app.test/api/users/1", {}, {}, false, false},
        {"GET", "https://cdn.app.test/avatars/1.png", {}, {}, false, false},
        {"GET", "https://cdn.app.test/avatars/2.png", {}, {}, false, false},
        {"GET", "https://cdn.app.test/avatars/3", {{"Accept", "image/avif,image/webp,*/*"}}, {}, false, false},
        {"GET", "https://cdn.app.test/avatars/4.PNG", {}, {}, false, false},
        {"GET", "https://cdn.app.test/avatars/5.jpg", {}, {}, false, false},
        // One request per user: the fifth distinct URL marks the whole run.
        {"GET", "https://app.test/api/users/101/profile", {}, {}, false, true},
        {"GET", "https://app.test/api/users/102/profile", {}, {}, false, true},
        {"GET", "https://app.test/api/users/103/profile", {}, {}, false, true},
        {"GET", "https://app.test/api/users/104/profile", {}, {}, false, true},
        {"GET", "https://app.test/api/users/105/profile", {}, {}, false, true},
        {"GET", "https://app.test/api/users/106/profile", {}, {}, false, true},
        // Ids as UUIDs form a run of their own kind.
        {"GET", "https://app.test/api/orders/3f2a9c1e-7b4d-4e8a-9c2f-a1b2c3d4e5f1", {}, {}, false, false},
        {"GET", "https://app.test/api/orders/3f2a9c1e-7b4d-4e8a-9c2f-a1b2c3d4e5f2", {}, {}, false, false},
    };
    std::vector<UUID> ids;
    for (const auto& call : calls) {
        ids.push_back(UUID::random());
        capture(store, ids.back(), call.url, call.method, call.headers,
                call.body ? std::optional(bytes(*call.body)) : std::nullopt);
    }
    drainMain();
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const auto t = store.transaction(ids[i]);
        EXPECT_EQ(t->isDuplicate(), calls[i].duplicate) << calls[i].method << " " << calls[i].url;
        EXPECT_EQ(t->isNPlusOne(), calls[i].nPlusOne) << calls[i].method << " " << calls[i].url;
    }
    EXPECT_EQ(store.transaction(ids[1])->duplicateOf(), ids[0]);
    EXPECT_EQ(store.transaction(ids[5])->duplicateOf(), ids[4]);
    EXPECT_EQ(store.transaction(ids[17])->nPlusOneGroup(), ids[12]);
    EXPECT_EQ(store.nPlusOneCalls(ids[12]).size(), 6u);
}

// Steps handed over while the main thread is busy are applied together in
// its next turn, in the order they were handed over.
TEST_F(TrafficStoreIngest, StepsWaitingForTheMainThreadAreAppliedInOneTurnInOrder) {
    std::vector<UUID> ids;
    for (int i = 0; i < 50; ++i) {
        ids.push_back(UUID::random());
        capture(store, ids.back(), "http://host.test/item/" + std::to_string(i));
    }
    store.markFailed(ids[0]);
    respond(store, ids[0], 200, {}, std::nullopt, true);  // after the failure: stays failed
    respond(store, ids[1], 200, {}, std::nullopt, true);
    store.markFailed(ids[1]);                             // after the response: failed
    respond(store, ids[2], 200, {}, std::nullopt, false);
    respond(store, ids[2], 201, {}, std::nullopt, true);

    auto& context = MainExecutor::shared().context();
    context.restart();
    ASSERT_EQ(context.run_one(), std::size_t{1});
    ASSERT_EQ(store.transactions().size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(store.transactions()[i]->id(), ids[i]);
    EXPECT_EQ(store.transaction(ids[0])->connectionState(), ConnectionState::failed);
    EXPECT_EQ(store.transaction(ids[0])->statusCode(), 200);
    EXPECT_EQ(store.transaction(ids[1])->connectionState(), ConnectionState::failed);
    EXPECT_EQ(store.transaction(ids[2])->statusCode(), 201);
    EXPECT_EQ(store.transaction(ids[2])->connectionState(), ConnectionState::completed);
    EXPECT_EQ(std::count_if(log->calls.begin(), log->calls.end(), [](const auto& call) { return call.name == "failure"; }), 2);
    // Nothing was left for another turn (what is ready now is at most the end of the turn's pacing).
    const auto applied = log->calls.size();
    context.restart();
    context.poll();
    EXPECT_EQ(log->calls.size(), applied);
}

// Turns are paced while steps keep coming, but a job a capturing thread posts
// after handing a step over (a rule or breakpoint check after its request was
// captured) finds the step applied.
TEST_F(TrafficStoreIngest, AJobPostedAfterAStepFindsItAppliedThoughTurnsArePaced) {
    constexpr int kThreads = 2, kPerThread = 200;
    std::atomic<int> checked{0}, missing{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const UUID exchange = UUID::random();
                std::atomic<bool> done{false};
                capture(store, exchange, "http://host.test/" + std::to_string(t) + "/" + std::to_string(i));
                MainExecutor::shared().post([&, exchange] {
                    if (!store.transaction(exchange)) ++missing;
                    respond(store, exchange);  // the rule's own step follows
                    ++checked;
                    done = true;
                });
                while (!done) std::this_thread::yield();  // the loop waits for the answer
            }
        });
    }
    // The main thread runs as the program runs it: nothing hurries a paced turn.
    auto& context = mainExecutor().context();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (checked < kThreads * kPerThread && std::chrono::steady_clock::now() < deadline) {
        if (context.stopped()) context.restart();
        context.run_one_for(std::chrono::milliseconds(20));
    }
    // Whatever happened, the threads' jobs are run before they are joined.
    EXPECT_TRUE(mainExecutor().runUntil([&] { return checked == kThreads * kPerThread; }, std::chrono::seconds(20)));
    for (auto& thread : threads) thread.join();
    drainMain();
    EXPECT_EQ(missing, 0);
    ASSERT_EQ(store.transactions().size(), std::size_t(kThreads * kPerThread));
    for (const auto& t : store.transactions()) EXPECT_EQ(t->connectionState(), ConnectionState::completed);
}

// A long backlog is applied over several turns, still in hand-over order, and
// a job posted behind it runs before the backlog ends: the events a turn
// produced are read before the next turn makes more.
TEST_F(TrafficStoreIngest, ALongBacklogLetsLaterJobsRunBetweenTurnsAndKeepsItsOrder) {
    constexpr int kExchanges = 300;
    std::vector<UUID> ids;
    for (int i = 0; i < kExchanges; ++i) {
        ids.push_back(UUID::random());
        capture(store, ids.back(), "http://host" + std::to_string(i) + ".test/item");  // no N+1 marks
        respond(store, ids.back(), 200, {{"A", "b"}}, std::nullopt, true);
    }
    std::optional<std::size_t> appliedWhenLaterJobRan;
    MainExecutor::shared().post([&] { appliedWhenLaterJobRan = log->calls.size(); });
    drainMain();

    ASSERT_TRUE(appliedWhenLaterJobRan.has_value());
    EXPECT_GT(*appliedWhenLaterJobRan, 0u);
    EXPECT_LT(*appliedWhenLaterJobRan, 2u * kExchanges);
    ASSERT_EQ(store.transactions().size(), ids.size());
    ASSERT_EQ(log->calls.size(), 2u * kExchanges);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(store.transactions()[i]->id(), ids[i]);
        EXPECT_EQ(store.transactions()[i]->sequenceNumber(), static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(log->calls[2 * i].name, "request");
        EXPECT_EQ(log->calls[2 * i].id, ids[i]);
        EXPECT_EQ(log->calls[2 * i + 1].name, "response");
        EXPECT_EQ(log->calls[2 * i + 1].id, ids[i]);
    }
}
