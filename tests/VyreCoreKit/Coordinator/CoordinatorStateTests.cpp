// The coordinator's streams, rule loading, counters and probe watch, with
// stand-in servers and captures handed to its store directly.

#include <gtest/gtest.h>

#include "CoordinatorTestSupport.hpp"
#include "VyreDatabase/Records/BreakpointRuleRecord.hpp"
#include "VyreDatabase/Records/MapLocalRuleRecord.hpp"
#include "VyreDatabase/Records/RuleFolderRecord.hpp"
#include "VyreDatabase/Schema/VyreDatabase.hpp"
#include "VyreFoundation/Spaces/Space.hpp"

namespace vyre::testing {
namespace {

class CoordinatorStateTests : public ::testing::Test {
protected:
    void SetUp() override { mainExecutor(); }
    void TearDown() override {
        coordinator.reset();
        mainExecutor().drain();
        for (auto& pool : databases) {
            const auto path = pool->path();
            pool.reset();
            std::error_code ignored;
            for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix, ignored);
        }
    }

    std::shared_ptr<DatabasePool> migratedDatabase(const std::function<void(Database&)>& seed) {
        auto pool = VyreDatabase::openTemporaryDatabase();
        pool->write([&](Database& db) { seed(db); });
        databases.push_back(pool);
        return pool;
    }

    void record(std::string url) {
        coordinator->trafficStore().recordRequest(CapturedRequest{.id = UUID::random(),
                                                                  .method = "GET",
                                                                  .url = *URL::parse(url),
                                                                  .host = std::string("example.com"),
                                                                  .startTime = Date::now(),
                                                                  .clientAddress = std::string("192.0.2.9")});
    }

    FakeServerFactory servers;
    std::shared_ptr<ProxyCoordinator> coordinator =
        ProxyCoordinator::make(loopbackConfiguration(), ProxyCoordinator::advertisedHost, servers.factory());
    std::vector<std::shared_ptr<DatabasePool>> databases;
};

MapLocalRule limitedRule(std::int64_t limit) {
    MapLocalRule rule;
    rule.id = UUID::random();
    rule.isEnabled = true;
    rule.name = "limited";
    rule.matchPattern = "*";
    rule.responseSource = ResponseSource::inlineBody;
    rule.responseBody = "x";
    rule.statusCode = 200;
    rule.matchLimit = limit;
    return rule;
}

// MARK: - Streams

TEST_F(CoordinatorStateTests, TheTrafficStreamStartsWithAFullSnapshotAndGathersABurstIntoOneBatch) {
    auto batches = coordinator->trafficBatches();
    const auto first = nextOf(batches);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->isFullSnapshot);
    EXPECT_TRUE(first->rows.empty());
    EXPECT_FALSE(bufferedOf(batches));

    record("http://example.com/one");
    record("http://example.com/two");
    const auto burst = nextOf(batches);
    ASSERT_TRUE(burst);
    EXPECT_EQ(burst->rows.size(), 2u);
    EXPECT_FALSE(bufferedOf(batches));
}

TEST_F(CoordinatorStateTests, TheBreakpointQueueYieldsAtOnceAndAfterArming) {
    auto queue = coordinator->breakpointQueue();
    const auto first = nextOf(queue);
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->isArmed);
    coordinator->setBreakpointsArmed(true);
    const auto armed = nextOf(queue);
    ASSERT_TRUE(armed);
    EXPECT_TRUE(armed->isArmed);
}

TEST_F(CoordinatorStateTests, TheListenerStreamYieldsOnlyListenersThatDiffer) {
    auto listeners = coordinator->proxyListenerUpdates();
    const auto first = nextOf(listeners);
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->isListening());
    await([&] { return coordinator->start(); });
    std::optional<ProxyListener> running;
    while (!running || !running->isListening()) running = nextOf(listeners);
    EXPECT_EQ(running->bound, (ProxyEndpoint{"127.0.0.1", 9090}));
    EXPECT_FALSE(bufferedOf(listeners));
    coordinator->setInspectedHosts(coordinator->activeConfiguration()->inspectedHosts);
    EXPECT_FALSE(bufferedOf(listeners));
    coordinator->setInspectedHosts({"api.example"});
    const auto changed = nextOf(listeners);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->configuration->inspectedHosts, std::vector<std::string>{"api.example"});
}

TEST_F(CoordinatorStateTests, BodyPagesStopAtTheBudgetAndSayWhereToGoOn) {
    for (int i = 0; i < 3; ++i) record("http://example.com/" + std::to_string(i));
    mainExecutor().drain();
    ASSERT_EQ(coordinator->trafficStore().transactions().size(), 3u);
    auto [page, resume] = coordinator->bodies(0, 0);
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(resume, page.front().row.sequenceNumber);
    auto [rest, end] = coordinator->bodies(*resume, ProxyCoordinator::bodyPageByteBudget);
    EXPECT_EQ(rest.size(), 2u);
    EXPECT_FALSE(end);
    EXPECT_TRUE(coordinator->bodies(3, 0).first.empty());
    EXPECT_EQ(await([&] { return coordinator->fullCapture(); }).size(), 3u);
}

// MARK: - Rules

TEST_F(CoordinatorStateTests, RulesInASwitchedOffFolderAreLoadedAsInactive) {
    const UUID off = UUID::random();
    BreakpointRule breakpoint;
    breakpoint.id = UUID::random();
    breakpoint.isEnabled = true;
    auto mapLocal = limitedRule(3);
    auto database = migratedDatabase([&](Database& db) {
        insertRecord(db, RuleFolderRecord{off, Space::defaultID, std::nullopt, "Off", false, 0, false, 0});
        auto b = BreakpointRuleRecord::fromRule(breakpoint, 0, Space::defaultID);
        b.folderId = off;
        insertRecord(db, b);
        auto m = MapLocalRuleRecord::fromRule(mapLocal, 1, Space::defaultID);
        m.folderId = off;
        insertRecord(db, m);
    });
    coordinator->setRuleDatabase(database);
    await([&] { return coordinator->loadRules(Space::defaultID); });
    ASSERT_EQ(coordinator->breakpointEngine().rules().size(), 1u);
    ASSERT_EQ(coordinator->mapLocalEngine().rules().size(), 1u);
    EXPECT_EQ(coordinator->breakpointEngine().inactiveRuleIDs(), std::unordered_set<UUID>{breakpoint.id});
    EXPECT_EQ(coordinator->mapLocalEngine().inactiveRuleIDs(), std::unordered_set<UUID>{mapLocal.id});
    EXPECT_TRUE(coordinator->agentRuleIDs().empty());
}

TEST_F(CoordinatorStateTests, WithoutADatabaseOrWithAFailingReadTheEnginesKeepTheirRulesAndOnlyTheSpaceChanges) {
    const auto kept = limitedRule(1);
    coordinator->setRules(std::nullopt, std::vector{kept}, std::nullopt);
    const UUID other = UUID::random();
    await([&] { return coordinator->loadRules(other); });
    EXPECT_EQ(coordinator->activeSpaceID(), other);
    EXPECT_EQ(coordinator->mapLocalEngine().rules(), std::vector{kept});

    // A database without the schema: the read fails.
    auto unmigrated = DatabasePool::openTemporary();
    databases.push_back(unmigrated);
    coordinator->setRuleDatabase(unmigrated);
    await([&] { return coordinator->loadRules(Space::defaultID); });
    EXPECT_EQ(coordinator->activeSpaceID(), Space::defaultID);
    EXPECT_EQ(coordinator->mapLocalEngine().rules(), std::vector{kept});
}

TEST_F(CoordinatorStateTests, UnattendedWithoutAnAgentFolderNoBreakpointMayPauseAndAttendedLiftsTheScope) {
    coordinator->setAttended(false);
    EXPECT_EQ(coordinator->breakpointEngine().pausingRuleIDs(), std::unordered_set<UUID>{});
    coordinator->setAttended(true);
    EXPECT_FALSE(coordinator->breakpointEngine().pausingRuleIDs());
}

TEST_F(CoordinatorStateTests, ALoadKeepsTheCountsOfLimitedRulesAnywhereAndDropsTheRest) {
    const auto here = limitedRule(5);
    const auto elsewhere = limitedRule(3);
    const UUID otherSpace = UUID::random();
    auto database = migratedDatabase([&](Database& db) {
        db.execute(R"(INSERT INTO "spaceRecords" VALUES (?, 'Other', '#FF9500', 1, 0, 0))", otherSpace);
        insertRecord(db, MapLocalRuleRecord::fromRule(here, 0, Space::defaultID));
        insertRecord(db, MapLocalRuleRecord::fromRule(elsewhere, 0, otherSpace));
    });
    const UUID deleted = UUID::random();
    coordinator->mapLocalEngine().restoreMatchCounts(
        {{here.id, {1, 5}}, {elsewhere.id, {2, 3}}, {deleted, {1, 1}}});
    coordinator->setRuleDatabase(database);
    await([&] { return coordinator->loadRules(Space::defaultID); });
    const auto& counts = coordinator->mapLocalEngine().matchCounts();
    EXPECT_EQ(counts.size(), 2u);
    EXPECT_TRUE(counts.contains(here.id));
    EXPECT_TRUE(counts.contains(elsewhere.id));
}

// MARK: - Match counts

TEST_F(CoordinatorStateTests, TheStoredFormReadsAnyLetterCaseSkipsNamesThatAreNoIDsAndRefusesOtherValues) {
    const UUID rule = *UUID::parse("0E984725-C51C-4BF4-9960-E1C80E27ABA0");
    EXPECT_EQ(MapLocalMatchCountStore::encode({{rule, {2, 3}}}),
              R"({"0E984725-C51C-4BF4-9960-E1C80E27ABA0":{"used":2,"limit":3}})");
    const auto decoded =
        MapLocalMatchCountStore::decode(R"({"0e984725-c51c-4bf4-9960-e1c80e27aba0":{"used":-4,"limit":3},"x":{"used":1,"limit":1}})");
    EXPECT_EQ(decoded, (MapLocalEngine::MatchCounts{{rule, {-4, 3}}}));
    for (const char* bad : {"[]", R"({"x":1})", "not json"}) {
        SCOPED_TRACE(bad);
        EXPECT_ANY_THROW(MapLocalMatchCountStore::decode(bad));
    }
}

TEST_F(CoordinatorStateTests, AttachingRestoresWithoutWritingThenSavesEachTurnsChangesOnceUntilAnotherStoreIsAttached) {
    const UUID saved = UUID::random();
    std::vector<MapLocalEngine::MatchCounts> firstSaves;
    coordinator->attachMatchCountStore(
        {[&] { return MapLocalEngine::MatchCounts{{saved, {-4, 3}}}; },
         [&](const MapLocalEngine::MatchCounts& counts) { firstSaves.push_back(counts); }});
    mainExecutor().drain();
    EXPECT_EQ(coordinator->mapLocalEngine().matchCounts().at(saved), (MapLocalMatchCount{0, 3}));
    EXPECT_TRUE(firstSaves.empty());

    const UUID other = UUID::random();
    coordinator->mapLocalEngine().restoreMatchCounts({{other, {1, 2}}});
    coordinator->resetMapLocalMatchCounts({saved});
    ASSERT_TRUE(mainExecutor().runUntil([&] { return !firstSaves.empty(); }));
    mainExecutor().drain();
    ASSERT_EQ(firstSaves.size(), 1u);
    EXPECT_EQ(firstSaves.back(), (MapLocalEngine::MatchCounts{{other, {1, 2}}}));

    std::vector<MapLocalEngine::MatchCounts> secondSaves;
    coordinator->attachMatchCountStore({[] { return MapLocalEngine::MatchCounts{}; },
                                        [&](const MapLocalEngine::MatchCounts& c) { secondSaves.push_back(c); }});
    coordinator->resetMapLocalMatchCounts({other});
    ASSERT_TRUE(mainExecutor().runUntil([&] { return !secondSaves.empty(); }));
    mainExecutor().drain();
    EXPECT_TRUE(secondSaves.back().empty());
    EXPECT_EQ(firstSaves.size(), 1u);
}

// MARK: - Probe watch

TEST_F(CoordinatorStateTests, AProbeWatcherLetsItsRequestsThroughAPausedCaptureAndAnotherWatcherReplacesIt) {
    const auto started = Date::now();
    const CaptureProbeMatcher matcher(started, *URL::parse("http://probe.example/vyre-first-capture/a/http"),
                                      *URL::parse("https://probe.example/vyre-first-capture/a/https"), false, "127.0.0.1");
    coordinator->setCapturePaused(true);
    auto rows = coordinator->watchProbe(matcher);
    record("http://probe.example/vyre-first-capture/a/http");
    record("http://probe.example/other");
    const auto row = nextOf(rows);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->url->absoluteString(), "http://probe.example/vyre-first-capture/a/http");
    EXPECT_TRUE(coordinator->trafficStore().transactions().empty());
    EXPECT_FALSE(bufferedOf(rows));

    auto replacement = coordinator->watchProbe(matcher);
    EXPECT_FALSE(nextOf(rows));  // the first stream ended
    mainExecutor().drain();
    EXPECT_FALSE(coordinator->trafficStore().verificationObserver().expired());
    record("http://probe.example/vyre-first-capture/a/http");
    EXPECT_TRUE(nextOf(replacement));

    { auto ended = std::move(replacement); }
    mainExecutor().drain();
    EXPECT_TRUE(coordinator->trafficStore().verificationObserver().expired());
    // Without a watcher, paused capture lets no probe through.
    const auto captured = coordinator->trafficStore().verificationOnlyTransactions().size();
    record("http://probe.example/vyre-first-capture/a/http");
    mainExecutor().drain();
    EXPECT_EQ(coordinator->trafficStore().verificationOnlyTransactions().size(), captured);
    EXPECT_TRUE(coordinator->trafficStore().transactions().empty());
}

}  // namespace
}  // namespace vyre::testing
