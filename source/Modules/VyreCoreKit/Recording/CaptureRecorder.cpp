#include "VyreCoreKit/Recording/CaptureRecorder.hpp"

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

}  // namespace

std::shared_ptr<CaptureRecorder> CaptureRecorder::make(std::optional<CaptureStore> captureStore) {
    return std::make_shared<CaptureRecorder>(Passkey{}, std::move(captureStore));
}

CaptureRecorder::CaptureRecorder(Passkey, std::optional<CaptureStore> captureStore)
    : captureStore_(std::move(captureStore)) {}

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

    enqueueWrite([run](const CaptureStore& store) { store.saveRun(run); });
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
    enqueueWrite([runID, summary](const CaptureStore& store) { store.markRunCompleted(runID, Date::now(), summary); });
    auto written = markWrites();

    assign(Property::activeRunId, activeRunId_, std::optional<UUID>());
    assign(Property::startedAt, startedAt_, std::optional<Date>());
    assignObservedAlways(registrar_, Property::recordedTransactions, recordedTransactions_,
                         std::vector<std::shared_ptr<HttpTransaction>>());
    recordedByID_.clear();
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
    writeChain_.submit([store = *captureStore_] {
        try {
            store.finalizeDanglingRuns(Date::now());
        } catch (const std::exception& error) {
            logger().warning("Couldn't complete the recordings left open: " + catalogMessage(error));
        }
    });
}

// MARK: - Writes

void CaptureRecorder::enqueueWrite(WriteAction action) {
    if (!captureStore_) return;
    writeChain_.submit([store = *captureStore_, action = std::move(action), writes = runWrites_] {
        try {
            action(store);
        } catch (const std::exception& error) {
            if (!writes) return;
            if (writes->failed.fetch_add(1) == 0) {
                logger().warning("Couldn't write to recording " + writes->runID.uuidString() + ": " +
                                 catalogMessage(error) + "; later failures of this recording are counted");
            }
        }
    });
}

std::shared_ptr<CaptureRecorder::Mark> CaptureRecorder::markWrites() {
    auto mark = std::make_shared<Mark>();
    if (!captureStore_) {
        mark->reached = true;
        return mark;
    }
    writeChain_.submit([mark] {
        asio::post(MainExecutor::shared().executor(), [mark] {
            mark->reached = true;
            if (mark->waiter) std::exchange(mark->waiter, std::nullopt)->resume();
        });
    });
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

std::optional<UUID> CaptureRecorder::recordTransaction(const TrafficRow& row, const std::optional<SharedBytes>& requestBody) {
    if (!activeRunId_) return std::nullopt;
    const Tracking tracking = trackTransaction(row);
    if (tracking == Tracking::notRecorded) return std::nullopt;
    const auto found = recordedByID_.find(row.id);
    if (found == recordedByID_.end()) return std::nullopt;
    const UUID runID = *activeRunId_;
    auto record = HttpTransactionRecord::fromTransaction(*found->second, runID);
    std::optional<SharedBytes> body;
    if (tracking == Tracking::added) body = requestBody;
    enqueueWrite([record = std::move(record), body = std::move(body), runID](const CaptureStore& store) {
        store.saveTransaction(record);
        if (body) store.saveBody(record.id, runID, HTTPBodyPhase::request, body);
    });
    return runID;
}

void CaptureRecorder::handle(const RecordingEvent& event) {
    VYRE_ASSERT_MAIN();
    const TrafficRow& row = event.row();
    if (event.kind() == RecordingEvent::Kind::ruleApplied) {
        if (!activeRunId_) return;
        const auto run = runByTransaction_.find(row.id);
        const auto transaction = recordedByID_.find(row.id);
        if (run == runByTransaction_.end() || run->second != *activeRunId_ || transaction == recordedByID_.end()) return;
        transaction->second->updateFrom(row);
        auto record = HttpTransactionRecord::fromTransaction(*transaction->second, *activeRunId_);
        enqueueWrite([record = std::move(record)](const CaptureStore& store) { store.saveTransaction(record); });
        return;
    }
    const auto runID = recordTransaction(row, event.requestBody());
    if (!runID) return;
    const UUID transactionID = row.id;
    const auto saveBody = [&](HTTPBodyPhase phase, const std::optional<SharedBytes>& body) {
        if (!body) return;
        enqueueWrite([transactionID, runID = *runID, phase, body](const CaptureStore& store) {
            store.saveBody(transactionID, runID, phase, body);
        });
    };
    switch (event.kind()) {
        case RecordingEvent::Kind::response:
            saveBody(HTTPBodyPhase::response, event.responseBody());
            break;
        case RecordingEvent::Kind::modifiedResponse:
            saveBody(HTTPBodyPhase::modifiedResponse, event.modifiedBody());
            break;
        case RecordingEvent::Kind::webSocketMessage:
            if (event.message()) {
                enqueueWrite([transactionID, runID = *runID, message = *event.message(),
                              sortOrder = event.sortOrder()](const CaptureStore& store) {
                    store.saveWebSocketMessage(transactionID, runID, message, sortOrder);
                });
            }
            break;
        case RecordingEvent::Kind::request:
        case RecordingEvent::Kind::failure:
        case RecordingEvent::Kind::webSocketUpgrade:
        case RecordingEvent::Kind::ruleApplied:
            break;
    }
}

}  // namespace vyre
