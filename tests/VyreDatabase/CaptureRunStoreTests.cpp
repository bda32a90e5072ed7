#include <gtest/gtest.h>

#include "MigratedDatabase.hpp"
#include "Platform/Database/TableRecord.hpp"
#include "VyreDatabase/Capture/HttpBodyRecord.hpp"
#include "VyreDatabase/Capture/HttpTransactionRecord.hpp"
#include "VyreDatabase/Capture/WebSocketRecords.hpp"
#include "VyreDatabase/Stores/CaptureRunStore.hpp"
#include "VyreFoundation/Spaces/Space.hpp"

namespace vyre {
namespace {

const UUID kStoredRun = *UUID::parse("0D4E1F2A-3B4C-4D5E-8F60-718293A4B5C6");
const BreakpointRule kBreakpoint{*UUID::parse("A1B2C3D4-E5F6-4A7B-8C9D-0E1F2A3B4C5D"), true, "Pause", "*", std::nullopt,
                                 MatchMode::glob, true, false};

CaptureRunRecord storedRun() {
    return CaptureRunRecord::make({.id = kStoredRun,
                                   .spaceID = Space::defaultID,
                                   .name = "Checkout flow",
                                   .startedAt = Date{789'000'000.25},
                                   .completedAt = Date{789'000'090.5},
                                   .transactionCount = 12,
                                   .webSocketMessageCount = 3,
                                   .storedPayloadByteCount = 4096,
                                   .tags = {"checkout", "staging"},
                                   .environment = "staging",
                                   .clientSummary = "Safari, curl",
                                   .sessionType = SessionType::snapshot,
                                   .rulesSnapshot = CapturedRuleSet{{}, {}, {kBreakpoint}, {}}});
}

TEST(CaptureRunSummary, ReadsEveryColumnInUsableForm) {
    auto record = storedRun();
    const CaptureRunSummary summary(record);
    EXPECT_EQ(summary.id, kStoredRun);
    EXPECT_EQ(summary.startedAt, Date{789'000'000.25});
    EXPECT_EQ(summary.completedAt, Date{789'000'090.5});
    EXPECT_EQ(summary.tags, (std::vector<std::string>{"checkout", "staging"}));
    EXPECT_EQ(summary.sessionType, SessionType::snapshot);
    EXPECT_EQ(summary.archivedAt, std::nullopt);
    EXPECT_EQ(summary.ruleCount, 1);
    EXPECT_EQ(summary.storedPayloadByteCount, 4096);

    // The count as stored, whatever the snapshot holds; unreadable tags are none.
    record.rulesSnapshotData.reset();
    record.ruleSnapshotCount = 7;
    record.tagsData = Blob(std::string_view("[1]"));
    record.sessionTypeRawValue = "Recorded";
    record.archivedAtTimeInterval = 0;
    const CaptureRunSummary fallback(record);
    EXPECT_EQ(fallback.ruleCount, 7);
    EXPECT_TRUE(fallback.tags.empty());
    EXPECT_EQ(fallback.sessionType, SessionType::snapshot);
    EXPECT_EQ(fallback.archivedAt, Date{0});
}

class RunChanges : public ::testing::Test {
protected:
    void SetUp() override { insertRecord(db, storedRun()); }
    Database db = test::openMigratedDatabase();
};

TEST_F(RunChanges, EachChangeWritesOnlyItsColumn) {
    struct Case {
        std::string name;
        std::function<void(Database&, const UUID&)> change;
        std::function<void(CaptureRunRecord&)> expected;
    };
    const std::vector<Case> cases = {
        {"pin", [](Database& d, const UUID& run) { CaptureRunStore::setPinned(true, run, d); },
         [](CaptureRunRecord& r) { r.isPinned = true; }},
        {"archive", [](Database& d, const UUID& run) { CaptureRunStore::setArchivedAt(Date{800'000'000.125}, run, d); },
         [](CaptureRunRecord& r) { r.archivedAtTimeInterval = 800'000'000.125; }},
        {"unarchive", [](Database& d, const UUID& run) { CaptureRunStore::setArchivedAt(std::nullopt, run, d); },
         [](CaptureRunRecord& r) { r.archivedAtTimeInterval.reset(); }},
        {"rename blank", [](Database& d, const UUID& run) { CaptureRunStore::rename(run, "  ", d); },
         [](CaptureRunRecord& r) { r.name = "  "; }},
    };
    CaptureRunRecord expected = storedRun();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change(db, kStoredRun);
        c.expected(expected);
        EXPECT_EQ(findRecord<CaptureRunRecord>(db, kStoredRun), expected);
        // A run that does not exist: nothing written, nothing created, no error.
        c.change(db, UUID::random());
        EXPECT_EQ(Query<CaptureRunRecord>().fetchCount(db), 1);
    }
    CaptureRunStore::deleteRun(UUID::random(), db);
    EXPECT_EQ(Query<CaptureRunRecord>().fetchCount(db), 1);
}

TEST_F(RunChanges, ADeleteThatFailsPartWayIsUndoneWithTheCallersTransaction) {
    const UUID transaction = UUID::random();
    HttpTransactionRecord record;
    record.id = transaction;
    record.captureRunId = kStoredRun;
    record.requestHeadersData = Blob(std::string_view("[]"));
    insertRecord(db, record);
    HttpBodyRecord::save(db, transaction, kStoredRun, HTTPBodyPhase::response, "body");
    const WebSocketMessage message{UUID::random(), Date{0}, WebSocketMessage::Direction::sent,
                                   WebSocketMessage::Opcode::text, SharedBytes(std::string("hi"))};
    StoredWebSocketMessage::make(message.id, kStoredRun, transaction, message, 0).save(db);
    // The third statement, on the bodies, fails.
    db.execute(R"(CREATE TEMP TRIGGER "refuse" BEFORE DELETE ON "httpBodyRecords" BEGIN SELECT RAISE(ABORT, 'refused'); END)");

    EXPECT_THROW(db.inTransaction(TransactionKind::immediate, [](Database& d) { CaptureRunStore::deleteRun(kStoredRun, d); }),
                 DatabaseError);
    EXPECT_EQ(Query<WebSocketPayloadRecord>().fetchCount(db), 1);
    EXPECT_EQ(Query<WebSocketMessageRecord>().fetchCount(db), 1);
    EXPECT_EQ(Query<HttpBodyRecord>().fetchCount(db), 1);
    EXPECT_EQ(Query<CaptureRunRecord>().fetchCount(db), 1);
}

}  // namespace
}  // namespace vyre
