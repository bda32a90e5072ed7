#pragma once

// Turns the recording feed into one recorded capture run in the database:
// `start` writes the run and subscribes; every event updates the recorder's
// own copy of its transaction and writes the transaction record, its bodies
// and its WebSocket messages through the capture store; `stop` ends the
// subscription, lets what was delivered be written, completes the run with
// the summary of its clients and returns once every write of the run is done.
//
//     auto recorder = CaptureRecorder::make(CaptureStore(pool));
//     recorder->start(metadata, spaceID, rules, [&] { return std::optional(coordinator->recordingEvents()); });
//     auto stopped = co_await recorder->stop();
//
// Main thread. Every event goes first to the recording journal, a folder of
// files in the data folder that grows while the database lags, appended to
// every flush interval (50 ms) on a thread of its own; the database takes the
// journal in the background, a turn at a time, each turn's writes in one
// transaction (turns at least a quarter of a second apart while events keep
// coming, a stop excepted). So a crash loses at most the last flush interval,
// and what the journal held is written at the next start (`recoverJournal`).
// A write the database refuses is counted for its run and the first of each
// run logged, and recording goes on. Events are refused only while more than
// the journal limit waits to be written (or more than the memory limit waits
// in memory, as when the journal cannot be written): the exchanges they
// concern are counted as lost and the run's notes say so when it completes.
// Observable: the five properties below tell observers when a written value
// differs (`recordedTransactions` on every change).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Platform/Foundation/Async.hpp"
#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/Observation.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "ProxyEngine/Traffic/HttpTransaction.hpp"
#include "ProxyEngine/Traffic/RecordingFeed.hpp"
#include "VyreDatabase/Capture/CaptureRunRecord.hpp"
#include "VyrePersistence/Capture/CaptureMetadata.hpp"
#include "VyrePersistence/Capture/CaptureStore.hpp"

namespace vyre {

namespace recording {
class Pipeline;
struct RunAccount;
struct Mark;
}  // namespace recording

// What a recording did not store, and why.
struct RecordingShortfall {
    // Exchanges with a write the database refused for good.
    std::int64_t unstoredExchanges = 0;
    // The last refusal was for want of room on the disk (else the database
    // refused the write), in the database's words.
    bool diskFull = false;
    std::string reason;
    // Some of them stay in the recording journal, written at the next start with room.
    bool keptInJournal = false;
    // The disk has no room now: the writes wait and are tried again, and
    // this many of the run's exchanges are not stored yet.
    bool waitsForSpace = false;
    std::int64_t waitingExchanges = 0;

    bool empty() const { return unstoredExchanges == 0 && !waitsForSpace; }
    friend bool operator==(const RecordingShortfall&, const RecordingShortfall&) = default;
};

// How far a recording may fall behind the database.
struct RecordingLimits {
    // Bytes waiting to be written (in memory and in the journal) past which
    // events are refused.
    std::uint64_t journalBytes = std::uint64_t(2048) << 20;
    // Bytes held in memory only past which events are refused.
    std::size_t memoryBytes = std::size_t(64) << 20;
};

class CaptureRecorder : public std::enable_shared_from_this<CaptureRecorder> {
    struct Passkey {};

public:
    enum class Property { activeRunId, startedAt, activeMetadata, activeSpaceId, recordedTransactions };
    enum class Tracking { existing, added, notRecorded };

    // Gives the events of the run; none: the run records no event.
    using Subscribe = std::function<std::optional<RecordingSubscription>()>;

    struct StoppedRun {
        UUID id;
        std::int64_t failedWrites = 0;   // writes of the run the store refused
        std::int64_t lostExchanges = 0;  // exchanges whose events were refused
        RecordingShortfall shortfall;    // what the database did not store
        std::int64_t recordedTransactions = 0;  // the exchanges the run captured
        friend bool operator==(const StoppedRun&, const StoppedRun&) = default;
    };

    using Limits = RecordingLimits;

    // Told, about once a second while a stop waits for the database, how many
    // of the run's transactions are written and how many there are.
    using Progress = std::function<void(std::int64_t written, std::int64_t total)>;
    // A write of the chain, run off the main thread with the store.
    using Write = std::function<void(const CaptureStore&)>;

    // Without a store the recorder never records. The journal lives in `journalFolder`.
    static std::shared_ptr<CaptureRecorder> make(std::optional<CaptureStore> captureStore,
                                                 std::filesystem::path journalFolder, Limits limits = {});
    CaptureRecorder(Passkey, std::optional<CaptureStore> captureStore, std::filesystem::path journalFolder,
                    Limits limits);
    ~CaptureRecorder();
    CaptureRecorder(const CaptureRecorder&) = delete;
    CaptureRecorder& operator=(const CaptureRecorder&) = delete;

    // Writes what a journal left by an earlier process holds, completes its
    // runs (totals recounted, the note of what they lost) and removes it.
    // Blocks on the database: not on the main thread. The runs completed.
    static std::vector<UUID> recoverJournal(const CaptureStore& store, const std::filesystem::path& journalFolder);
    static bool hasJournal(const std::filesystem::path& journalFolder);

    [[nodiscard]] ObservationToken observe(Property property, ObservationRegistrar::Callback callback) const {
        return registrar_.observe(static_cast<ObservationRegistrar::Property>(property), std::move(callback));
    }

    const std::optional<UUID>& activeRunId() const { return activeRunId_; }
    const std::optional<Date>& startedAt() const { return startedAt_; }
    // As given to the last start, not normalised.
    const CaptureMetadata& activeMetadata() const { return activeMetadata_; }
    // The Space of the last run started (the default Space before any).
    const UUID& activeSpaceId() const { return activeSpaceId_; }
    // The open run's transactions, in the order each was first recorded.
    const std::vector<std::shared_ptr<HttpTransaction>>& recordedTransactions() const { return recordedTransactions_; }
    bool isRecording() const { return activeRunId_.has_value(); }
    std::int64_t recordedTransactionCount() const { return std::int64_t(recordedTransactions_.size()); }
    // Per transaction its response size, else its request size.
    std::int64_t recordedByteCount() const;
    // Writes of the open run (or the one stopping) the store refused so far.
    std::int64_t failedWriteCount() const;
    // Exchanges of the open run whose events were refused so far.
    std::int64_t lostExchangeCount() const { return std::int64_t(lost_.size()); }
    // What the database did not store of the open run (or the one stopping) so far.
    RecordingShortfall shortfall() const;
    // About the bytes waiting to be written to the database.
    std::uint64_t pendingWriteBytes() const;
    // For the runs started from now on.
    void setLimits(Limits limits);

    // Told true when a run opens and false when it closes.
    void setOnRecordingChange(std::function<void(bool)> action) { onRecordingChange_ = std::move(action); }

    // Opens a run; nothing without a store or while a run is open.
    void start(CaptureMetadata metadata, UUID spaceID, std::optional<CapturedRuleSet> rules, Subscribe subscribe);
    // Closes the open run once its writes are done; nothing when none is
    // open or this run is already stopping. A stop that comes while an
    // earlier run's writes are still being finished waits for that stop and
    // then stops the run opened since. `progress` hears how the writes go.
    Task<std::optional<StoppedRun>> stop(Progress progress = nullptr);
    // Completes, in the background, every run an earlier process left open.
    void finalizeDanglingRuns();

    // The writes for one event (the listening task's): the transaction's
    // record, then what the event carries, journaled together as the event
    // (the record made from the event's row, which holds all of it); or, past
    // the limits, refused and its exchange counted as lost.
    void handle(const RecordingEvent& event);
    // Appends a write to the chain, after everything queued; dropped without a store.
    void enqueueWrite(Write write);
    Tracking trackTransaction(const TrafficRow& row);

private:
    struct Listening {
        bool finished = false;
        std::optional<Resumer<void>> waiter;
    };

    // Reached once what was queued before it is written.
    std::shared_ptr<recording::Mark> markWrites();
    static Task<void> reach(std::shared_ptr<recording::Mark> mark, std::function<void()> tick);
    // Journals the event for the open run (`first`: the transaction's first
    // record, which carries the request body), or counts its exchange as lost.
    void enqueueEvent(const RecordingEvent& event, bool first, bool admitted);
    // The open run's id when the row's transaction belongs to it, and
    // whether its record is the first the run writes.
    std::optional<std::pair<UUID, bool>> recordTransaction(const TrafficRow& row, bool admitted);
    Task<std::optional<StoppedRun>> stopOpenRun(Progress progress);
    void recordChange(bool recording) const;
    template <class T, class U>
    void assign(Property property, T& storage, U&& value) {
        assignObserved(registrar_, property, storage, std::forward<U>(value));
    }

    mutable ObservationRegistrar registrar_;
    std::optional<UUID> activeRunId_;
    std::optional<Date> startedAt_;
    CaptureMetadata activeMetadata_;
    UUID activeSpaceId_;
    std::vector<std::shared_ptr<HttpTransaction>> recordedTransactions_;
    std::unordered_map<UUID, std::shared_ptr<HttpTransaction>> recordedByID_;
    std::function<Task<void>()> subscriptionEnd_;
    std::shared_ptr<Listening> listening_;
    std::function<void(bool)> onRecordingChange_;
    bool isStopping_ = false;
    std::optional<UUID> stoppingRunID_;
    std::int64_t stoppingTotal_ = 0;  // the transactions of the run stopping
    std::vector<Resumer<void>> stopWaiters_;
    std::optional<CaptureStore> captureStore_;
    std::unordered_map<UUID, UUID> runByTransaction_;
    std::shared_ptr<recording::RunAccount> account_;  // of the open run, or the one stopping
    // Transactions of the open run with a refused event, and whether what it
    // carried is gone for good (a body, a message) or comes again with the
    // transaction's next event (its row and request body).
    std::unordered_map<UUID, bool> lost_;
    // Transactions of the open run whose first record was refused: their next
    // journaled event carries the request body.
    std::unordered_set<UUID> unwrittenTransactions_;
    bool limitWarned_ = false;
    bool halfWarned_ = false;
    std::unique_ptr<recording::Pipeline> pipeline_;
};

}  // namespace vyre
