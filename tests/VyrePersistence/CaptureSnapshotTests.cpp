#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "CaptureFixture.hpp"
#include "VyreFoundation/Capture/CaptureClientDigest.hpp"
#include "VyreFoundation/ManualSleepClock.hpp"
#include "VyrePersistence/Capture/StagedSnapshots.hpp"
#include "VyrePersistence/Commands/StoreFailure.hpp"

namespace vyre {
namespace {

using test::bytesOf;
using test::CaptureDatabase;
using test::liveTransaction;
using test::message;

using Transactions = std::vector<std::shared_ptr<HttpTransaction>>;

CaptureRunRecord snapshotRun(const UUID& space) {
    CaptureRunRecord::Inputs inputs;
    inputs.id = UUID::random();
    inputs.spaceID = space;
    inputs.name = "Snapshot";
    inputs.startedAt = Date{10};
    inputs.completedAt = Date{20};
    inputs.sessionType = SessionType::snapshot;
    return CaptureRunRecord::make(inputs);
}

template <TableRecord R>
std::int64_t countAll(CaptureDatabase& workspace) {
    return workspace.count<R>();
}

TEST(CaptureSnapshot, ASessionBecomesOneCompletedSnapshotRunWithEveryBodyAndMessage) {
    CaptureDatabase workspace;
    // The first listed transaction starts later than the second.
    const auto first = liveTransaction(1, 2000);
    first->setResponseBody(bytesOf(R"({"cart":[]})"));
    ModifiedResponse modified;
    modified.statusCode = 503;
    first->setModifiedResponse(modified);  // without a body
    const auto second = liveTransaction(2, 1500, bytesOf(""));
    second->setIsWebSocket(true);
    second->setWebSocketMessages({message("one"), message("two", WebSocketMessage::Direction::received), message("")});
    const auto third = liveTransaction(3, 2500, bytesOf("request"));
    modified.body = bytesOf("mocked");
    third->setModifiedResponse(modified);
    const Transactions transactions = {first, second, third};

    CaptureMetadata metadata{"  Checkout flow\n", {" beta", "Beta", "", "auth"}, " ", "iPhone 15", "  "};
    CapturedRuleSet rules;
    rules.rewriteRules = {RewriteRule{}};
    const Date before = Date::now();
    const auto summary = workspace.store.saveSession(metadata, transactions, workspace.space, rules);
    ASSERT_TRUE(summary);

    const auto run = *workspace.run(summary->id);
    EXPECT_EQ(run.name, "Checkout flow");
    EXPECT_EQ(run.tags(), (std::vector<std::string>{"beta", "auth"}));
    EXPECT_EQ(run.environment, std::nullopt);
    EXPECT_EQ(run.deviceLabel, "iPhone 15");
    EXPECT_EQ(run.notes, std::nullopt);
    EXPECT_EQ(run.sessionTypeRawValue, "snapshot");
    EXPECT_EQ(run.startedAtTimeInterval, 2000);
    EXPECT_GE(*run.completedAtTimeInterval, before.timeIntervalSinceReferenceDate);
    EXPECT_FALSE(run.archivedAtTimeInterval);
    EXPECT_EQ(run.clientSummary, CaptureClientDigest::summary(transactions));
    EXPECT_TRUE(run.clientSummary);
    EXPECT_EQ(run.ruleSnapshotCount, 1);
    EXPECT_EQ(run.transactionCount, 3);
    EXPECT_EQ(run.webSocketMessageCount, 3);
    EXPECT_EQ(run.storedPayloadByteCount, 11 + 0 + 3 + 3 + 0 + 7 + 6);

    // New row ids: the live ids are not the keys.
    const auto rows = workspace.store.transactionRecords(run.id);
    ASSERT_EQ(rows.size(), 3u);
    for (const auto& row : rows) {
        EXPECT_NE(row.id, first->id());
        EXPECT_NE(row.id, second->id());
    }
    const auto phasesOf = [&](const UUID& transaction) {
        std::vector<std::string> phases;
        for (const auto& body : workspace.rowsOf<HttpBodyRecord>(run.id))
            if (body.transactionId == transaction) phases.push_back(body.phaseRawValue);
        std::sort(phases.begin(), phases.end());
        return phases;
    };
    EXPECT_EQ(phasesOf(rows[0].id), (std::vector<std::string>{"response"}));
    EXPECT_EQ(phasesOf(rows[1].id), (std::vector<std::string>{"request"}));  // empty but present
    EXPECT_EQ(phasesOf(rows[2].id), (std::vector<std::string>{"modifiedResponse", "request"}));

    const auto messages = workspace.store.webSocketMessageRows(rows[1].id, 10, 0);
    ASSERT_EQ(messages.size(), 3u);
    for (std::int64_t i = 0; i < 3; ++i) EXPECT_EQ(messages[static_cast<std::size_t>(i)].sortOrder, i);
    EXPECT_EQ(messages[1].directionRawValue, "received");
    for (const auto& payload : workspace.rowsOf<WebSocketPayloadRecord>(run.id)) {
        EXPECT_EQ(payload.messageId, payload.id);
        EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const auto& m) { return m.id == payload.id; }));
    }

    // The same transactions again: a second run with rows of its own.
    const auto again = workspace.store.saveSession(metadata, transactions, workspace.space, std::nullopt);
    ASSERT_TRUE(again);
    EXPECT_NE(again->id, summary->id);
    EXPECT_EQ(countAll<HttpTransactionRecord>(workspace), 6);
    EXPECT_EQ(workspace.run(again->id)->ruleSnapshotCount, 0);
}

TEST(CaptureSnapshot, AnEmptyCaptureIsARunOfTheClocksTimes) {
    CaptureDatabase workspace;
    const Date before = Date::now();
    const auto summary = workspace.store.saveSession({}, {}, workspace.space, std::nullopt);
    ASSERT_TRUE(summary);
    EXPECT_GE(summary->startedAt, before);
    EXPECT_GE(*summary->completedAt, summary->startedAt);
    EXPECT_EQ(summary->transactionCount, 0);
    EXPECT_EQ(summary->storedPayloadByteCount, 0);
    EXPECT_EQ(workspace.run(summary->id)->clientSummary, std::nullopt);
    EXPECT_EQ(countAll<HttpTransactionRecord>(workspace), 0);
}

TEST(CaptureSnapshot, TheBodyLimitCountsStoredBytes) {
    struct Case {
        std::optional<std::int64_t> limit;
        std::int64_t stored;       // of the 10-byte body and 6-byte payload
        bool bodyTruncated;
    };
    for (const Case& c : {Case{0, 0, true}, Case{-1, 0, true}, Case{10, 10 + 6, false}, Case{9, 9 + 6, true},
                          Case{std::nullopt, 16, false}}) {
        SCOPED_TRACE(c.limit ? std::to_string(*c.limit) : "none");
        CaptureDatabase workspace;
        const auto transaction = liveTransaction(1, 100, bytesOf("0123456789"));
        transaction->setResponseBody(bytesOf(""));
        transaction->setWebSocketMessages({message("abcdef")});
        const auto run = snapshotRun(workspace.space);
        workspace.store.saveSnapshot(run, Transactions{transaction}, c.limit);
        EXPECT_EQ(workspace.run(run.id)->storedPayloadByteCount, c.stored);
        for (const auto& body : workspace.rowsOf<HttpBodyRecord>(run.id)) {
            if (body.phaseRawValue == "response") {
                EXPECT_FALSE(body.isTruncated);  // empty bytes are never cut
            } else {
                EXPECT_EQ(body.isTruncated, c.bodyTruncated);
                EXPECT_EQ(body.originalByteCount, 10);
            }
        }
    }
}

TEST(CaptureSnapshot, AFailurePartWayLeavesNothing) {
    CaptureDatabase workspace;
    const auto transaction = liveTransaction(1, 100, bytesOf("body"));
    transaction->setWebSocketMessages({message("a"), message("b")});
    workspace.refuse("INSERT", "webSocketPayloadRecords", "NEW.payloadData = CAST('b' AS BLOB)");
    EXPECT_THROW(workspace.store.saveSession({"Broken", {}, {}, {}, {}}, Transactions{transaction}, workspace.space,
                                             std::nullopt),
                 DatabaseError);
    EXPECT_EQ(countAll<CaptureRunRecord>(workspace), 0);
    EXPECT_EQ(countAll<HttpTransactionRecord>(workspace), 0);
    EXPECT_EQ(countAll<HttpBodyRecord>(workspace), 0);
    EXPECT_EQ(countAll<WebSocketMessageRecord>(workspace), 0);
    EXPECT_EQ(countAll<WebSocketPayloadRecord>(workspace), 0);
}

// --- Pages --------------------------------------------------------------------

std::vector<TrafficBodies> bodiesOfSizes(const std::vector<std::int64_t>& sizes) {
    std::vector<TrafficBodies> result;
    for (const auto size : sizes) {
        TrafficBodies bodies;
        bodies.row.id = UUID::random();
        if (size > 0) bodies.responseBody = SharedBytes::copying(std::string(static_cast<std::size_t>(size), 'x'));
        result.push_back(std::move(bodies));
    }
    return result;
}

std::vector<std::size_t> pageSizes(std::vector<TrafficBodies> transactions) {
    std::vector<std::size_t> sizes;
    for (const auto& page : snapshotPages(std::move(transactions), snapshotPageByteLimit, snapshotPageTransactionLimit))
        sizes.push_back(page.size());
    return sizes;
}

TEST(CapturePages, PagesCloseBeforeATransactionThatWouldNotFit) {
    constexpr std::int64_t MiB = 1'048'576;
    EXPECT_TRUE(pageSizes({}).empty());
    EXPECT_EQ(pageSizes(bodiesOfSizes(std::vector<std::int64_t>(500, 0))), (std::vector<std::size_t>{500}));
    EXPECT_EQ(pageSizes(bodiesOfSizes(std::vector<std::int64_t>(501, 0))), (std::vector<std::size_t>{500, 1}));
    EXPECT_EQ(pageSizes(bodiesOfSizes({16 * MiB, 16 * MiB})), (std::vector<std::size_t>{2}));
    EXPECT_EQ(pageSizes(bodiesOfSizes({20 * MiB, 20 * MiB, 20 * MiB})), (std::vector<std::size_t>{1, 1, 1}));
    EXPECT_EQ(pageSizes(bodiesOfSizes({10, 20, 40 * MiB, 30, 40})), (std::vector<std::size_t>{2, 1, 2}));

    // 1,000 transactions of 1 MiB, sharing one buffer: 31 pages of 32, then 8.
    TrafficBodies oneMiB;
    oneMiB.responseBody = SharedBytes::copying(std::string(static_cast<std::size_t>(MiB), 'x'));
    std::vector<std::size_t> expected(31, 32);
    expected.push_back(8);
    EXPECT_EQ(pageSizes(std::vector<TrafficBodies>(1000, oneMiB)), expected);
}

// The app's side: a capture store whose route forwards to a handler that
// runs each command as the core's executor would, on its own database.
class PagedSave : public ::testing::Test {
protected:
    CaptureDatabase app;
    CaptureDatabase core;
    std::shared_ptr<StagedSnapshots> staging = StagedSnapshots::make();
    std::shared_ptr<StoreRoute> route = std::make_shared<StoreRoute>();
    CaptureStore sender{app.pool, route};
    std::vector<std::pair<std::string, std::size_t>> sent;  // case, transactions
    std::vector<std::int64_t> stagedCounts;
    std::optional<StoreReply> stageAnswer;

    void SetUp() override {
        route->setRemote([this](const StoreCommand& command) -> StoreReply {
            try {
                if (const auto* stage = std::get_if<StoreCommand::CaptureStageSnapshot>(&command.value)) {
                    sent.emplace_back("stage", stage->transactions.size());
                    if (stageAnswer) return *stageAnswer;
                    staging->stage(stage->transactions, stage->run);
                } else if (const auto* save = std::get_if<StoreCommand::CaptureSaveSnapshot>(&command.value)) {
                    sent.emplace_back("save", save->transactions.size());
                    stagedCounts.push_back(save->staged);
                    staging->save(save->run, save->transactions, save->bodyLimit, save->staged, core.store);
                }
                return StoreReply::done();
            } catch (...) {
                return StoreReply::failed(std::current_exception());
            }
        });
    }

    // Live transactions whose sequence numbers say the order they were given in.
    static Transactions transactions(std::size_t count) {
        Transactions result;
        for (std::size_t i = 0; i < count; ++i) {
            // Not in sequence order, so that rows read back by sequence prove nothing.
            const auto sequence = static_cast<std::int64_t>((i * 7919) % count);
            result.push_back(liveTransaction(sequence, 100 + static_cast<double>(i)));
        }
        return result;
    }

    // The sequence numbers in the order the rows were written.
    std::vector<std::int64_t> writtenOrder() {
        return core.pool->read([](Database& db) {
            std::vector<std::int64_t> order;
            auto statement = db.prepare(R"(SELECT "sequenceNumber" FROM "httpTransactionRecords" ORDER BY rowid)");
            while (statement.step()) order.push_back(statement.row().read<std::int64_t>(0));
            return order;
        });
    }
};

TEST_F(PagedSave, ALargeCaptureTravelsInPagesAndIsSavedOnceInItsOrder) {
    const auto live = transactions(1001);
    const auto run = snapshotRun(core.space);
    sender.saveSnapshot(run, live, 64);
    EXPECT_EQ(sent, (std::vector<std::pair<std::string, std::size_t>>{{"stage", 500}, {"stage", 500}, {"save", 1}}));
    EXPECT_EQ(stagedCounts, (std::vector<std::int64_t>{1000}));
    std::vector<std::int64_t> given;
    for (const auto& transaction : live) given.push_back(transaction->sequenceNumber());
    EXPECT_EQ(writtenOrder(), given);
    EXPECT_EQ(core.run(run.id)->transactionCount, 1001);
    EXPECT_FALSE(staging->isStaged(run.id));
    EXPECT_EQ(app.count<CaptureRunRecord>(), 0);  // nothing written on the sending side
}

TEST_F(PagedSave, ASmallOrEmptyCaptureIsOneSave) {
    const auto run = snapshotRun(core.space);
    sender.saveSnapshot(run, {}, std::nullopt);
    sender.saveSnapshot(snapshotRun(core.space), transactions(500), std::nullopt);
    EXPECT_EQ(sent, (std::vector<std::pair<std::string, std::size_t>>{{"save", 0}, {"save", 500}}));
    EXPECT_EQ(stagedCounts, (std::vector<std::int64_t>{0, 0}));
    EXPECT_EQ(core.count<CaptureRunRecord>(), 2);
}

TEST_F(PagedSave, AFailedPageEndsTheSending) {
    stageAnswer = StoreReply::failed(std::make_exception_ptr(StoreUnavailable("Vyre's core didn't answer.")));
    try {
        sender.saveSnapshot(snapshotRun(core.space), transactions(1200), std::nullopt);
        ADD_FAILURE() << "saved";
    } catch (const StoreUnavailable& error) {
        EXPECT_EQ(error.message(), "Vyre's core didn't answer.");
    }
    EXPECT_EQ(sent, (std::vector<std::pair<std::string, std::size_t>>{{"stage", 500}}));
    EXPECT_EQ(core.count<CaptureRunRecord>(), 0);
}

TEST_F(PagedSave, ACountThatDoesNotMatchTheStagedPagesSavesNothingAndDropsThem) {
    const auto run = snapshotRun(core.space);
    auto pages = [&](std::size_t count) {
        std::vector<TrafficBodies> page;
        for (const auto& transaction : transactions(count)) page.push_back(TrafficBodies{0, TrafficRow::of(*transaction), {}, {}, {}, {}});
        return page;
    };
    const auto expectIncomplete = [&](auto&& call) {
        try {
            call();
            ADD_FAILURE() << "saved";
        } catch (const StoreUnavailable& error) {
            EXPECT_EQ(error.message(),
                      "Part of the capture didn't reach Vyre's core, so the session wasn't saved. Save it again.");
        }
    };
    for (const std::int64_t claimed : {1, 3, 0}) {
        SCOPED_TRACE(claimed);
        staging->stage(pages(2), run.id);
        expectIncomplete([&] { staging->save(run, pages(1), std::nullopt, claimed, core.store); });
        EXPECT_FALSE(staging->isStaged(run.id));
    }
    EXPECT_EQ(core.count<CaptureRunRecord>(), 0);
    // The entry is gone: a save of the last page alone now goes through.
    staging->save(run, pages(1), std::nullopt, 0, core.store);
    EXPECT_EQ(core.run(run.id)->transactionCount, 1);

    // Two runs staged at once keep their own pages.
    const auto a = snapshotRun(core.space), b = snapshotRun(core.space);
    staging->stage(pages(2), a.id);
    staging->stage(pages(3), b.id);
    staging->stage(pages(1), a.id);
    staging->save(b, {}, std::nullopt, 3, core.store);
    staging->save(a, pages(4), std::nullopt, 3, core.store);
    EXPECT_EQ(core.run(a.id)->transactionCount, 7);
    EXPECT_EQ(core.run(b.id)->transactionCount, 3);
}

TEST(StagedSnapshots, PagesExpireALifetimeAfterTheNewestOne) {
    asio::io_context io;
    const auto clock = std::make_shared<testing::ManualSleepClock>();
    auto staging = StagedSnapshots::make(std::chrono::seconds(60), clock, io.get_executor());
    const UUID run = UUID::random(), other = UUID::random();
    staging->stage({TrafficBodies{}}, run);
    staging->stage({TrafficBodies{}}, other);
    io.poll();
    clock->advance(std::chrono::seconds(30));
    io.poll();
    staging->stage({TrafficBodies{}}, run);  // restarts the run's window
    io.poll();
    clock->advance(std::chrono::seconds(40));  // 70 s after the first page, 40 after the second
    io.poll();
    EXPECT_TRUE(staging->isStaged(run));
    EXPECT_FALSE(staging->isStaged(other));
    clock->advance(std::chrono::seconds(19));
    io.poll();
    EXPECT_TRUE(staging->isStaged(run));
    clock->advance(std::chrono::seconds(1));
    io.poll();
    EXPECT_FALSE(staging->isStaged(run));

    // A pending expiry outlives no table.
    staging->stage({TrafficBodies{}}, run);
    io.poll();
    staging.reset();
    clock->advance(std::chrono::seconds(60));
    EXPECT_NO_THROW(io.poll());
}

}  // namespace
}  // namespace vyre
