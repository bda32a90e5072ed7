#include "VyreCoreKit/Recording/CaptureRecorder.hpp"

#include <asio/steady_timer.hpp>

#include <algorithm>

#include "Platform/Foundation/Logger.hpp"
#include "Platform/Foundation/MainExecutor.hpp"
#include "VyreCoreKit/Recording/Internal/RecordingPipeline.hpp"
#include "VyreFoundation/Capture/CaptureClientDigest.hpp"

namespace vyre {

namespace {

const Logger& recorderLogger() {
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

// Whether a refused event took something no later event of its exchange
// carries: a response's or modified response's body, a message.
bool carriesItsOwn(const RecordingEvent& event) {
    switch (event.kind()) {
        case RecordingEvent::Kind::response: return event.responseBody().has_value();
        case RecordingEvent::Kind::modifiedResponse: return event.modifiedBody().has_value();
        case RecordingEvent::Kind::webSocketMessage: return event.message().has_value();
        default: return false;
    }
}

std::string mebibytes(std::uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

recording::Limits pipelineLimits(const CaptureRecorder::Limits& limits) {
    return {limits.journalBytes, limits.memoryBytes};
}

}  // namespace

std::shared_ptr<CaptureRecorder> CaptureRecorder::make(std::optional<CaptureStore> captureStore,
                                                       std::filesystem::path journalFolder, Limits limits) {
    return std::make_shared<CaptureRecorder>(Passkey{}, std::move(captureStore), std::move(journalFolder), limits);
}

CaptureRecorder::CaptureRecorder(Passkey, std::optional<CaptureStore> captureStore, std::filesystem::path journalFolder,
                                 Limits limits)
    : captureStore_(std::move(captureStore)) {
    if (captureStore_)
        pipeline_ = std::make_unique<recording::Pipeline>(*captureStore_, std::move(journalFolder), pipelineLimits(limits));
}

CaptureRecorder::~CaptureRecorder() = default;

std::vector<UUID> CaptureRecorder::recoverJournal(const CaptureStore& store, const std::filesystem::path& journalFolder) {
    return recording::Pipeline::recover(store, journalFolder);
}

bool CaptureRecorder::hasJournal(const std::filesystem::path& journalFolder) {
    return recording::Pipeline::hasSegments(journalFolder);
}

std::int64_t CaptureRecorder::recordedByteCount() const {
    std::int64_t total = 0;
    for (const auto& transaction : recordedTransactions_) total += transaction->responseSize().value_or(transaction->requestSize());
    return total;
}

std::int64_t CaptureRecorder::failedWriteCount() const { return account_ ? account_->failedWrites.load() : 0; }

std::uint64_t CaptureRecorder::pendingWriteBytes() const { return pipeline_ ? pipeline_->waitingBytes() : 0; }

namespace {

RecordingShortfall shortfallOf(const recording::RunAccount& account) {
    const recording::Unstored unstored = account.unstored();
    return RecordingShortfall{unstored.exchanges, unstored.forSpace, unstored.reason, unstored.keptInJournal, false, 0};
}

}  // namespace

RecordingShortfall CaptureRecorder::shortfall() const {
    if (!account_ || (!activeRunId_ && !isStopping_)) return {};
    RecordingShortfall shortfall = shortfallOf(*account_);
    if (pipeline_ && pipeline_->waitsForSpace()) {
        shortfall.waitsForSpace = true;
        const std::int64_t total = activeRunId_ ? recordedTransactionCount() : stoppingTotal_;
        shortfall.waitingExchanges = std::max<std::int64_t>(0, total - account_->storedTransactions.load());
    }
    return shortfall;
}

void CaptureRecorder::setLimits(Limits limits) {
    if (pipeline_) pipeline_->setLimits(pipelineLimits(limits));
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

    account_ = std::make_shared<recording::RunAccount>(runID);
    assign(Property::activeRunId, activeRunId_, std::optional(runID));
    assign(Property::startedAt, startedAt_, std::optional(startedAt));
    assign(Property::activeMetadata, activeMetadata_, std::move(metadata));
    assign(Property::activeSpaceId, activeSpaceId_, spaceID);
    assignObservedAlways(registrar_, Property::recordedTransactions, recordedTransactions_,
                         std::vector<std::shared_ptr<HttpTransaction>>());
    recordedByID_.clear();
    unwrittenTransactions_.clear();
    lost_.clear();
    limitWarned_ = halfWarned_ = false;

    pipeline_->startRun(account_, CaptureRunRecord::make(inputs));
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

Task<std::optional<CaptureRecorder::StoppedRun>> CaptureRecorder::stop(Progress progress) {
    VYRE_ASSERT_MAIN();
    auto self = shared_from_this();
    if (!isStopping_) co_return co_await stopOpenRun(std::move(progress));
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
    co_return co_await stopOpenRun(std::move(progress));
}

Task<std::optional<CaptureRecorder::StoppedRun>> CaptureRecorder::stopOpenRun(Progress progress) {
    if (!activeRunId_) co_return std::nullopt;
    const UUID runID = *activeRunId_;
    const auto account = account_;
    isStopping_ = true;
    stoppingRunID_ = runID;

    if (auto end = std::exchange(subscriptionEnd_, nullptr)) co_await end();
    if (auto listening = std::exchange(listening_, nullptr); listening && !listening->finished) {
        auto wait = [listening](Resumer<void> resumer) { listening->waiter.emplace(std::move(resumer)); };
        co_await suspendUntilResumed<void>(std::move(wait));
    }

    const std::int64_t lost = lostExchangeCount();
    account->lostExchanges = lost;
    const std::int64_t total = recordedTransactionCount();
    stoppingTotal_ = total;
    pipeline_->complete(account, CaptureClientDigest::summary(recordedTransactions_));
    auto written = markWrites();

    assign(Property::activeRunId, activeRunId_, std::optional<UUID>());
    assign(Property::startedAt, startedAt_, std::optional<Date>());
    assignObservedAlways(registrar_, Property::recordedTransactions, recordedTransactions_,
                         std::vector<std::shared_ptr<HttpTransaction>>());
    recordedByID_.clear();
    unwrittenTransactions_.clear();
    lost_.clear();
    recordChange(false);

    std::function<void()> tick;
    if (progress) tick = [progress, account, total] { progress(std::min(account->storedTransactions.load(), total), total); };
    co_await reach(std::move(written), std::move(tick));
    const std::int64_t failed = account->failedWrites.load();
    const RecordingShortfall shortfall = shortfallOf(*account);
    if (failed > 0) {
        recorderLogger().warning("Recording " + runID.uuidString() + " lost " + std::to_string(failed) +
                                 (failed == 1 ? " write" : " writes") + " to the database, of " +
                                 std::to_string(shortfall.unstoredExchanges) +
                                 (shortfall.unstoredExchanges == 1 ? " exchange" : " exchanges"));
    }
    isStopping_ = false;
    stoppingRunID_.reset();
    auto waiters = std::move(stopWaiters_);
    for (const auto& waiter : waiters) waiter.resume();
    co_return StoppedRun{runID, failed, lost, shortfall, total};
}

void CaptureRecorder::finalizeDanglingRuns() {
    enqueueWrite([](const CaptureStore& store) { store.finalizeDanglingRuns(Date::now()); });
}

// MARK: - Writes

void CaptureRecorder::enqueueWrite(Write write) {
    if (!pipeline_) return;
    pipeline_->action(std::move(write));
}

std::shared_ptr<recording::Mark> CaptureRecorder::markWrites() {
    auto mark = std::make_shared<recording::Mark>();
    if (!pipeline_) {
        mark->reached = true;
        return mark;
    }
    pipeline_->mark(mark);
    return mark;
}

Task<void> CaptureRecorder::reach(std::shared_ptr<recording::Mark> mark, std::function<void()> tick) {
    while (!mark->reached) {
        auto timer = std::make_shared<asio::steady_timer>(MainExecutor::shared().executor(), std::chrono::seconds(1));
        auto wait = [mark, timer, ticks = bool(tick)](Resumer<void> resumer) {
            mark->waiter.emplace(resumer);
            if (ticks) timer->async_wait([resumer](const std::error_code&) { resumer.resume(); });
        };
        co_await suspendUntilResumed<void>(std::move(wait));
        timer->cancel();
        mark->waiter.reset();
        if (!mark->reached && tick) tick();
    }
}

void CaptureRecorder::enqueueEvent(const RecordingEvent& event, bool first, bool admitted) {
    if (!pipeline_ || !activeRunId_) return;
    const UUID& id = event.row().id;
    if (admitted) {
        if (!lost_.empty()) {
            // Its row and request body come again with this event.
            if (const auto entry = lost_.find(id); entry != lost_.end() && !entry->second) lost_.erase(entry);
            account_->lostExchanges = lostExchangeCount();
        }
        pipeline_->event(account_, event, first, heldBytes(event));
        const auto limits = pipeline_->limits();
        if (!halfWarned_ && pipeline_->waitingBytes() > limits.journalBytes / 2) {
            halfWarned_ = true;
            recorderLogger().warning("Recording " + activeRunId_->uuidString() + " is falling behind: " +
                                     mebibytes(pipeline_->waitingBytes()) + " wait in its journal to be written, of at most " +
                                     mebibytes(limits.journalBytes));
        }
        return;
    }
    lost_[id] = lost_[id] || carriesItsOwn(event);
    account_->lostExchanges = lostExchangeCount();
    if (std::exchange(limitWarned_, true)) return;
    recorderLogger().warning("Recording " + activeRunId_->uuidString() + " fell too far behind: its journal holds " +
                             mebibytes(pipeline_->waitingBytes()) + " not yet written, its limit, so exchanges captured now "
                             "are counted as lost until it drains and the session is marked incomplete");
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
    // journal refused the event that added the transaction.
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
    const bool admitted = !pipeline_ || pipeline_->admits();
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
