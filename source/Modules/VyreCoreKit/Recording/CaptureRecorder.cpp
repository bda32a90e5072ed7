#include "VyreCoreKit/Recording/CaptureRecorder.hpp"

#include <algorithm>

#include "Platform/Foundation/Logger.hpp"
#include "ProxyEngine/Traffic/TrafficMirror.hpp"
#include "VyreDatabase/Capture/HttpBodyRecord.hpp"
#include "VyreDatabase/Capture/HttpTransactionRecord.hpp"
#include "VyreFoundation/Capture/CaptureClientDigest.hpp"
#include "VyreFoundation/Localization/CatalogError.hpp"

namespace vyre {

namespace {

const Logger& logger() {
    static const Logger instance("CaptureRecorder");
    return instance;
}

std::size_t bodyBytes(const std::optional<SharedBytes>& body) { return body ? body->size() : 0; }

// About what a queued event holds: its row and the bodies it carries.
std::size_t heldBytes(const RecordingEvent& event) {
    std::size_t bytes = sizeof(TrafficRow) + sizeof(RecordingEvent) + event.row().method.size() +
                        bodyBytes(event.requestBody()) + bodyBytes(event.responseBody()) +
                        bodyBytes(event.modifiedBody());
    if (const auto& message = event.message()) bytes += message->payload.size();
    return bytes;
}

// The writes of a turn's entries, in order. An event writes its
// transaction's record (made from the event's row, which holds every field of
// it), then what it carries. A record that a later event of the turn rewrites
// is written once, where it first stood, from the later row: the turn commits
// as a whole, so only its end shows. A WebSocket message in between, which
// recounts the stored record, keeps the two apart. Writes that travel as
// commands, each committed on its own, are all made.
class TurnWrites {
public:
    // Whether this turn's writes commit together (not sent as commands).
    void setMergesRecords(bool merges) { mergesRecords_ = merges; }

    std::vector<RecordingWrite> writes;

    void append(RecordingWrite write) {
        writes.push_back(std::move(write));
        rows_.push_back(nullptr);
    }
    void append(const RecordingEvent& event, const UUID& runID, bool withRequestBody) {
        using W = RecordingWrite;
        const TrafficRow& row = event.row();
        const auto open = mergesRecords_ ? openRecords_.find(row.id) : openRecords_.end();
        if (open != openRecords_.end()) {
            rows_[open->second] = &row;
            auto& earlier = std::get<W::SaveTransaction>(writes[open->second].value);
            if (withRequestBody && !earlier.requestBody) earlier.requestBody = event.requestBody();
        } else {
            if (mergesRecords_) openRecords_.insert_or_assign(row.id, writes.size());
            writes.push_back({W::SaveTransaction{HttpTransactionRecord{}, withRequestBody ? event.requestBody() : std::nullopt}});
            rows_.push_back(&row);
            recordRuns_.emplace_back(writes.size() - 1, runID);
        }
        switch (event.kind()) {
            case RecordingEvent::Kind::response:
                if (event.responseBody()) append({W::SaveBody{row.id, runID, HTTPBodyPhase::response, *event.responseBody()}});
                break;
            case RecordingEvent::Kind::modifiedResponse:
                if (event.modifiedBody())
                    append({W::SaveBody{row.id, runID, HTTPBodyPhase::modifiedResponse, *event.modifiedBody()}});
                break;
            case RecordingEvent::Kind::webSocketMessage:
                if (event.message()) {
                    append({W::SaveWebSocketMessage{row.id, runID, *event.message(), event.sortOrder()}});
                    openRecords_.erase(row.id);
                }
                break;
            case RecordingEvent::Kind::request:
            case RecordingEvent::Kind::failure:
            case RecordingEvent::Kind::webSocketUpgrade:
            case RecordingEvent::Kind::ruleApplied:
                break;
        }
    }
    // Makes the records from their rows, once the turn's last row is known.
    void finish() {
        for (const auto& [index, runID] : recordRuns_)
            std::get<RecordingWrite::SaveTransaction>(writes[index].value).record = HttpTransactionRecord::fromRow(*rows_[index], runID);
    }
    // Empty for the next turn, keeping the storage: a fresh vector of large
    // writes per turn faulted its pages in again every time.
    void clear() {
        writes.clear();
        rows_.clear();
        openRecords_.clear();
        recordRuns_.clear();
    }

private:
    bool mergesRecords_ = true;
    std::vector<const TrafficRow*> rows_;                 // of each record write
    std::unordered_map<UUID, std::size_t> openRecords_;  // transaction to its record write
    std::vector<std::pair<std::size_t, UUID>> recordRuns_;  // the record writes and their runs
};

// The least time from the start of one turn to the start of the next while
// events keep coming. Every turn commits and rewrites the index pages its
// rows land on (the last ones of the indexes on time-ordered ids, a few of
// the others), so a turn of a few rows costs about as much as one of many;
// spaced turns hold more rows each, while a crash still loses at most about
// this much of the recording.
constexpr auto turnSpacing = std::chrono::milliseconds(250);

// The most entries one transaction writes. A backlog is written in as few
// transactions as this allows: each rewrites the index pages its rows land
// on, so a turn that grows with the backlog writes fewer pages per row, while
// the records built for it (each the size of a transaction record) stay some
// megabytes.
constexpr std::size_t turnEntries = 16384;

// How many writes an event makes on its own.
std::int64_t writeCount(const RecordingEvent& event) {
    switch (event.kind()) {
        case RecordingEvent::Kind::response: return event.responseBody() ? 2 : 1;
        case RecordingEvent::Kind::modifiedResponse: return event.modifiedBody() ? 2 : 1;
        case RecordingEvent::Kind::webSocketMessage: return event.message() ? 2 : 1;
        default: return 1;
    }
}

}  // namespace

std::shared_ptr<CaptureRecorder> CaptureRecorder::make(std::optional<CaptureStore> captureStore, std::size_t queueLimit) {
    return std::make_shared<CaptureRecorder>(Passkey{}, std::move(captureStore), queueLimit);
}

CaptureRecorder::CaptureRecorder(Passkey, std::optional<CaptureStore> captureStore, std::size_t queueLimit)
    : captureStore_(std::move(captureStore)), queueLimit_(queueLimit) {
    queue_->wakeBytes = queueLimit / 2;
}

std::int64_t CaptureRecorder::recordedByteCount() const {
    std::int64_t total = 0;
    for (const auto& transaction : recordedTransactions_) total += transaction->responseSize().value_or(transaction->requestSize());
    return total;
}

void CaptureRecorder::recordChange(bool recording) const {
    if (onRecordingChange_) onRecordingChange_(recording);
}

// MARK: - Runs

void CaptureRecorder::start(CaptureMetadata metadata, UUID spaceID, std::optional<CapturedRuleSet> rules,
                            Subscribe subscribe) {
    VYRE_ASSERT_MAIN();
    if (!captureStore_ || isRecording()) return;
    const UUID runID = UUID::random();
    const Date startedAt = Date::now();

    CaptureRunRecord::Inputs inputs;
    inputs.id = runID;
    inputs.spaceID = spaceID;
    inputs.name = metadata.normalizedName();
    inputs.startedAt = startedAt;
    inputs.tags = metadata.normalizedTags();
    inputs.environment = metadata.normalizedEnvironment();
    inputs.deviceLabel = metadata.normalizedDeviceLabel();
    inputs.notes = metadata.normalizedNotes();
    inputs.sessionType = SessionType::recorded;
    inputs.rulesSnapshot = std::move(rules);
    const CaptureRunRecord run = CaptureRunRecord::make(inputs);

    runWrites_ = std::make_shared<RunWrites>();
    runWrites_->runID = runID;
    assign(Property::activeRunId, activeRunId_, std::optional(runID));
    assign(Property::startedAt, startedAt_, std::optional(startedAt));
    assign(Property::activeMetadata, activeMetadata_, std::move(metadata));
    assign(Property::activeSpaceId, activeSpaceId_, spaceID);
    assignObservedAlways(registrar_, Property::recordedTransactions, recordedTransactions_,
                         std::vector<std::shared_ptr<HttpTransaction>>());
    recordedByID_.clear();
    unwrittenTransactions_.clear();

    enqueueWrite({RecordingWrite::SaveRun{run}});
    recordChange(true);

    std::optional<RecordingSubscription> subscription;
    if (subscribe) subscription = subscribe();
    if (!subscription) return;
    subscriptionEnd_ = std::move(subscription->end);
    auto listening = std::make_shared<Listening>();
    listening_ = listening;
    std::weak_ptr<CaptureRecorder> weak = weak_from_this();
    auto events = std::make_shared<AsyncStream<RecordingEvent>>(std::move(subscription->events));
    spawnOnMain([weak, events, listening]() -> Task<void> {
        while (auto event = co_await events->next()) {
            if (auto self = weak.lock()) self->handle(*event);
        }
        listening->finished = true;
        if (listening->waiter) std::exchange(listening->waiter, std::nullopt)->resume();
    });
}

Task<std::optional<CaptureRecorder::StoppedRun>> CaptureRecorder::stop() {
    VYRE_ASSERT_MAIN();
    auto self = shared_from_this();
    if (!isStopping_) co_return co_await stopOpenRun();
    // Nothing open, or the run already stopping: nothing to stop.
    const std::optional<UUID> target = activeRunId_;
    if (!target || target == stoppingRunID_) co_return std::nullopt;
    // A run opened while an earlier stop finishes its writes: once that
    // stop is done, this run is stopped (unless someone else did).
    while (isStopping_) {
        auto enqueue = [this](Resumer<void> resumer) { stopWaiters_.push_back(std::move(resumer)); };
        co_await suspendUntilResumed<void>(std::move(enqueue));
    }
    if (activeRunId_ != target) co_return std::nullopt;
    co_return co_await stopOpenRun();
}

Task<std::optional<CaptureRecorder::StoppedRun>> CaptureRecorder::stopOpenRun() {
    if (!activeRunId_) co_return std::nullopt;
    const UUID runID = *activeRunId_;
    const auto writes = runWrites_;
    isStopping_ = true;
    stoppingRunID_ = runID;

    if (auto end = std::exchange(subscriptionEnd_, nullptr)) co_await end();
    if (auto listening = std::exchange(listening_, nullptr); listening && !listening->finished) {
        auto wait = [listening](Resumer<void> resumer) { listening->waiter.emplace(std::move(resumer)); };
        co_await suspendUntilResumed<void>(std::move(wait));
    }

    const auto summary = CaptureClientDigest::summary(recordedTransactions_);
    enqueueWrite({RecordingWrite::MarkRunCompleted{runID, summary}});
    auto written = markWrites();

    assign(Property::activeRunId, activeRunId_, std::optional<UUID>());
    assign(Property::startedAt, startedAt_, std::optional<Date>());
    assignObservedAlways(registrar_, Property::recordedTransactions, recordedTransactions_,
                         std::vector<std::shared_ptr<HttpTransaction>>());
    recordedByID_.clear();
    unwrittenTransactions_.clear();
    recordChange(false);

    co_await reach(std::move(written));
    const std::int64_t failed = writes->failed.load();
    if (failed > 0) {
        logger().warning("Recording " + runID.uuidString() + " lost " + std::to_string(failed) +
                         (failed == 1 ? " write" : " writes") + " to the database");
    }
    isStopping_ = false;
    stoppingRunID_.reset();
    auto waiters = std::move(stopWaiters_);
    for (const auto& waiter : waiters) waiter.resume();
    co_return StoppedRun{runID, failed};
}

void CaptureRecorder::finalizeDanglingRuns() {
    if (!captureStore_) return;
    queue({std::nullopt, UUID(), false, std::make_shared<RecordingWrite>(RecordingWrite{RecordingWrite::FinalizeDanglingRuns{}}), nullptr},
          sizeof(RecordingWrite));
}

// MARK: - Writes

void CaptureRecorder::queue(Pending pending, std::size_t bytes) {
    bool idle = false;
    bool full = false;
    {
        std::lock_guard lock(queue_->mutex);
        queue_->pending.push_back(std::move(pending));
        queue_->queuedBytes += bytes;
        full = queue_->queuedBytes >= queue_->wakeBytes;
        idle = !std::exchange(queue_->turnScheduled, true);
    }
    if (full) queue_->wake.notify_one();
    startTurnIfIdle(idle);
}

void CaptureRecorder::queue(std::shared_ptr<Mark> mark) {
    bool idle = false;
    {
        std::lock_guard lock(queue_->mutex);
        queue_->marks.push_back(std::move(mark));
        idle = !std::exchange(queue_->turnScheduled, true);
    }
    queue_->wake.notify_one();
    startTurnIfIdle(idle);
}

void CaptureRecorder::startTurnIfIdle(bool idle) {
    if (idle) writeChain_.submit([queue = queue_, store = *captureStore_] { writeTurns(queue, store); });
}

void CaptureRecorder::writeTurns(const std::shared_ptr<WriteQueue>& queue, const CaptureStore& store) {
    std::vector<Pending> pending;
    {
        std::lock_guard lock(queue->mutex);
        pending.swap(queue->spare);
    }
    TurnWrites turn;
    std::vector<RunWrites*> owners;  // of each write
    std::optional<std::chrono::steady_clock::time_point> lastTurn;
    for (;;) {
        std::vector<std::shared_ptr<Mark>> marks;
        {
            std::unique_lock lock(queue->mutex);
            if (lastTurn) {
                queue->wake.wait_until(lock, *lastTurn + turnSpacing, [&] {
                    return !queue->marks.empty() || queue->queuedBytes >= queue->wakeBytes;
                });
            }
            if (queue->pending.empty() && queue->marks.empty()) {
                queue->turnScheduled = false;
                queue->spare.swap(pending);
                return;
            }
            // The queue goes on in the storage of the turn before.
            pending.swap(queue->pending);
            marks.swap(queue->marks);
            queue->writingBytes = std::exchange(queue->queuedBytes, 0);
        }
        lastTurn = std::chrono::steady_clock::now();
        turn.setMergesRecords(!store.forwardsWrites());
        for (std::size_t first = 0; first < pending.size(); first += turnEntries) {
            const std::size_t end = std::min(pending.size(), first + turnEntries);
            for (std::size_t i = first; i < end; ++i) {
                const Pending& entry = pending[i];
                if (entry.write) {
                    turn.append(*entry.write);
                } else {
                    turn.append(*entry.event, entry.runID, entry.withRequestBody);
                }
                owners.resize(turn.writes.size(), entry.owner.get());
            }
            turn.finish();
            const std::vector<std::exception_ptr> errors = store.saveRecording(turn.writes);
            for (std::size_t i = 0; i < errors.size(); ++i) {
                if (!errors[i]) continue;
                const std::string message = catalogMessage(errors[i]);
                if (!owners[i]) {
                    logger().warning("Couldn't complete the recordings left open: " + message);
                } else if (owners[i]->failed.fetch_add(1) == 0) {
                    logger().warning("Couldn't write to recording " + owners[i]->runID.uuidString() + ": " + message +
                                     "; later failures of this recording are counted");
                }
            }
            turn.clear();
            owners.clear();
        }
        // Released here, off the main thread, before the queue counts them gone.
        pending.clear();
        {
            std::lock_guard lock(queue->mutex);
            queue->writingBytes = 0;
        }
        for (auto& mark : marks) {
            asio::post(MainExecutor::shared().executor(), [mark = std::move(mark)] {
                mark->reached = true;
                if (mark->waiter) std::exchange(mark->waiter, std::nullopt)->resume();
            });
        }
    }
}

void CaptureRecorder::enqueueWrite(RecordingWrite write) {
    if (!captureStore_) return;
    queue({std::nullopt, UUID(), false, std::make_shared<const RecordingWrite>(std::move(write)), runWrites_},
          sizeof(RecordingWrite));
}

std::size_t CaptureRecorder::pendingWriteBytes() const {
    std::lock_guard lock(queue_->mutex);
    return queue_->queuedBytes + queue_->writingBytes;
}

bool CaptureRecorder::admitsEventWrites() const { return pendingWriteBytes() < queueLimit_; }

void CaptureRecorder::enqueueEvent(const RecordingEvent& event, bool first, bool admitted) {
    if (!captureStore_ || !activeRunId_) return;
    if (admitted) return queue({event, *activeRunId_, first, nullptr, runWrites_}, heldBytes(event));
    runWrites_->failed.fetch_add(writeCount(event));
    if (std::exchange(runWrites_->refusalLogged, true)) return;
    logger().warning("Recording " + runWrites_->runID.uuidString() + " fell behind: more than " +
                     std::to_string(queueLimit_ >> 20) +
                     " MiB wait to be written, so its events are counted as lost writes until they are");
}

std::shared_ptr<CaptureRecorder::Mark> CaptureRecorder::markWrites() {
    auto mark = std::make_shared<Mark>();
    if (!captureStore_) {
        mark->reached = true;
        return mark;
    }
    queue(mark);
    return mark;
}

Task<void> CaptureRecorder::reach(std::shared_ptr<Mark> mark) {
    if (mark->reached) co_return;
    auto wait = [mark](Resumer<void> resumer) { mark->waiter.emplace(std::move(resumer)); };
    co_await suspendUntilResumed<void>(std::move(wait));
}

// MARK: - Events

CaptureRecorder::Tracking CaptureRecorder::trackTransaction(const TrafficRow& row) {
    if (!activeRunId_) return Tracking::notRecorded;
    if (const auto known = runByTransaction_.find(row.id); known != runByTransaction_.end()) {
        if (known->second != *activeRunId_) return Tracking::notRecorded;
        if (const auto transaction = recordedByID_.find(row.id); transaction != recordedByID_.end())
            transaction->second->updateFrom(row);
        return Tracking::existing;
    }
    runByTransaction_[row.id] = *activeRunId_;
    auto transaction = HttpTransaction::fromRow(row);
    recordedByID_[row.id] = transaction;
    recordedTransactions_.push_back(std::move(transaction));
    registrar_.notify(static_cast<ObservationRegistrar::Property>(Property::recordedTransactions));
    return Tracking::added;
}

std::optional<std::pair<UUID, bool>> CaptureRecorder::recordTransaction(const TrafficRow& row, bool admitted) {
    if (!activeRunId_) return std::nullopt;
    const Tracking tracking = trackTransaction(row);
    if (tracking == Tracking::notRecorded) return std::nullopt;
    if (!recordedByID_.contains(row.id)) return std::nullopt;
    // The first record written carries the request body, also when the
    // queue refused the event that added the transaction.
    bool first = tracking == Tracking::added;
    if (!admitted) {
        if (first) unwrittenTransactions_.insert(row.id);
    } else if (!first && !unwrittenTransactions_.empty()) {
        first = unwrittenTransactions_.erase(row.id) > 0;
    }
    return std::pair(*activeRunId_, first);
}

void CaptureRecorder::handle(const RecordingEvent& event) {
    VYRE_ASSERT_MAIN();
    const TrafficRow& row = event.row();
    // One decision for all of the event's writes.
    const bool admitted = admitsEventWrites();
    if (event.kind() == RecordingEvent::Kind::ruleApplied) {
        if (!activeRunId_) return;
        const auto run = runByTransaction_.find(row.id);
        const auto transaction = recordedByID_.find(row.id);
        if (run == runByTransaction_.end() || run->second != *activeRunId_ || transaction == recordedByID_.end()) return;
        transaction->second->updateFrom(row);
        enqueueEvent(event, false, admitted);
        return;
    }
    if (const auto recorded = recordTransaction(row, admitted)) enqueueEvent(event, recorded->second, admitted);
}

}  // namespace vyre
