#include <gtest/gtest.h>

#include "TrafficTestSupport.hpp"

using namespace vyre;
using namespace vyre::testing;

namespace {

class TrafficStoreChanges : public ::testing::Test {
protected:
    void SetUp() override { mainExecutor(); }

    // Captures and lists requests at once.
    std::vector<UUID> add(const std::vector<std::string>& urls) {
        std::vector<UUID> ids;
        for (const auto& url : urls) {
            ids.push_back(UUID::random());
            capture(store, ids.back(), url);
        }
        drainMain();
        return ids;
    }

    TrafficStore store;
};

std::unordered_set<UUID> set(std::initializer_list<UUID> ids) { return ids; }

}  // namespace

TEST_F(TrafficStoreChanges, ListChangesAnswersFromTheLog) {
    EXPECT_EQ(store.listChanges(0), (TrafficListChangeBatch{0, {}, false}));
    const auto ids = add({"http://a.test/1", "http://a.test/2"});
    const auto current = store.listVersion();
    EXPECT_EQ(store.listChanges(current), (TrafficListChangeBatch{current, {}, false}));
    EXPECT_EQ(store.listChanges(current + 1), (TrafficListChangeBatch{current, {}, true}));
    EXPECT_EQ(store.listChanges(-1), (TrafficListChangeBatch{current, {}, true}));
    EXPECT_EQ(store.listChanges(0), (TrafficListChangeBatch{current, set({ids[0], ids[1]}), false}));
    EXPECT_EQ(store.listChanges(1), (TrafficListChangeBatch{current, set({ids[1]}), false}));

    // A full-reload record after the asked version makes the whole answer a full reload.
    store.recordListChange({}, true);
    store.recordListChange({ids[0]}, false);
    EXPECT_EQ(store.listChanges(1), (TrafficListChangeBatch{store.listVersion(), {}, true}));
}

TEST_F(TrafficStoreChanges, LogsKeepTheirNewestRecordsInBlocks) {
    const UUID a = UUID::random();
    for (int i = 0; i < 2048; ++i) store.recordListChange({a}, false);
    EXPECT_EQ(store.trafficListChangeRecords().size(), 2048u);
    const UUID last = UUID::random();
    store.recordListChange({last}, false);
    const auto& records = store.trafficListChangeRecords();
    ASSERT_EQ(records.size(), 1025u);
    EXPECT_EQ(records.front().version, 1025);
    EXPECT_EQ(records.back().version, 2049);
    EXPECT_EQ(store.mirrorChangeRecords().size(), 1025u);
    EXPECT_EQ(store.listChanges(1024), (TrafficListChangeBatch{2049, set({a, last}), false}));
    EXPECT_TRUE(store.listChanges(1023).requiresFullReload);
    // Ids that are not listed count as removals.
    EXPECT_EQ(store.removalVersion(), 2049);
}

TEST_F(TrafficStoreChanges, PauseAndHighlightChangeOnlyTheMirror) {
    const auto ids = add({"http://a.test/1"});
    const auto listVersion = store.listVersion();
    auto update = store.updateVersion();

    store.setPaused(false);
    EXPECT_EQ(store.updateVersion(), update);
    int pausedNotes = 0;
    auto token = store.observe(TrafficStore::Property::isPaused, [&](int) { ++pausedNotes; });
    store.setPaused(true);
    EXPECT_EQ(store.updateVersion(), ++update);
    EXPECT_EQ(pausedNotes, 1);
    EXPECT_TRUE(store.mirrorChangeRecords().back().changedTransactionIDs.empty());

    const auto t = store.transaction(ids[0]);
    store.setHighlightColor(HighlightColor::red, ids[0]);
    EXPECT_EQ(t->highlightColor(), HighlightColor::red);
    store.setHighlightColor(HighlightColor::red, ids[0]);
    EXPECT_FALSE(t->highlightColor());
    store.setHighlightColor(std::nullopt, ids[0]);
    EXPECT_FALSE(t->highlightColor());
    EXPECT_EQ(store.updateVersion(), update + 3);
    store.setHighlightColor(HighlightColor::blue, UUID::random());
    EXPECT_EQ(store.updateVersion(), update + 3);
    EXPECT_EQ(store.listVersion(), listVersion);
}

TEST_F(TrafficStoreChanges, RemovalReindexesAndRetallies) {
    const auto ids = add({"http://a.test/1", "http://b.test/2", "http://a.test/3"});
    const auto removal = store.removalVersion();
    const auto list = store.listVersion();
    store.removeTransactions({ids[1]});
    ASSERT_EQ(store.transactions().size(), 2u);
    EXPECT_EQ(store.transactionIndex().at(ids[0]), 0);
    EXPECT_EQ(store.transactionIndex().at(ids[2]), 1);
    EXPECT_EQ(store.requestCount("b.test"), 0);
    EXPECT_EQ(store.requestCount("a.test"), 2);
    EXPECT_EQ(store.clientRoster().client(TrafficClientID::thisMac()).requestCount, 2);
    EXPECT_EQ(store.removalVersion(), removal + 1);
    EXPECT_EQ(store.listVersion(), list + 1);
    EXPECT_EQ(store.trafficListChangeRecords().back().changedTransactionIDs, std::vector<UUID>{ids[1]});
    EXPECT_EQ(store.nextSequenceNumber(), 4);

    const UUID unknown = UUID::random();
    store.removeTransactions({unknown});
    EXPECT_EQ(store.transactions().size(), 2u);
    EXPECT_EQ(store.removalVersion(), removal + 2);
    EXPECT_EQ(store.trafficListChangeRecords().back().changedTransactionIDs, std::vector<UUID>{unknown});
    store.removeTransactions({});
    EXPECT_EQ(store.removalVersion(), removal + 2);
    EXPECT_EQ(store.listVersion(), list + 3);
}

TEST_F(TrafficStoreChanges, ClearStartsOverButKeepsProbesAndThePause) {
    auto watcher = std::make_shared<ProbeWatcherFake>();
    store.setVerificationObserver(watcher);
    std::vector<std::string> urls;
    for (int i = 1; i <= 5; ++i) urls.push_back("https://api.test/users/" + std::to_string(i));
    const auto ids = add(urls);
    const UUID group = ids[0];
    const auto run = store.nPlusOneRun(group);
    ASSERT_EQ(run->calls().size(), 5u);
    store.setPaused(true);
    capture(store, UUID::random(), "http://a.test/probe");
    drainMain();
    const auto before = store.listVersion();
    const auto removal = store.removalVersion();

    store.clear();
    EXPECT_TRUE(store.transactions().empty());
    EXPECT_TRUE(store.isEmpty());
    EXPECT_EQ(store.nextSequenceNumber(), 1);
    EXPECT_TRUE(store.listChanges(before).requiresFullReload);
    EXPECT_EQ(store.removalVersion(), removal + 1);
    EXPECT_TRUE(run->calls().empty());
    EXPECT_TRUE(store.nPlusOneRuns().empty());
    EXPECT_TRUE(store.nPlusOneGroupOfCall().empty());
    EXPECT_EQ(store.verificationOnlyTransactions().size(), 1u);
    EXPECT_TRUE(store.isPaused());
    EXPECT_TRUE(store.clientRoster().isEmpty());
    EXPECT_EQ(store.duplicateDetector().signatureCount(), 0u);
    EXPECT_EQ(store.nPlusOneDetector().runCount(), 0u);

    store.setPaused(false);
    const auto next = add({"http://a.test/x"});
    EXPECT_EQ(store.transaction(next[0])->sequenceNumber(), 1);
}

TEST_F(TrafficStoreChanges, RunsKeepSequenceOrderAndFileEmptyRunsOnRequest) {
    auto run = std::make_shared<NPlusOneRun>();
    for (int sequence : {5, 3, 4, 3}) run->insert(makeTransaction({.sequenceNumber = sequence}));
    std::vector<std::int64_t> order;
    for (const auto& call : run->calls()) order.push_back(call->sequenceNumber());
    EXPECT_EQ(order, (std::vector<std::int64_t>{3, 3, 4, 5}));

    const UUID group = UUID::random();
    EXPECT_TRUE(store.nPlusOneCalls(group).empty());
    ASSERT_EQ(store.nPlusOneRuns().count(group), 1u);
    const auto filed = store.nPlusOneRuns().at(group);
    // The filed run receives the group's calls when they come.
    const auto ids = add({"http://a.test/x"});
    store.transaction(ids[0])->setNPlusOneGroup(group);
    store.recordListChange({ids[0]}, false);
    EXPECT_EQ(filed->calls().size(), 1u);
    store.transaction(ids[0])->setNPlusOneGroup(std::nullopt);
    store.recordListChange({ids[0]}, false);
    EXPECT_EQ(store.nPlusOneRuns().count(group), 0u);
}

namespace {

std::vector<UUID> runCalls(const TrafficStore& store, const UUID& group) {
    std::vector<UUID> ids;
    if (const auto run = store.nPlusOneRuns().find(group); run != store.nPlusOneRuns().end()) {
        for (const auto& call : run->second->calls()) ids.push_back(call->id());
    }
    return ids;
}

}  // namespace

TEST_F(TrafficStoreChanges, CallsMoveBetweenRunsAndLeaveThemWhenRemoved) {
    const auto ids = add({"http://a.test/x", "http://b.test/y", "http://c.test/z"});
    const UUID a = UUID::random();
    const UUID b = UUID::random();
    const auto file = [&](const UUID& id, std::optional<UUID> group) {
        store.transaction(id)->setNPlusOneGroup(group);
        store.recordListChange({id}, false);
    };
    file(ids[0], a);
    file(ids[1], a);
    file(ids[2], b);
    file(ids[1], b);
    EXPECT_EQ(runCalls(store, a), std::vector<UUID>{ids[0]});
    EXPECT_EQ(runCalls(store, b), (std::vector<UUID>{ids[1], ids[2]}));
    file(ids[1], a);
    EXPECT_EQ(runCalls(store, a), (std::vector<UUID>{ids[0], ids[1]}));
    EXPECT_EQ(runCalls(store, b), std::vector<UUID>{ids[2]});
    EXPECT_EQ(store.nPlusOneGroupOfCall(), (std::unordered_map<UUID, UUID>{{ids[0], a}, {ids[1], a}, {ids[2], b}}));

    // Removed calls leave their runs; a run left empty goes.
    store.removeTransactions({ids[1], ids[2]});
    EXPECT_EQ(runCalls(store, a), std::vector<UUID>{ids[0]});
    EXPECT_EQ(store.nPlusOneRuns().count(b), 0u);
    EXPECT_EQ(store.nPlusOneGroupOfCall(), (std::unordered_map<UUID, UUID>{{ids[0], a}}));

    // A freed id captured again is a new exchange, in no run until it is filed.
    capture(store, ids[2], "http://d.test/w");
    drainMain();
    EXPECT_FALSE(store.transaction(ids[2])->nPlusOneGroup());
    EXPECT_EQ(runCalls(store, a), std::vector<UUID>{ids[0]});
    file(ids[2], a);
    EXPECT_EQ(runCalls(store, a), (std::vector<UUID>{ids[0], ids[2]}));
    file(ids[2], std::nullopt);
    EXPECT_EQ(store.nPlusOneGroupOfCall(), (std::unordered_map<UUID, UUID>{{ids[0], a}}));
}

// An observer told of a step may remove the step's own transaction: the step
// then still reconciles its run and counts the removal.
TEST_F(TrafficStoreChanges, ATransactionRemovedWhileItsStepIsToldLeavesItsRun) {
    const auto ids = add({"http://a.test/x", "http://a.test/y"});
    const UUID group = UUID::random();
    for (const auto& id : ids) {
        store.transaction(id)->setNPlusOneGroup(group);
        store.recordListChange({id}, false);
    }
    bool removing = true;
    auto token = store.observe(TrafficStore::Property::updateVersion, [&](int) {
        if (std::exchange(removing, false)) store.removeTransactions({ids[0]});
    });
    const auto removal = store.removalVersion();
    const auto list = store.listVersion();
    respond(store, ids[0]);
    drainMain();
    EXPECT_FALSE(store.transaction(ids[0]));
    // The removal's own change, and the response's change naming a removed id.
    EXPECT_EQ(store.removalVersion(), removal + 2);
    EXPECT_EQ(store.listVersion(), list + 2);
    EXPECT_EQ(store.trafficListChangeRecords().back().changedTransactionIDs, std::vector<UUID>{ids[0]});
    EXPECT_EQ(runCalls(store, group), std::vector<UUID>{ids[1]});
    EXPECT_EQ(store.nPlusOneGroupOfCall(), (std::unordered_map<UUID, UUID>{{ids[1], group}}));
}

TEST_F(TrafficStoreChanges, HostQueries) {
    add({"http://b.test/", "http://a.test/", "http://c.test/1", "http://b.test/", "http://c.test/2", "http://a.test/",
         "http://c.test/3", "http://c.test/4", "http://c.test/5"});
    EXPECT_EQ(store.hosts(), (std::vector<std::string>{"a.test", "b.test", "c.test"}));
    EXPECT_EQ(store.hostsByRequestCount(),
              (std::vector<std::pair<std::string, std::int64_t>>{{"c.test", 5}, {"a.test", 2}, {"b.test", 2}}));
    EXPECT_EQ(store.requestCount("never.test"), 0);
}

TEST_F(TrafficStoreChanges, RowJournalsNameWhatChangedSinceTheirLastTake) {
    const auto first = add({"http://a.test/1", "http://a.test/2"});
    const auto journal = store.openRowJournal();
    EXPECT_TRUE(journal->take().all);
    const auto none = journal->take();
    EXPECT_FALSE(none.all);
    EXPECT_TRUE(none.changed.empty() && none.removed.empty());

    const auto added = add({"http://a.test/3"});
    respond(store, first[0]);
    drainMain();
    // A second reader's journal starts whole and takes nothing from the first's.
    const auto other = store.openRowJournal();
    EXPECT_TRUE(other->take().all);
    store.setHighlightColor(HighlightColor::red, first[1]);
    auto changes = journal->take();
    EXPECT_FALSE(changes.all);
    EXPECT_EQ(std::unordered_set<UUID>(changes.changed.begin(), changes.changed.end()),
              set({added[0], first[0], first[1]}));
    EXPECT_TRUE(changes.removed.empty());
    EXPECT_EQ(other->take().changed, std::vector<UUID>{first[1]});

    store.removeTransactions({first[1]});
    changes = journal->take();
    EXPECT_FALSE(changes.all);
    EXPECT_EQ(changes.removed, std::vector<UUID>{first[1]});

    // A cleared list, or more notes than are worth keeping, are read again whole.
    store.clear();
    EXPECT_TRUE(journal->take().all);
    EXPECT_FALSE(journal->take().all);
    for (int i = 0; i < 5000; ++i) store.recordMirrorChange({first[0]}, false);
    EXPECT_TRUE(journal->take().all);
}
