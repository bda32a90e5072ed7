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
// Main thread. Writes are queued in the order of the events and written on a
// thread of the recorder's own, so the main thread never waits for the
// database: each turn of that thread writes everything queued since the last
// one in one transaction, so the rate follows the traffic rather than the
// disk's syncs (turns at least a quarter of a second apart while events keep
// coming, a stop excepted), and a crash loses at most the turn being written
// and what waits behind it. A write that fails is counted for its run and the first of
// each run logged, and the chain goes on. The queue is bounded in bytes:
// while it holds more, an event's writes are not queued but counted as failed
// (logged once per run). Observable: the five properties below tell observers
// when a written value differs (`recordedTransactions` on every change).

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Platform/Channels/Core/BlockingTaskPool.hpp"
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

class CaptureRecorder : public std::enable_shared_from_this<CaptureRecorder> {
    struct Passkey {};

public:
    enum class Property { activeRunId, startedAt, activeMetadata, activeSpaceId, recordedTransactions };
    enum class Tracking { existing, added, notRecorded };

    // Gives the events of the run; none: the run records no event.
    using Subscribe = std::function<std::optional<RecordingSubscription>()>;

    struct StoppedRun {
        UUID id;
        std::int64_t failedWrites = 0;  // writes of the run the store refused
        friend bool operator==(const StoppedRun&, const StoppedRun&) = default;
    };

    // Bytes waiting to be written past which events are no longer queued.
    static constexpr std::size_t defaultQueueLimit = std::size_t(64) << 20;

    // Without a store the recorder never records.
    static std::shared_ptr<CaptureRecorder> make(std::optional<CaptureStore> captureStore,
                                                 std::size_t queueLimit = defaultQueueLimit);
    CaptureRecorder(Passkey, std::optional<CaptureStore> captureStore, std::size_t queueLimit);
    CaptureRecorder(const CaptureRecorder&) = delete;
    CaptureRecorder& operator=(const CaptureRecorder&) = delete;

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
    // Writes of the open run (or the one stopping) that failed or were not
    // queued so far.
    std::int64_t failedWriteCount() const { return runWrites_ ? runWrites_->failed.load() : 0; }
    // About the bytes of the writes queued or being written.
    std::size_t pendingWriteBytes() const;

    // Told true when a run opens and false when it closes.
    void setOnRecordingChange(std::function<void(bool)> action) { onRecordingChange_ = std::move(action); }

    // Opens a run; nothing without a store or while a run is open.
    void start(CaptureMetadata metadata, UUID spaceID, std::optional<CapturedRuleSet> rules, Subscribe subscribe);
    // Closes the open run once its writes are done; nothing when none is
    // open or this run is already stopping. A stop that comes while an
    // earlier run's writes are still being finished waits for that stop and
    // then stops the run opened since.
    Task<std::optional<StoppedRun>> stop();
    // Completes, in the background, every run an earlier process left open.
    void finalizeDanglingRuns();

    // The writes for one event (the listening task's): the transaction's
    // record, then what the event carries, queued together as the event and
    // built on the write thread (the record from the event's row, which holds
    // all of it); or counted as failed when the queue is full.
    void handle(const RecordingEvent& event);
    // Appends a write of the open run (or, without one, of none) to the
    // chain, whatever the queue holds; dropped without a store.
    void enqueueWrite(RecordingWrite write);
    Tracking trackTransaction(const TrafficRow& row);

private:
    // The failures of one run's writes, counted on the write thread and, for
    // the writes a full queue refused, on the main thread.
    struct RunWrites {
        UUID runID;
        std::atomic<std::int64_t> failed{0};
        bool refusalLogged = false;  // main thread
    };
    // Set on the main thread when the chain has reached it.
    struct Mark {
        bool reached = false;
        std::optional<Resumer<void>> waiter;
    };
    // One entry of the queue: an event of the run, whose writes the write
    // thread builds, or one write of its own.
    struct Pending {
        std::optional<RecordingEvent> event;
        UUID runID;
        bool withRequestBody = false;  // the transaction's first record
        std::shared_ptr<const RecordingWrite> write;
        std::shared_ptr<RunWrites> owner;  // the run its writes count for; none for the dangling runs
    };
    // What waits for the write thread, shared with it. A turn takes it all.
    struct WriteQueue {
        std::mutex mutex;
        std::vector<Pending> pending;
        std::vector<Pending> spare;  // empty, its storage kept for the next turns
        std::vector<std::shared_ptr<Mark>> marks;  // reached once what was queued before them is written
        std::size_t queuedBytes = 0;
        std::size_t writingBytes = 0;  // of the turn being written
        bool turnScheduled = false;
        // Cuts the wait between two turns short: a stop waits, or the queue
        // holds half its bound.
        std::condition_variable wake;
        std::size_t wakeBytes = 0;
    };
    struct Listening {
        bool finished = false;
        std::optional<Resumer<void>> waiter;
    };

    std::shared_ptr<Mark> markWrites();
    static Task<void> reach(std::shared_ptr<Mark> mark);
    // Queues under the lock and starts a turn unless one is on its way.
    void queue(Pending pending, std::size_t bytes);
    void queue(std::shared_ptr<Mark> mark);
    void startTurnIfIdle(bool idle);
    static void writeTurns(const std::shared_ptr<WriteQueue>& queue, const CaptureStore& store);
    // Whether the queue takes an event's writes now.
    bool admitsEventWrites() const;
    // Queues the event's writes for the open run, or counts them as failed
    // when not admitted (`first`: the transaction's first record).
    void enqueueEvent(const RecordingEvent& event, bool first, bool admitted);
    // The open run's id when the row's transaction belongs to it, and
    // whether its record is the first the run writes.
    std::optional<std::pair<UUID, bool>> recordTransaction(const TrafficRow& row, bool admitted);
    Task<std::optional<StoppedRun>> stopOpenRun();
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
    std::vector<Resumer<void>> stopWaiters_;
    std::optional<CaptureStore> captureStore_;
    std::unordered_map<UUID, UUID> runByTransaction_;
    std::shared_ptr<RunWrites> runWrites_;
    // Transactions of the open run whose first record a full queue refused:
    // their next admitted write carries the request body.
    std::unordered_set<UUID> unwrittenTransactions_;
    std::size_t queueLimit_;
    std::shared_ptr<WriteQueue> queue_ = std::make_shared<WriteQueue>();
    // One thread: the turns run one after another, the writes in queue order.
    BlockingTaskPool writeChain_{1};
};

}  // namespace vyre
