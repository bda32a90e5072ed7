// The capture recorder over scripted events: what it writes, in which order,
// into which run, how stops drain and wait, what a failing store does, what
// its journal holds and how a journal left behind is written. Writes go
// through a store route that logs (or refuses, or holds) each command, or
// into a real database.

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "Coordinator/CoordinatorTestSupport.hpp"
#include "FullDiskTestSupport.hpp"
#include "VyreCoreKit/Recording/CaptureRecorder.hpp"
#include "VyreDatabase/Records/SpaceRecords.hpp"
#include "VyreDatabase/Schema/VyreDatabase.hpp"
#include "Platform/Foundation/Files.hpp"
#include "VyrePersistence/Capture/RecordingJournal.hpp"
#include "VyreFoundation/Spaces/Space.hpp"

namespace vyre::testing {
namespace {

// The commands a store route received, by name ("captureSaveBody:response"),
// optionally refusing every one or holding those named until released.
struct RouteLog {
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> commands;
        bool refuses = false;
        std::optional<std::string> holds;
        bool released = false;
    };
    std::shared_ptr<State> state = std::make_shared<State>();
    std::shared_ptr<StoreRoute> route = std::make_shared<StoreRoute>();

    RouteLog() {
        route->setRemote([state = state](const StoreCommand& command) {
            std::string name = "other";
            using C = StoreCommand;
            if (std::holds_alternative<C::CaptureSaveRun>(command.value)) name = "captureSaveRun";
            if (std::holds_alternative<C::CaptureSaveTransaction>(command.value)) name = "captureSaveTransaction";
            if (std::holds_alternative<C::CaptureSaveWebSocketMessage>(command.value)) name = "captureSaveWebSocketMessage";
            if (std::holds_alternative<C::CaptureMarkRunCompleted>(command.value)) name = "captureMarkRunCompleted";
            if (const auto* body = std::get_if<C::CaptureSaveBody>(&command.value))
                name = "captureSaveBody:" + std::string(rawValue(body->phase));
            std::unique_lock lock(state->mutex);
            if (state->holds == name) state->changed.wait(lock, [&] { return state->released; });
            state->commands.push_back(name);
            state->changed.notify_all();
            if (state->refuses) return StoreReply::failed(std::make_exception_ptr(std::runtime_error("disk full")));
            return StoreReply::done();
        });
    }
    CaptureStore store() const { return CaptureStore(nullptr, route); }
    std::vector<std::string> commands() const {
        std::lock_guard lock(state->mutex);
        return state->commands;
    }
    void release() const {
        std::lock_guard lock(state->mutex);
        state->released = true;
        state->changed.notify_all();
    }
};

// A source of events the test writes; its end finishes the stream.
struct ScriptedFeed {
    std::optional<AsyncStream<RecordingEvent>::Continuation> continuation;

    CaptureRecorder::Subscribe subscribe() {
        return [this]() -> std::optional<RecordingSubscription> {
            auto made = AsyncStream<RecordingEvent>::make();
            continuation.emplace(made.second);
            auto end = [continuation = made.second]() -> Task<void> {
                continuation.finish();
                co_return;
            };
            return RecordingSubscription{std::move(made.first), std::move(end)};
        };
    }
    void yield(RecordingEvent event) { continuation->yield(std::move(event)); }
};

TrafficRow requestRow(const UUID& id, std::int64_t requestSize = 100) {
    RequestSpec spec;
    spec.id = id;
    spec.url = "https://api.example.com/items";
    auto row = TrafficRow::of(*makeTransaction(spec));
    row.requestSize = requestSize;
    return row;
}

TrafficRow responseRow(const UUID& id, std::optional<std::int64_t> responseSize = 2000) {
    auto row = requestRow(id);
    row.statusCode = 200;
    row.responseSize = responseSize;
    row.connectionState = ConnectionState::completed;
    return row;
}

class CaptureRecorderTests : public ::testing::Test {
protected:
    void SetUp() override {
        mainExecutor();
        std::string pattern = "/tmp/vyre-recorder-XXXXXX";
        ASSERT_TRUE(::mkdtemp(pattern.data()));
        folder = pattern;
        journal = folder / "journal";
    }
    void TearDown() override {
        FullDisk::set(false);
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        // A recorder's last writes may still hold a database when the test
        // ends: its files go with the test all the same.
        for (auto& database : databases) closeAndRemove(database);
    }

    std::shared_ptr<DatabasePool> temporaryDatabase() {
        return databases.emplace_back(VyreDatabase::openTemporaryDatabase());
    }
    std::vector<std::shared_ptr<DatabasePool>> databases;

    std::shared_ptr<CaptureRecorder> recording(CaptureStore store, CaptureRecorder::Limits limits = {}) {
        auto recorder = CaptureRecorder::make(std::move(store), journal, limits);
        recorder->start(CaptureMetadata{}, Space::defaultID, std::nullopt, feed.subscribe());
        return recorder;
    }
    // The journal's segments, by name.
    std::vector<std::filesystem::path> segments(const std::filesystem::path& in) const {
        std::vector<std::filesystem::path> found;
        std::error_code error;
        for (std::filesystem::directory_iterator it(in, error), end; !error && it != end; it.increment(error)) {
            if (RecordingJournal::parseSegmentName(it->path().filename().string())) found.push_back(it->path());
        }
        std::sort(found.begin(), found.end());
        return found;
    }
    std::optional<CaptureRecorder::StoppedRun> stop(CaptureRecorder& recorder) {
        return await([&] { return recorder.stop(); });
    }
    // The transactions the run's stored record counts; none before the
    // record itself is stored, which a poll must not take for a count.
    static std::optional<std::int64_t> storedCount(DatabasePool& database, const UUID& run) {
        const auto record = database.read([&](Database& db) { return findRecord<CaptureRunRecord>(db, run); });
        return record ? std::optional(record->transactionCount) : std::nullopt;
    }

    ScriptedFeed feed;
    RouteLog log;
    std::filesystem::path folder;
    std::filesystem::path journal;
};

TEST_F(CaptureRecorderTests, EachEventWritesItsTransactionThenWhatItCarriesInOrder) {
    const auto body = [](std::string text) { return std::optional<SharedBytes>(SharedBytes(std::move(text))); };
    const UUID a = UUID::random();
    WebSocketMessage message{UUID::random(), Date::now(), WebSocketMessage::Direction::sent,
                             WebSocketMessage::Opcode::text, SharedBytes(std::string("hi"))};
    struct Case {
        std::string label;
        std::vector<RecordingEvent> events;
        std::vector<std::string> writes;  // between the run's save and its completion
    };
    const std::vector<Case> cases = {
        {"request then response",
         {RecordingEvent::request(requestRow(a), body("req")),
          RecordingEvent::response(responseRow(a), body("req"), body("resp"))},
         {"captureSaveTransaction", "captureSaveBody:request", "captureSaveTransaction", "captureSaveBody:response"}},
        {"the response first",
         {RecordingEvent::response(responseRow(a), body("req"), body("resp"))},
         {"captureSaveTransaction", "captureSaveBody:request", "captureSaveBody:response"}},
        {"no bodies",
         {RecordingEvent::request(requestRow(a), std::nullopt), RecordingEvent::response(responseRow(a), std::nullopt, std::nullopt),
          RecordingEvent::modifiedResponse(responseRow(a), std::nullopt, std::nullopt)},
         {"captureSaveTransaction", "captureSaveTransaction", "captureSaveTransaction"}},
        {"modified response and failure",
         {RecordingEvent::modifiedResponse(responseRow(a), std::nullopt, body("changed")), RecordingEvent::failure(requestRow(a), body("x"))},
         {"captureSaveTransaction", "captureSaveBody:modifiedResponse", "captureSaveTransaction"}},
        {"websocket",
         {RecordingEvent::webSocketUpgrade(requestRow(a), std::nullopt), RecordingEvent::webSocketMessage(requestRow(a), body("x"), message, 0)},
         {"captureSaveTransaction", "captureSaveTransaction", "captureSaveWebSocketMessage"}},
        {"a rule on a transaction of the run rewrites it",
         {RecordingEvent::request(requestRow(a), std::nullopt), RecordingEvent::ruleApplied(requestRow(a))},
         {"captureSaveTransaction", "captureSaveTransaction"}},
        {"a rule on an unseen transaction writes nothing", {RecordingEvent::ruleApplied(requestRow(a))}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        RouteLog route;
        auto recorder = recording(route.store());
        for (const auto& event : c.events) feed.yield(event);
        const auto stopped = stop(*recorder);
        ASSERT_TRUE(stopped);
        auto expected = c.writes;
        expected.insert(expected.begin(), "captureSaveRun");
        expected.push_back("captureMarkRunCompleted");
        EXPECT_EQ(route.commands(), expected);
        EXPECT_EQ(stopped->failedWrites, 0);
    }
}

TEST_F(CaptureRecorderTests, AStartAndStopWithoutTrafficLeavesOneCompletedRunInTheDatabase) {
    auto database = temporaryDatabase();
    auto recorder = CaptureRecorder::make(CaptureStore(database), journal);
    std::vector<bool> changes;
    recorder->setOnRecordingChange([&](bool recording) { changes.push_back(recording); });
    CapturedRuleSet rules;
    rules.breakpointRules.push_back({});
    CaptureMetadata metadata;
    metadata.name = "  Checkout  ";
    metadata.tags = {" ios ", ""};
    const UUID space = UUID::random();
    database->write([&](Database& db) { insertRecord(db, SpaceRecord{space, "Other", "#000000", 1, 0, false}); });
    recorder->start(metadata, space, rules, nullptr);
    EXPECT_TRUE(recorder->isRecording());
    EXPECT_EQ(recorder->activeMetadata(), metadata);
    const auto stopped = stop(*recorder);
    ASSERT_TRUE(stopped);
    EXPECT_FALSE(recorder->isRecording());
    EXPECT_EQ(recorder->activeSpaceId(), space);
    EXPECT_EQ(changes, (std::vector<bool>{true, false}));

    const auto runs = database->read([](Database& db) { return Query<CaptureRunRecord>().fetchAll(db); });
    ASSERT_EQ(runs.size(), 1u);
    const auto& run = runs[0];
    EXPECT_EQ(run.id, stopped->id);
    EXPECT_EQ(run.spaceId, space);
    EXPECT_EQ(run.name, "Checkout");
    EXPECT_EQ(run.tags(), std::vector<std::string>{"ios"});
    EXPECT_EQ(run.sessionTypeRawValue, "recorded");
    ASSERT_TRUE(run.completedAtTimeInterval);
    EXPECT_LE(run.startedAtTimeInterval, *run.completedAtTimeInterval);
    EXPECT_EQ(run.transactionCount + run.webSocketMessageCount + run.storedPayloadByteCount, 0);
    EXPECT_EQ(run.clientSummary, std::nullopt);
    EXPECT_EQ(run.ruleSnapshotCount, 1);
    EXPECT_EQ(stop(*recorder), std::nullopt);  // nothing open
}

TEST_F(CaptureRecorderTests, ATransactionStaysWithTheRunThatFirstSawIt) {
    auto recorder = recording(log.store());
    const UUID early = UUID::random();
    feed.yield(RecordingEvent::request(requestRow(early, 100), std::nullopt));
    const auto first = stop(*recorder);

    recorder->start(CaptureMetadata{}, Space::defaultID, std::nullopt, feed.subscribe());
    const UUID late = UUID::random();
    feed.yield(RecordingEvent::response(responseRow(early), std::nullopt, SharedBytes(std::string("late"))));
    feed.yield(RecordingEvent::ruleApplied(responseRow(early)));
    feed.yield(RecordingEvent::request(requestRow(late, 300), std::nullopt));
    mainExecutor().drain();
    ASSERT_EQ(recorder->recordedTransactions().size(), 1u);
    EXPECT_EQ(recorder->recordedTransactions()[0]->id(), late);
    EXPECT_EQ(recorder->recordedByteCount(), 300);
    feed.yield(RecordingEvent::response(responseRow(late, std::nullopt), std::nullopt, std::nullopt));
    feed.yield(RecordingEvent::request(requestRow(UUID::random(), 100), std::nullopt));
    feed.yield(RecordingEvent::failure(requestRow(early), std::nullopt));
    mainExecutor().drain();
    const auto second = stop(*recorder);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->id, second->id);
    const std::vector<std::string> expected = {
        "captureSaveRun", "captureSaveTransaction", "captureMarkRunCompleted",                               // run A
        "captureSaveRun", "captureSaveTransaction", "captureSaveTransaction", "captureSaveTransaction",  // run B: late twice, one more
        "captureMarkRunCompleted"};
    EXPECT_EQ(log.commands(), expected);
}

TEST_F(CaptureRecorderTests, RecordedBytesCountEachTransactionsResponseElseItsRequest) {
    auto recorder = recording(log.store());
    const UUID answered = UUID::random();
    feed.yield(RecordingEvent::request(requestRow(answered, 100), std::nullopt));
    feed.yield(RecordingEvent::response(responseRow(answered, 2000), std::nullopt, std::nullopt));
    feed.yield(RecordingEvent::request(requestRow(UUID::random(), 300), std::nullopt));
    mainExecutor().drain();
    EXPECT_EQ(recorder->recordedTransactionCount(), 2);
    EXPECT_EQ(recorder->recordedByteCount(), 2300);
    stop(*recorder);
}

TEST_F(CaptureRecorderTests, EveryEventDeliveredBeforeTheStopIsWrittenBeforeItReturns) {
    auto database = temporaryDatabase();
    auto recorder = recording(CaptureStore(database));
    std::vector<UUID> ids;
    for (int i = 0; i < 50; ++i) {
        ids.push_back(UUID::random());
        feed.yield(RecordingEvent::response(responseRow(ids.back()), SharedBytes(std::string("q")), SharedBytes(std::string(1000, 'r'))));
    }
    // Nothing handled yet: the stop drains the stream first.
    const auto stopped = stop(*recorder);
    ASSERT_TRUE(stopped);
    const auto run = database->read([&](Database& db) { return findRecord<CaptureRunRecord>(db, stopped->id); });
    ASSERT_TRUE(run);
    EXPECT_EQ(run->transactionCount, 50);
    EXPECT_EQ(run->storedPayloadByteCount, 50 * 1001);
    EXPECT_TRUE(run->completedAtTimeInterval);
}

TEST_F(CaptureRecorderTests, FailedWritesAreCountedPerRunAndRecordingGoesOn) {
    log.state->refuses = true;
    auto recorder = recording(log.store());
    for (int i = 0; i < 3; ++i) feed.yield(RecordingEvent::request(requestRow(UUID::random()), SharedBytes(std::string("b"))));
    mainExecutor().drain();
    EXPECT_EQ(recorder->recordedTransactionCount(), 3);
    const auto stopped = stop(*recorder);
    ASSERT_TRUE(stopped);
    // The run, three transactions (whose bodies are then not saved) and the completion.
    EXPECT_EQ(stopped->failedWrites, 5);
    EXPECT_EQ(log.commands().size(), 5u);
    // Three exchanges not stored, in the words of the refusal, which is no want of room.
    EXPECT_EQ(stopped->shortfall, (RecordingShortfall{3, false, "disk full", false, false, 0}));

    log.state->refuses = false;
    recorder->start(CaptureMetadata{}, Space::defaultID, std::nullopt, nullptr);
    EXPECT_EQ(stop(*recorder)->failedWrites, 0);  // counted per run
}

TEST_F(CaptureRecorderTests, PastItsJournalLimitEventsAreRefusedAndTheirExchangesCountedAsLostUntilItDrains) {
    const auto body = [](std::size_t size) { return std::optional(SharedBytes(std::string(size, 'x'))); };
    log.state->holds = "captureSaveRun";  // the writes wait behind the run's
    CaptureRecorder::Limits limits;
    limits.journalBytes = 8 * 1024;
    auto recorder = recording(log.store(), limits);
    const UUID big = UUID::random(), refused = UUID::random();
    feed.yield(RecordingEvent::request(requestRow(big), body(10 * 1024)));  // taken: nothing waited yet
    feed.yield(RecordingEvent::request(requestRow(refused), body(10)));     // refused: its row comes again
    feed.yield(RecordingEvent::response(responseRow(big), body(10 * 1024), body(5)));  // refused with its body: lost
    mainExecutor().drain();
    EXPECT_EQ(recorder->recordedTransactionCount(), 2);  // kept in memory all the same
    EXPECT_EQ(recorder->lostExchangeCount(), 2);

    log.release();
    ASSERT_TRUE(mainExecutor().runUntil([&] { return recorder->pendingWriteBytes() == 0; }, std::chrono::seconds(30)));
    // Drained: the refused transaction's next event writes its record with
    // its request body, and it is whole again.
    feed.yield(RecordingEvent::response(responseRow(refused), body(10), body(5)));
    const auto stopped = stop(*recorder);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->failedWrites, 0);
    EXPECT_EQ(stopped->lostExchanges, 1);
    EXPECT_EQ(log.commands(), (std::vector<std::string>{"captureSaveRun", "captureSaveTransaction", "captureSaveBody:request",
                                                        "captureSaveTransaction", "captureSaveBody:request",
                                                        "captureSaveBody:response", "captureMarkRunCompleted"}));
}

TEST_F(CaptureRecorderTests, ARunThatLostExchangesIsCompletedWithItsCountInItsNotes) {
    auto database = temporaryDatabase();
    CaptureRecorder::Limits limits;
    limits.journalBytes = 1;  // an event waits; every other is refused meanwhile
    auto recorder = recording(CaptureStore(database), limits);
    ASSERT_TRUE(mainExecutor().runUntil([&] { return recorder->pendingWriteBytes() == 0; }, std::chrono::seconds(30)));
    for (int i = 0; i < 4; ++i)
        feed.yield(RecordingEvent::response(responseRow(UUID::random()), std::nullopt, SharedBytes(std::string("r"))));
    const auto stopped = stop(*recorder);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->lostExchanges, 3);
    const auto run = database->read([&](Database& db) { return findRecord<CaptureRunRecord>(db, stopped->id); });
    ASSERT_TRUE(run);
    EXPECT_EQ(run->transactionCount, 1);
    EXPECT_EQ(run->notes, CaptureStore::incompleteNote(3));
}

TEST_F(CaptureRecorderTests, TheJournalHoldsWhatTheDatabaseHasNotTakenAndIsRemovedOnceItHas) {
    log.state->holds = "captureSaveRun";
    auto recorder = recording(log.store());
    const UUID id = UUID::random();
    feed.yield(RecordingEvent::request(requestRow(id), SharedBytes(std::string("req"))));
    feed.yield(RecordingEvent::response(responseRow(id), SharedBytes(std::string("req")), SharedBytes(std::string("resp"))));
    mainExecutor().drain();
    // Flushed within the interval, while the database takes nothing.
    RecordingJournal::Reading reading;
    std::string bytes;
    ASSERT_TRUE(mainExecutor().runUntil(
        [&] {
            const auto found = segments(journal);
            if (found.size() != 1) return false;
            bytes = readFile(found[0]);
            reading.clear();
            const auto header = RecordingJournal::readHeader(bytes);
            if (!header) return false;
            RecordingJournal::read(std::string_view(bytes).substr(header->length), *recorder->activeRunId(), reading);
            return reading.records.size() == 4;
        },
        std::chrono::seconds(30)));
    using K = JournalRecord::Kind;
    EXPECT_EQ(reading.records[0].kind, K::run);
    // Forwarded writes are not merged: the request's record, then the response's.
    EXPECT_EQ(reading.records[1].kind, K::transaction);
    EXPECT_EQ(reading.records[1].payload, "req");
    EXPECT_EQ(reading.records[2].decoded<HttpTransactionRecord>().statusCode, 200);
    EXPECT_EQ(reading.records[3].payload, "resp");

    log.release();
    ASSERT_TRUE(stop(*recorder));
    EXPECT_TRUE(segments(journal).empty());
}

TEST_F(CaptureRecorderTests, AStopThatWaitsForTheDatabaseTellsHowFarItIs) {
    log.state->holds = "captureMarkRunCompleted";
    auto recorder = recording(log.store());
    for (int i = 0; i < 3; ++i) feed.yield(RecordingEvent::request(requestRow(UUID::random()), std::nullopt));
    // Written in a turn before the stop's.
    ASSERT_TRUE(mainExecutor().runUntil([&] { return log.commands().size() == 4; }, std::chrono::seconds(30)));
    std::vector<std::pair<std::int64_t, std::int64_t>> heard;
    auto stopping = startOnMain([&] {
        return recorder->stop([&](std::int64_t written, std::int64_t total) { heard.emplace_back(written, total); });
    });
    // Every transaction written; the completion held for a report to come.
    ASSERT_TRUE(mainExecutor().runUntil([&] { return !heard.empty(); }, std::chrono::seconds(30)));
    EXPECT_EQ(heard.back(), (std::pair<std::int64_t, std::int64_t>(3, 3)));
    log.release();
    ASSERT_TRUE(stopping.get());
}

// What a killed core leaves: segments of a run, the last one cut off mid-write.
TEST_F(CaptureRecorderTests, AJournalLeftBehindIsWrittenAndItsRunCompletedWithWhatItHeld) {
    auto database = temporaryDatabase();
    const CaptureStore store(database);
    // A journal as the recorder writes it, copied while the database took none of it.
    log.state->holds = "captureSaveRun";
    auto recorder = recording(log.store());
    const UUID runID = *recorder->activeRunId();
    std::vector<UUID> ids;
    for (int i = 0; i < 3; ++i) {
        ids.push_back(UUID::random());
        feed.yield(RecordingEvent::response(responseRow(ids.back()), SharedBytes(std::string("q")),
                                            SharedBytes(std::string(100, 'r'))));
    }
    const auto left = folder / "left";
    std::filesystem::create_directories(left);
    ASSERT_TRUE(mainExecutor().runUntil(
        [&] {
            const auto found = segments(journal);
            return found.size() == 1 && std::filesystem::file_size(found[0]) > 3 * 100;
        },
        std::chrono::seconds(30)));
    const auto first = segments(journal)[0];
    std::filesystem::copy_file(first, left / first.filename());
    log.release();
    ASSERT_TRUE(stop(*recorder));

    // A second segment of the run with one more exchange, then half a record;
    // and a file that is no segment, left alone.
    const UUID late = UUID::random();
    std::string second;
    RecordingJournal::appendHeader(second, runID, 1);
    RecordingJournal::Encoder encoder(second);
    auto record = HttpTransactionRecord::fromRow(responseRow(late), runID);
    encoder.transaction(record, true, std::nullopt);
    encoder.lost(2);
    const std::size_t whole = second.size();
    encoder.transaction(HttpTransactionRecord::fromRow(responseRow(UUID::random()), runID), true, std::nullopt);
    second.resize(whole + (second.size() - whole) / 2);
    writeFileAtomically(left / RecordingJournal::segmentName(runID, 1), second);
    writeFileAtomically(left / "notes.txt", "kept");

    const auto recovered = CaptureRecorder::recoverJournal(store, left);
    EXPECT_EQ(recovered, std::vector<UUID>{runID});
    const auto run = database->read([&](Database& db) { return findRecord<CaptureRunRecord>(db, runID); });
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->completedAtTimeInterval);
    EXPECT_EQ(run->transactionCount, 4);
    EXPECT_EQ(run->storedPayloadByteCount, 3 * (1 + 100));
    EXPECT_EQ(run->notes, CaptureStore::incompleteNote(2));
    for (const UUID& id : {ids[0], ids[1], ids[2], late}) {
        EXPECT_TRUE(database->read([&](Database& db) { return findRecord<HttpTransactionRecord>(db, id); }));
    }
    EXPECT_TRUE(segments(left).empty());
    EXPECT_TRUE(std::filesystem::exists(left / "notes.txt"));
    EXPECT_FALSE(CaptureRecorder::hasJournal(left));
    // Nothing left: nothing more to do.
    EXPECT_TRUE(CaptureRecorder::recoverJournal(store, left).empty());
}

// The database on a disk that fills up during a recording: the writes it has
// no room for wait, and the recording says so while it runs; once there is
// room again, every exchange is stored.
TEST_F(CaptureRecorderTests, WritesTheDiskHasNoRoomForWaitAndAreStoredOnceThereIs) {
    FullDisk::install();
    auto database = temporaryDatabase();
    auto recorder = recording(CaptureStore(database));
    const auto exchange = [&] {
        feed.yield(RecordingEvent::response(responseRow(UUID::random()), SharedBytes(std::string("q")),
                                            SharedBytes(std::string(100, 'r'))));
    };
    const UUID runID = *recorder->activeRunId();
    const auto stored = [&] { return storedCount(*database, runID); };
    for (int i = 0; i < 3; ++i) exchange();
    ASSERT_TRUE(mainExecutor().runUntil([&] { return stored() == 3; }, std::chrono::seconds(30)));

    FullDisk::set(true);
    for (int i = 0; i < 4; ++i) exchange();
    ASSERT_TRUE(mainExecutor().runUntil([&] { return recorder->shortfall().waitsForSpace; }, std::chrono::seconds(30)));
    mainExecutor().drain();
    const RecordingShortfall waiting = recorder->shortfall();
    EXPECT_EQ(waiting.waitingExchanges, 4);
    EXPECT_EQ(waiting.unstoredExchanges, 0) << "nothing is given up while the recording runs";
    EXPECT_EQ(stored(), 3);

    FullDisk::set(false);
    // The rows are in the database a moment before the recorder, on the main
    // thread, hears that their write went through.
    ASSERT_TRUE(mainExecutor().runUntil([&] { return stored() == 7 && !recorder->shortfall().waitsForSpace; },
                                        std::chrono::seconds(30)))
        << ::testing::PrintToString(stored()) << " stored, waiting for space: " << recorder->shortfall().waitsForSpace;
    const auto stopped = stop(*recorder);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->failedWrites, 0);
    EXPECT_TRUE(stopped->shortfall.empty());
    const auto run = database->read([&](Database& db) { return findRecord<CaptureRunRecord>(db, stopped->id); });
    ASSERT_TRUE(run);
    EXPECT_EQ(run->transactionCount, 7);
    EXPECT_EQ(run->storedPayloadByteCount, 7 * (1 + 100));
    EXPECT_TRUE(run->completedAtTimeInterval);
    EXPECT_TRUE(segments(journal).empty());
}

// Stopped while the disk still has no room: the stop comes back within its
// wait, counts what was not stored and why, loses nothing stored before, and
// the journal keeps the rest, which the next start stores once there is room.
TEST_F(CaptureRecorderTests, AStopWhileTheDiskHasNoRoomCountsWhatWasNotStoredAndTheJournalKeepsIt) {
    FullDisk::install();
    auto database = temporaryDatabase();
    const CaptureStore store(database);
    auto recorder = recording(store);
    const UUID runID = *recorder->activeRunId();
    std::vector<UUID> ids;
    const auto exchange = [&] {
        ids.push_back(UUID::random());
        feed.yield(RecordingEvent::response(responseRow(ids.back()), SharedBytes(std::string("q")),
                                            SharedBytes(std::string(100, 'r'))));
    };
    const auto run = [&] { return database->read([&](Database& db) { return findRecord<CaptureRunRecord>(db, runID); }); };
    const auto stored = [&] { return storedCount(*database, runID); };
    for (int i = 0; i < 2; ++i) exchange();
    ASSERT_TRUE(mainExecutor().runUntil([&] { return stored() == 2; }, std::chrono::seconds(30)));

    FullDisk::set(true);
    for (int i = 0; i < 3; ++i) exchange();
    const auto stopped = stop(*recorder);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->shortfall.unstoredExchanges, 3);
    EXPECT_TRUE(stopped->shortfall.diskFull);
    EXPECT_NE(stopped->shortfall.reason.find("full"), std::string::npos) << stopped->shortfall.reason;
    EXPECT_TRUE(stopped->shortfall.keptInJournal);
    EXPECT_EQ(stored(), 2) << "what was stored before stays";
    ASSERT_FALSE(segments(journal).empty());

    // Still no room: the journal stays for a later start.
    EXPECT_TRUE(CaptureRecorder::recoverJournal(store, journal).empty());
    EXPECT_FALSE(segments(journal).empty());

    FullDisk::set(false);
    EXPECT_EQ(CaptureRecorder::recoverJournal(store, journal), std::vector<UUID>{runID});
    const auto recovered = run();
    ASSERT_TRUE(recovered);
    EXPECT_EQ(recovered->transactionCount, 5);
    EXPECT_EQ(recovered->storedPayloadByteCount, 5 * (1 + 100));
    EXPECT_TRUE(recovered->completedAtTimeInterval);
    for (const UUID& id : ids) {
        EXPECT_TRUE(database->read([&](Database& db) { return findRecord<HttpTransactionRecord>(db, id); }));
    }
    EXPECT_TRUE(segments(journal).empty());
}

TEST_F(CaptureRecorderTests, StopsWhileAnEarlierStopFinishesItsWrites) {
    log.state->holds = "captureMarkRunCompleted";
    auto recorder = recording(log.store());
    auto first = startOnMain([&] { return recorder->stop(); });
    ASSERT_TRUE(mainExecutor().runUntil([&] { return !recorder->isRecording(); }, std::chrono::seconds(30)));
    EXPECT_FALSE(first.done());  // flushing: the completion is held

    // A second stop of the same run: nothing, at once.
    EXPECT_EQ(await([&] { return recorder->stop(); }), std::nullopt);
    // A run opened now queues behind; a stop of it waits for the first stop.
    recorder->start(CaptureMetadata{}, Space::defaultID, std::nullopt, feed.subscribe());
    const UUID second = *recorder->activeRunId();
    feed.yield(RecordingEvent::request(requestRow(UUID::random()), std::nullopt));
    auto secondStop = startOnMain([&] { return recorder->stop(); });
    mainExecutor().drain();
    EXPECT_FALSE(secondStop.done());
    EXPECT_TRUE(recorder->isRecording());

    log.release();
    const auto firstRun = first.get();
    const auto secondRun = secondStop.get();
    ASSERT_TRUE(firstRun && secondRun);
    EXPECT_NE(firstRun->id, second);
    EXPECT_EQ(secondRun->id, second);
    EXPECT_FALSE(recorder->isRecording());
    EXPECT_EQ(log.commands(), (std::vector<std::string>{"captureSaveRun", "captureMarkRunCompleted", "captureSaveRun",
                                                        "captureSaveTransaction", "captureMarkRunCompleted"}));
}

TEST_F(CaptureRecorderTests, WithoutAStoreNothingStarts) {
    auto recorder = CaptureRecorder::make(std::nullopt, journal);
    bool told = false;
    recorder->setOnRecordingChange([&](bool) { told = true; });
    recorder->start(CaptureMetadata{}, Space::defaultID, std::nullopt, feed.subscribe());
    EXPECT_FALSE(recorder->isRecording());
    EXPECT_FALSE(told);
    EXPECT_FALSE(feed.continuation);
    EXPECT_EQ(stop(*recorder), std::nullopt);
}

}  // namespace
}  // namespace vyre::testing
