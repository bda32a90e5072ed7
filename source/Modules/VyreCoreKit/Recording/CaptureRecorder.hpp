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
// Main thread. Writes run one at a time, in the order of the events, on a
// thread of the recorder's own, so the main thread never waits for the
// database; a write that fails is counted for its run and the first of each
// run logged, and the chain goes on. Observable: the five properties below
// tell observers when a written value differs (`recordedTransactions` on
// every change).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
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

    // One write of the chain, run off the main thread; it may throw.
    using WriteAction = std::function<void(const CaptureStore&)>;
    // Gives the events of the run; none: the run records no event.
    using Subscribe = std::function<std::optional<RecordingSubscription>()>;

    struct StoppedRun {
        UUID id;
        std::int64_t failedWrites = 0;  // writes of the run the store refused
        friend bool operator==(const StoppedRun&, const StoppedRun&) = default;
    };

    // Without a store the recorder never records.
    static std::shared_ptr<CaptureRecorder> make(std::optional<CaptureStore> captureStore);
    CaptureRecorder(Passkey, std::optional<CaptureStore> captureStore);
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
    // Writes of the open run (or the one stopping) that failed so far.
    std::int64_t failedWriteCount() const { return runWrites_ ? runWrites_->failed.load() : 0; }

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

    // The writes for one event (the listening task's).
    void handle(const RecordingEvent& event);
    // Appends a write to the chain; dropped without a store.
    void enqueueWrite(WriteAction action);
    Tracking trackTransaction(const TrafficRow& row);
    // The open run's id when the transaction belongs to it (its record write enqueued).
    std::optional<UUID> recordTransaction(const TrafficRow& row, const std::optional<SharedBytes>& requestBody);

private:
    // The failures of one run's writes, counted on the write thread.
    struct RunWrites {
        UUID runID;
        std::atomic<std::int64_t> failed{0};
    };
    // Set on the main thread when the chain has reached it.
    struct Mark {
        bool reached = false;
        std::optional<Resumer<void>> waiter;
    };
    struct Listening {
        bool finished = false;
        std::optional<Resumer<void>> waiter;
    };

    std::shared_ptr<Mark> markWrites();
    static Task<void> reach(std::shared_ptr<Mark> mark);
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
    // One thread: the writes run in the order they were enqueued.
    BlockingTaskPool writeChain_{1};
};

}  // namespace vyre
