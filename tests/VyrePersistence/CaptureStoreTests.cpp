#include <gtest/gtest.h>

#include "CaptureFixture.hpp"
#include "VyrePersistence/Commands/StoreFailure.hpp"

namespace vyre {
namespace {

using test::bytesOf;
using test::CaptureDatabase;
using test::JournalTurn;
using test::message;
using test::recordedRun;
using test::requestRow;

struct Totals {
    std::int64_t transactions, messages, bytes;
    friend bool operator==(const Totals&, const Totals&) = default;
};
Totals totalsOf(const CaptureRunRecord& run) {
    return {run.transactionCount, run.webSocketMessageCount, run.storedPayloadByteCount};
}
void PrintTo(const Totals& t, std::ostream* os) { *os << t.transactions << "/" << t.messages << "/" << t.bytes; }

TEST(CaptureStore, ARecordedRunHoldsExactlyWhatTheRecorderWroteWithItsTotals) {
    CaptureDatabase workspace;
    const CaptureStore& store = workspace.store;
    const CaptureRunRecord run = recordedRun(workspace.space);
    store.saveRun(run);
    const auto plain = requestRow(run.id, 1), socket = requestRow(run.id, 2), failing = requestRow(run.id, 3);
    for (const auto& row : {plain, socket, failing}) store.saveTransaction(row);
    EXPECT_EQ(totalsOf(*workspace.run(run.id)), (Totals{3, 0, 0}));

    store.saveBody(plain.id, run.id, HTTPBodyPhase::request, bytesOf("0123456789"), 4);
    store.updateResponse(plain.id, 200, "OK", {{"Content-Type", "application/json"}, {"Set-Cookie", "a"}, {"Set-Cookie", "b"}},
                         11, ContentType(ContentType::Kind::json), Date{1001.5}, Date{1002});
    store.saveBody(plain.id, run.id, HTTPBodyPhase::response, bytesOf(R"({"ok":true})"), std::nullopt, "gzip", "ab12");
    store.markWebSocketUpgrade(socket.id);
    const WebSocketMessage hello = message("hello"), empty = message("", WebSocketMessage::Direction::received);
    store.saveWebSocketMessage(socket.id, run.id, hello, 0);
    store.saveWebSocketMessage(socket.id, run.id, empty, 1);
    store.saveWebSocketMessage(socket.id, run.id, hello, 0);  // again: replaced, not added
    store.markTransactionFailed(failing.id, Date{1003});
    store.markRunCompleted(run.id, Date{1010}, "macOS curl");

    const auto stored = *workspace.run(run.id);
    EXPECT_EQ(stored.completedAtTimeInterval, 1010);
    EXPECT_EQ(stored.clientSummary, "macOS curl");
    EXPECT_EQ(totalsOf(stored), (Totals{3, 2, 4 + 11 + 5 + 0}));

    const auto answered = *workspace.transaction(plain.id);
    EXPECT_EQ(answered.connectionStateRawValue, "completed");
    EXPECT_EQ(answered.statusCode, 200);
    EXPECT_EQ(answered.statusMessage, "OK");
    EXPECT_EQ(answered.responseHeaders(),
              (HeaderPairs{{"Content-Type", "application/json"}, {"Set-Cookie", "a"}, {"Set-Cookie", "b"}}));
    EXPECT_EQ(answered.responseSize, 11);
    EXPECT_EQ(answered.contentTypeRawValue, "json");
    EXPECT_EQ(answered.firstByteTimeInterval, 1001.5);
    EXPECT_EQ(answered.completionTimeInterval, 1002);
    const auto request = *store.payload(plain.id, HTTPBodyPhase::request);
    EXPECT_EQ(request, (PersistedPayload{10, 4, true, std::nullopt, std::nullopt, bytesOf("0123")}));
    const auto response = *store.payload(plain.id, HTTPBodyPhase::response);
    EXPECT_EQ(response, (PersistedPayload{11, 11, false, "gzip", "ab12", bytesOf(R"({"ok":true})")}));
    EXPECT_FALSE(store.payload(plain.id, HTTPBodyPhase::modifiedResponse));

    const auto upgraded = *workspace.transaction(socket.id);
    EXPECT_TRUE(upgraded.isWebSocket);
    EXPECT_EQ(upgraded.connectionStateRawValue, "webSocket");
    EXPECT_EQ(upgraded.webSocketMessageCount, 2);
    const auto messages = store.webSocketMessageRows(socket.id, 10, 0);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].id, hello.id);
    EXPECT_EQ(messages[0].directionRawValue, "sent");
    EXPECT_EQ(messages[1].directionRawValue, "received");
    EXPECT_EQ(messages[1].timestamp, Date{2000});
    EXPECT_EQ(workspace.rowsOf<WebSocketPayloadRecord>(run.id).size(), 2u);
    // An empty payload still has its row.
    EXPECT_EQ(store.webSocketPayload(empty.id), (PersistedPayload{0, 0, false, std::nullopt, std::nullopt, bytesOf("")}));

    const auto failed = *workspace.transaction(failing.id);
    EXPECT_EQ(failed.connectionStateRawValue, "failed");
    EXPECT_EQ(failed.completionTimeInterval, 1003);

    // A failure after the response keeps the response.
    store.markTransactionFailed(plain.id, Date{1004});
    const auto refailed = *workspace.transaction(plain.id);
    EXPECT_EQ(refailed.connectionStateRawValue, "failed");
    EXPECT_EQ(refailed.statusCode, 200);
    EXPECT_EQ(refailed.responseSize, 11);
    EXPECT_EQ(refailed.responseHeaders(), answered.responseHeaders());
    // Upserting the transaction kept its bodies and messages.
    EXPECT_EQ(workspace.rowsOf<HttpBodyRecord>(run.id).size(), 2u);

    // No summary keeps the stored one.
    store.markRunCompleted(run.id, Date{1020}, std::nullopt);
    EXPECT_EQ(workspace.run(run.id)->clientSummary, "macOS curl");
    EXPECT_EQ(workspace.run(run.id)->completedAtTimeInterval, 1020);
}

TEST(CaptureStore, WritesAboutUnknownTransactionsOrRunsChangeNothing) {
    CaptureDatabase workspace;
    const CaptureRunRecord run = recordedRun(workspace.space);
    workspace.store.saveRun(run);
    const auto before = workspace.changes();
    const UUID unknown = UUID::random();
    workspace.store.updateResponse(unknown, 200, "OK", {}, 0, ContentType(), std::nullopt, Date{1});
    workspace.store.markTransactionFailed(unknown, Date{1});
    workspace.store.markWebSocketUpgrade(unknown);
    workspace.store.markRunCompleted(unknown, Date{1}, "x");
    workspace.store.updateRunMetadata(unknown, "x", {"a"}, "e", "d", "n");
    workspace.store.setArchived(unknown, Date{1});
    workspace.store.setPinned(unknown, true);
    workspace.store.deleteRun(unknown);
    EXPECT_EQ(workspace.changes(), before);
}

TEST(CaptureStore, BodiesAreReplacedPerPhaseAndNoBytesRemoveTheStoredOne) {
    CaptureDatabase workspace;
    const CaptureStore& store = workspace.store;
    const CaptureRunRecord run = recordedRun(workspace.space);
    store.saveRun(run);
    const auto row = requestRow(run.id, 1);
    store.saveTransaction(row);
    store.saveBody(row.id, run.id, HTTPBodyPhase::request, bytesOf("first"));
    store.saveBody(row.id, run.id, HTTPBodyPhase::response, bytesOf("response"));
    const UUID firstID = workspace.rowsOf<HttpBodyRecord>(run.id)[0].id;
    store.saveBody(row.id, run.id, HTTPBodyPhase::request, bytesOf("second!"));
    const auto bodies = workspace.rowsOf<HttpBodyRecord>(run.id);
    ASSERT_EQ(bodies.size(), 2u);
    for (const auto& body : bodies) EXPECT_NE(body.id, firstID);
    EXPECT_EQ(totalsOf(*workspace.run(run.id)), (Totals{1, 0, 7 + 8}));

    store.saveBody(row.id, run.id, HTTPBodyPhase::request, std::nullopt);
    EXPECT_FALSE(store.payload(row.id, HTTPBodyPhase::request));
    EXPECT_EQ(store.payload(row.id, HTTPBodyPhase::response)->payloadData, bytesOf("response"));
    EXPECT_EQ(totalsOf(*workspace.run(run.id)), (Totals{1, 0, 8}));

    // No first-byte time clears a stored one.
    store.updateResponse(row.id, 200, "OK", {}, 8, ContentType(), Date{5}, Date{6});
    store.updateResponse(row.id, 204, "No Content", {}, 0, ContentType(), std::nullopt, Date{7});
    EXPECT_EQ(workspace.transaction(row.id)->firstByteTimeInterval, std::nullopt);
}

TEST(CaptureStore, ALimitKeepsTheFirstBytes) {
    struct Case {
        std::string body;
        std::optional<std::int64_t> limit;
        std::string stored;
        bool truncated;
    };
    const std::vector<Case> cases = {
        {"0123456789", 4, "0123", true},  {"0123456789", 10, "0123456789", false},
        {"0123456789", 11, "0123456789", false}, {"0123456789", std::nullopt, "0123456789", false},
        {"0123456789", 0, "", true},     {"0123456789", -5, "", true},
        {"", 0, "", false},
    };
    CaptureDatabase workspace;
    const CaptureRunRecord run = recordedRun(workspace.space);
    workspace.store.saveRun(run);
    const auto row = requestRow(run.id, 1);
    workspace.store.saveTransaction(row);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body + " limit " + (c.limit ? std::to_string(*c.limit) : "none"));
        const auto limited = CaptureStore::limitedPayload(bytesOf(c.body), c.limit);
        EXPECT_EQ(limited.bytes, bytesOf(c.stored));
        EXPECT_EQ(limited.isTruncated, c.truncated);
        workspace.store.saveBody(row.id, run.id, HTTPBodyPhase::response, bytesOf(c.body), c.limit);
        const auto stored = *workspace.store.payload(row.id, HTTPBodyPhase::response);
        EXPECT_EQ(stored, (PersistedPayload{static_cast<std::int64_t>(c.body.size()),
                                            static_cast<std::int64_t>(c.stored.size()), c.truncated, std::nullopt,
                                            std::nullopt, bytesOf(c.stored)}));
        const WebSocketMessage frame = message(c.body);
        workspace.store.saveWebSocketMessage(row.id, run.id, frame, 0, c.limit);
        EXPECT_EQ(workspace.store.webSocketPayload(frame.id)->payloadData, bytesOf(c.stored));
        EXPECT_EQ(workspace.store.webSocketPayload(frame.id)->isTruncated, c.truncated);
    }
}

TEST(CaptureStore, PagedReadsFollowTheSequenceAndSortOrder) {
    CaptureDatabase workspace;
    const CaptureRunRecord run = recordedRun(workspace.space);
    workspace.store.saveRun(run);
    for (const std::int64_t sequence : {3, 1, 2}) workspace.store.saveTransaction(requestRow(run.id, sequence));
    const auto sequences = [&](std::int64_t limit, std::int64_t offset) {
        std::vector<std::int64_t> result;
        for (const auto& row : workspace.store.transactionRows(run.id, limit, offset)) result.push_back(row.sequenceNumber);
        return result;
    };
    EXPECT_EQ(sequences(10, 0), (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(sequences(2, 1), (std::vector<std::int64_t>{2, 3}));
    EXPECT_TRUE(sequences(10, 3).empty());
    EXPECT_TRUE(sequences(0, 0).empty());
    EXPECT_EQ(workspace.store.transactionRecords(run.id).size(), 3u);

    const auto socket = workspace.store.transactionRecords(run.id)[0].id;
    std::vector<UUID> ids;
    for (const std::int64_t order : {2, 0, 1}) {
        const auto frame = message("m" + std::to_string(order));
        workspace.store.saveWebSocketMessage(socket, run.id, frame, order);
        ids.push_back(frame.id);
    }
    const auto page = workspace.store.webSocketMessageRows(socket, 2, 1);
    ASSERT_EQ(page.size(), 2u);
    EXPECT_EQ(page[0].id, ids[2]);  // sort order 1
    EXPECT_EQ(page[1].id, ids[0]);  // sort order 2
}

TEST(CaptureStore, ClosingDanglingRunsRecountsOpenRecordingsOnly) {
    CaptureDatabase workspace;
    const CaptureStore& store = workspace.store;
    const CaptureRunRecord open = recordedRun(workspace.space);
    CaptureRunRecord completed = recordedRun(workspace.space);
    completed.completedAtTimeInterval = 5;
    CaptureRunRecord snapshot = recordedRun(workspace.space);
    snapshot.sessionTypeRawValue = "snapshot";
    for (const auto& run : {open, completed, snapshot}) store.saveRun(run);
    // Rows written behind the totals' back.
    workspace.pool->write([&](Database& db) {
        for (const auto& run : {open, completed, snapshot}) {
            const auto row = requestRow(run.id, 1);
            upsertRecord(db, row);
            upsertRecord(db, HttpBodyRecord::make(row.id, run.id, HTTPBodyPhase::request, "abc", std::nullopt));
        }
    });
    store.finalizeDanglingRuns(Date{500});
    const auto closed = *workspace.run(open.id);
    EXPECT_EQ(closed.completedAtTimeInterval, 500);
    EXPECT_EQ(totalsOf(closed), (Totals{1, 0, 3}));
    EXPECT_EQ(*workspace.run(completed.id), completed);
    EXPECT_EQ(*workspace.run(snapshot.id), snapshot);
}

TEST(CaptureStore, MetadataIsStoredAsGiven) {
    CaptureDatabase workspace;
    CaptureRunRecord run = recordedRun(workspace.space);
    run.clientSummary = "iOS Safari";
    run.environment = "staging";
    run.tagsData = CaptureRunRecord::encodeTags({"old"});
    workspace.store.saveRun(run);
    workspace.store.updateRunMetadata(run.id, " Checkout ", {"b", "a"}, std::nullopt, "iPhone", std::nullopt);
    auto stored = *workspace.run(run.id);
    EXPECT_EQ(stored.name, " Checkout ");
    EXPECT_EQ(stored.tags(), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(stored.environment, std::nullopt);
    EXPECT_EQ(stored.deviceLabel, "iPhone");
    EXPECT_EQ(stored.clientSummary, "iOS Safari");
    workspace.store.updateRunMetadata(run.id, "Checkout", {}, "prod", std::nullopt, "notes");
    stored = *workspace.run(run.id);
    EXPECT_EQ(stored.tagsData, std::nullopt);
    EXPECT_EQ(stored.environment, "prod");
    EXPECT_EQ(stored.deviceLabel, std::nullopt);
    EXPECT_EQ(stored.notes, "notes");
}

TEST(CaptureStore, ArchivingPinningAndPurgingRuns) {
    CaptureDatabase workspace;
    const CaptureStore& store = workspace.store;
    const UUID otherSpace = workspace.addSpace(UUID::random());
    const auto early = recordedRun(workspace.space, 10), late = recordedRun(workspace.space, 20),
               kept = recordedRun(workspace.space, 30), elsewhere = recordedRun(otherSpace, 40);
    for (const auto& run : {early, late, kept, elsewhere}) {
        store.saveRun(run);
        const auto row = requestRow(run.id, 1);
        store.saveTransaction(row);
        store.saveBody(row.id, run.id, HTTPBodyPhase::request, bytesOf("body"));
        store.saveWebSocketMessage(row.id, run.id, message("frame"), 0);
    }
    store.setArchived(early.id, Date{100});
    store.setArchived(late.id, Date{200});
    store.setArchived(elsewhere.id, Date{150});
    store.setPinned(kept.id, true);
    EXPECT_TRUE(workspace.run(kept.id)->isPinned);

    std::vector<UUID> archived;
    for (const auto& summary : store.archivedRunSummaries()) archived.push_back(summary.id);
    EXPECT_EQ(archived, (std::vector<UUID>{late.id, elsewhere.id, early.id}));
    // A Space whose runs are all archived has no entry.
    EXPECT_EQ(store.runCountsBySpace(), (std::unordered_map<UUID, std::int64_t>{{workspace.space, 1}}));

    // Un-archiving brings a run back.
    store.setArchived(elsewhere.id, std::nullopt);
    EXPECT_EQ(store.runCountsBySpace(), (std::unordered_map<UUID, std::int64_t>{{workspace.space, 1}, {otherSpace, 1}}));

    // Strictly before: the run archived at exactly 200 stays.
    EXPECT_EQ(store.purgeArchivedRuns(Date{200}), 1);
    EXPECT_FALSE(workspace.run(early.id));
    EXPECT_TRUE(workspace.rowsOf<HttpTransactionRecord>(early.id).empty());
    EXPECT_TRUE(workspace.rowsOf<WebSocketPayloadRecord>(early.id).empty());
    EXPECT_EQ(store.purgeArchivedRuns(Date{1e300}), 1);
    EXPECT_FALSE(workspace.run(late.id));
    EXPECT_EQ(store.purgeArchivedRuns(Date{1e300}), 0);
    EXPECT_TRUE(workspace.run(kept.id));
    EXPECT_TRUE(workspace.run(elsewhere.id));

    store.deleteRun(kept.id);
    EXPECT_FALSE(workspace.run(kept.id));
    EXPECT_TRUE(workspace.rowsOf<HttpBodyRecord>(kept.id).empty());
    EXPECT_TRUE(workspace.rowsOf<WebSocketMessageRecord>(kept.id).empty());
}

TEST(CaptureStore, SummariesListRunsInTheirOrders) {
    CaptureDatabase workspace;
    const CaptureStore& store = workspace.store;
    std::vector<UUID> byStart;
    for (int i = 0; i < 60; ++i) {
        CaptureRunRecord run = recordedRun(workspace.space, 1000 + i);
        if (i != 7) run.completedAtTimeInterval = 5000 - i;  // run 7 is still recording
        store.saveRun(run);
        byStart.insert(byStart.begin(), run.id);
    }
    const auto recent = store.recentRunSummaries(50, 0);
    ASSERT_EQ(recent.size(), 50u);
    for (std::size_t i = 0; i < recent.size(); ++i) EXPECT_EQ(recent[i].id, byStart[i]);
    EXPECT_EQ(store.recentRunSummaries(50, 55).size(), 5u);

    const auto summaries = store.runSummaries(workspace.space);
    ASSERT_EQ(summaries.size(), 60u);
    EXPECT_EQ(summaries.front().startedAt, Date{1000});  // completed last, 5000
    EXPECT_EQ(summaries.back().startedAt, Date{1007});   // still open
    EXPECT_FALSE(summaries.back().completedAt);
    EXPECT_TRUE(store.runSummaries(UUID::random()).empty());
}

TEST(CaptureStore, TheRulesOfARunReadBackOrNotAtAll) {
    CaptureDatabase workspace;
    CaptureRunRecord::Inputs inputs;
    inputs.id = UUID::random();
    inputs.spaceID = workspace.space;
    CapturedRuleSet rules;
    rules.breakpointRules = {{UUID::random(), true, "Pause checkout", "*/checkout", "POST", MatchMode::glob, true, false}};
    inputs.rulesSnapshot = rules;
    workspace.store.saveRun(CaptureRunRecord::make(inputs));
    EXPECT_EQ(workspace.store.capturedRules(inputs.id), rules);

    CaptureRunRecord broken = recordedRun(workspace.space);
    broken.rulesSnapshotData = Blob("{not json");
    workspace.store.saveRun(broken);
    EXPECT_EQ(workspace.store.capturedRules(broken.id), std::nullopt);
    EXPECT_EQ(workspace.store.capturedRules(UUID::random()), std::nullopt);
}

TEST(CaptureStore, ARefusedWriteIsThrownAndRolledBack) {
    CaptureDatabase workspace;
    const CaptureRunRecord run = recordedRun(workspace.space);
    workspace.store.saveRun(run);
    workspace.refuse("INSERT", "httpBodyRecords");
    const auto row = requestRow(run.id, 1);
    workspace.store.saveTransaction(row);
    EXPECT_THROW(workspace.store.saveBody(row.id, run.id, HTTPBodyPhase::request, bytesOf("x")), DatabaseError);
    EXPECT_TRUE(workspace.rowsOf<HttpBodyRecord>(run.id).empty());
    workspace.store.setArchived(run.id, Date{1});
    workspace.refuse("DELETE", "captureRunRecords");
    EXPECT_THROW(workspace.store.purgeArchivedRuns(Date{1e300}), DatabaseError);
    // The run's contents, deleted first inside the purge, are back.
    EXPECT_EQ(workspace.rowsOf<HttpTransactionRecord>(run.id).size(), 1u);
}

// A turn of the capture recorder: one transaction in which a refused write
// leaves the others, the touched run's totals recounted at its end.
TEST(CaptureStore, ARecordingsWritesCommitTogetherAndARefusedOneLeavesTheOthers) {
    CaptureDatabase workspace;
    const CaptureRunRecord run = recordedRun(workspace.space);
    const auto plain = requestRow(run.id, 1), socket = requestRow(run.id, 2), refused = requestRow(run.id, 3);
    const WebSocketMessage hello = message("hello");
    JournalTurn turn;
    turn.run(run)
        .transaction(plain, "0123456789", true)
        .body(run.id, UUID::random(), HTTPBodyPhase::response, "of no transaction")
        .transaction(socket)
        .body(run.id, plain.id, HTTPBodyPhase::response, "abc")
        .message(run.id, socket.id, hello, 0)
        .completed(run.id, "curl");
    const auto& writes = turn.records();
    const auto errors = workspace.store.saveRecording(writes);
    ASSERT_EQ(errors.size(), writes.size());
    for (std::size_t i = 0; i < errors.size(); ++i) EXPECT_EQ(errors[i] != nullptr, i == 2) << i;
    const auto stored = *workspace.run(run.id);
    EXPECT_TRUE(stored.completedAtTimeInterval);
    EXPECT_EQ(stored.clientSummary, "curl");
    EXPECT_EQ(stored.notes, std::nullopt);
    EXPECT_EQ(totalsOf(stored), (Totals{2, 1, 10 + 3 + 5}));
    EXPECT_EQ(workspace.store.payload(plain.id, HTTPBodyPhase::request)->payloadData, bytesOf("0123456789"));
    EXPECT_EQ(*workspace.transaction(plain.id), plain);
    EXPECT_EQ(workspace.transaction(socket.id)->webSocketMessageCount, 1);

    // A record whose request body is refused stays, counted once as failed.
    workspace.refuse("INSERT", "httpBodyRecords");
    JournalTurn refusal;
    refusal.transaction(refused, "x");
    const auto second = workspace.store.saveRecording(refusal.records());
    ASSERT_EQ(second.size(), 1u);
    EXPECT_THROW(std::rethrow_exception(second[0]), DatabaseError);
    EXPECT_TRUE(workspace.transaction(refused.id));
    EXPECT_EQ(totalsOf(*workspace.run(run.id)), (Totals{3, 1, 18}));

    // Through a route each write is its own command, the body after its record.
    auto route = std::make_shared<StoreRoute>();
    std::vector<std::string> sent;
    route->setRemote([&](const StoreCommand& command) {
        sent.push_back(std::string(wire::caseName(command)));
        return StoreReply::done();
    });
    const auto forwarded = CaptureStore(workspace.pool, route).saveRecording(writes);
    EXPECT_EQ(std::count(forwarded.begin(), forwarded.end(), nullptr), std::ptrdiff_t(writes.size()));
    EXPECT_EQ(sent, (std::vector<std::string>{"captureSaveRun", "captureSaveTransaction", "captureSaveBody", "captureSaveBody",
                                              "captureSaveTransaction", "captureSaveBody", "captureSaveWebSocketMessage",
                                              "captureMarkRunCompleted"}));
}

// A turn read again from a journal whose segment outlived its commit (a kill
// in between): the records it sees first are stored already, and the later
// rows and bodies replace them instead of failing.
TEST(CaptureStore, ATurnWrittenAgainReplacesWhatItStoredBefore) {
    CaptureDatabase workspace;
    const CaptureRunRecord run = recordedRun(workspace.space);
    const auto plain = requestRow(run.id, 1);
    auto answered = plain;
    answered.statusCode = 200;
    answered.connectionStateRawValue = "completed";
    JournalTurn turn;
    turn.run(run).transaction(plain, "request", true).body(run.id, plain.id, HTTPBodyPhase::response, "abc");
    for (const auto& error : workspace.store.saveRecording(turn.records())) EXPECT_FALSE(error);
    JournalTurn again;
    again.transaction(answered, "request!", true).body(run.id, plain.id, HTTPBodyPhase::response, "abcd");
    for (const auto& error : workspace.store.saveRecording(again.records())) EXPECT_FALSE(error);
    EXPECT_EQ(*workspace.transaction(plain.id), answered);
    EXPECT_EQ(workspace.rowsOf<HttpTransactionRecord>(run.id).size(), 1u);
    EXPECT_EQ(workspace.rowsOf<HttpBodyRecord>(run.id).size(), 2u);
    EXPECT_EQ(workspace.store.payload(plain.id, HTTPBodyPhase::request)->payloadData, bytesOf("request!"));
    EXPECT_EQ(workspace.store.payload(plain.id, HTTPBodyPhase::response)->payloadData, bytesOf("abcd"));
}

// A recording that lost exchanges says so in its notes, once, after the notes it had.
TEST(CaptureStore, ACompletedRecordingThatLostExchangesIsMarkedIncompleteInItsNotes) {
    CaptureDatabase workspace;
    CaptureRunRecord run = recordedRun(workspace.space);
    run.notes = "Checkout flow";
    JournalTurn turn;
    turn.run(run).completed(run.id, std::nullopt, 1234);
    for (const auto& error : workspace.store.saveRecording(turn.records())) EXPECT_FALSE(error);
    const std::string note = CaptureStore::incompleteNote(1234);
    EXPECT_EQ(note, "Incomplete: 1234 captured exchanges were not recorded in full, because writing the recording fell "
                    "behind by more than the recording journal's size limit.");
    EXPECT_EQ(workspace.run(run.id)->notes, "Checkout flow\n\n" + note);
    // Completed again (a journal written twice): one note.
    JournalTurn again;
    again.completed(run.id, std::nullopt, 1234);
    workspace.store.saveRecording(again.records());
    EXPECT_EQ(workspace.run(run.id)->notes, "Checkout flow\n\n" + note);
    EXPECT_EQ(CaptureStore::incompleteNote(1).substr(0, 50), "Incomplete: 1 captured exchange was not recorded i");
}

// Between a run's start and its end each turn moves the totals by what it
// added and replaced, and they stay what counting the rows gives.
TEST(CaptureStore, ARecordingsTotalsFollowEachTurnAsARecountWould) {
    CaptureDatabase workspace;
    const CaptureRunRecord run = recordedRun(workspace.space), other = recordedRun(workspace.space);
    const auto first = requestRow(run.id, 1), socket = requestRow(run.id, 2);
    const WebSocketMessage hello = message("hi");
    WebSocketMessage again = hello;
    again.payload = bytesOf("hello!");
    auto moved = first;
    moved.captureRunId = other.id;
    std::vector<JournalTurn> turns(3);
    turns[0].run(run).run(other).transaction(first, "0123456789", true);
    turns[1]
        .transaction(first)
        .body(run.id, first.id, HTTPBodyPhase::response, "abc")
        .body(run.id, first.id, HTTPBodyPhase::response, "abcdef")
        .transaction(socket)
        .message(run.id, socket.id, hello, 0);
    // The message again, bigger, and the first record moved to the other run
    // (its bodies stay counted where they were written).
    turns[2].message(run.id, socket.id, again, 0).transaction(moved);
    const std::vector<std::pair<Totals, Totals>> expected = {
        {{1, 0, 10}, {0, 0, 0}}, {{2, 1, 10 + 6 + 2}, {0, 0, 0}}, {{1, 1, 10 + 6 + 6}, {1, 0, 0}}};
    for (std::size_t turn = 0; turn < turns.size(); ++turn) {
        for (const auto& error : workspace.store.saveRecording(turns[turn].records())) EXPECT_FALSE(error) << turn;
        EXPECT_EQ(totalsOf(*workspace.run(run.id)), expected[turn].first) << turn;
        EXPECT_EQ(totalsOf(*workspace.run(other.id)), expected[turn].second) << turn;
        for (const auto& id : {run.id, other.id}) {
            const auto stored = totalsOf(*workspace.run(id));
            workspace.pool->write([&](Database& db) { CaptureStore::refreshRunTotals(id, db); });
            EXPECT_EQ(totalsOf(*workspace.run(id)), stored) << turn;
        }
    }
    EXPECT_EQ(workspace.transaction(socket.id)->webSocketMessageCount, 1);
    EXPECT_EQ(workspace.store.payload(first.id, HTTPBodyPhase::response)->payloadData, bytesOf("abcdef"));
}

// Through a route with a handler every write becomes its command and nothing
// is written here; a failed reply is thrown as the error it stands for.
TEST(CaptureStore, WithARemoteHandlerWritesTravelAsCommands) {
    CaptureDatabase workspace;
    auto route = std::make_shared<StoreRoute>();
    const CaptureStore store(workspace.pool, route);
    std::vector<std::string> sent;
    StoreReply answer = StoreReply::done();
    route->setRemote([&](const StoreCommand& command) {
        sent.push_back(std::string(wire::caseName(command)));
        return answer;
    });
    const auto before = workspace.changes();
    const CaptureRunRecord run = recordedRun(workspace.space);
    store.saveRun(run);
    store.saveTransaction(requestRow(run.id, 1));
    store.updateResponse(UUID::random(), 200, "OK", {{"A", "b"}}, 0, ContentType(), std::nullopt, Date{1});
    store.saveBody(UUID::random(), run.id, HTTPBodyPhase::request, bytesOf("x"), 0);
    store.saveWebSocketMessage(UUID::random(), run.id, message("x"), 0);
    store.markRunCompleted(run.id, Date{2}, std::nullopt);
    EXPECT_EQ(store.purgeArchivedRuns(Date{3}), 0);  // `done` counts nothing
    answer = {StoreReply::Count{4}};
    EXPECT_EQ(store.purgeArchivedRuns(Date{3}), 4);
    EXPECT_EQ(sent, (std::vector<std::string>{"captureSaveRun", "captureSaveTransaction", "captureUpdateResponse",
                                              "captureSaveBody", "captureSaveWebSocketMessage", "captureMarkRunCompleted",
                                              "capturePurgeArchivedRuns", "capturePurgeArchivedRuns"}));
    EXPECT_EQ(workspace.changes(), before);

    answer = StoreReply::failed(
        std::make_exception_ptr(RulePersistenceError(RulePersistenceError::Case::ruleFolderUnavailable)));
    EXPECT_THROW(store.deleteRun(run.id), RulePersistenceError);
    answer = StoreReply::failed(std::make_exception_ptr(StoreUnavailable("disk full")));
    try {
        store.setPinned(run.id, true);
        ADD_FAILURE() << "no error";
    } catch (const StoreUnavailable& error) {
        EXPECT_EQ(error.message(), "disk full");
    }

    // Without the handler the same store writes locally.
    route->setRemote(std::nullopt);
    store.saveRun(run);
    EXPECT_TRUE(workspace.run(run.id));
}

}  // namespace
}  // namespace vyre
