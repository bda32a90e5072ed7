// Saving a whole capture: in one transaction as a completed "snapshot" run,
// or through the route to the core in pages.

#include "Platform/Database/TableRecord.hpp"
#include "Platform/Foundation/WorkerPool.hpp"
#include "VyreFoundation/Capture/CaptureClientDigest.hpp"
#include "VyrePersistence/Capture/CaptureStore.hpp"
#include "VyrePersistence/Capture/StagedSnapshots.hpp"

namespace vyre {

namespace {

// What a page carries of one live transaction.
TrafficBodies bodiesOf(const HttpTransaction& transaction) {
    TrafficBodies bodies;
    bodies.version = 0;
    bodies.row = TrafficRow::of(transaction);
    bodies.requestBody = transaction.requestBody();
    bodies.responseBody = transaction.responseBody();
    if (const auto& modified = transaction.modifiedResponse()) bodies.modifiedResponseBody = modified->body;
    bodies.webSocketMessages = transaction.webSocketMessages();
    return bodies;
}

std::vector<TrafficBodies> bodiesOf(CaptureStore::Transactions transactions) {
    std::vector<TrafficBodies> bodies;
    bodies.reserve(transactions.size());
    for (const auto& transaction : transactions) bodies.push_back(bodiesOf(*transaction));
    return bodies;
}

std::optional<CaptureRunSummary> summaryOf(const std::vector<CaptureRunSummary>& summaries, const UUID& run) {
    for (const auto& summary : summaries) {
        if (summary.id == run) return summary;
    }
    return std::nullopt;
}

}  // namespace

CaptureRunRecord CaptureStore::sessionRun(const CaptureMetadata& metadata, Transactions transactions, const UUID& space,
                                          const std::optional<CapturedRuleSet>& rules) {
    CaptureRunRecord::Inputs inputs;
    inputs.id = UUID::random();
    inputs.spaceID = space;
    inputs.name = metadata.normalizedName();
    inputs.startedAt = transactions.empty() ? Date::now() : transactions.front()->startTime();
    inputs.completedAt = Date::now();
    inputs.tags = metadata.normalizedTags();
    inputs.environment = metadata.normalizedEnvironment();
    inputs.deviceLabel = metadata.normalizedDeviceLabel();
    inputs.clientSummary = CaptureClientDigest::summary(transactions);
    inputs.notes = metadata.normalizedNotes();
    inputs.sessionType = SessionType::snapshot;
    inputs.rulesSnapshot = rules;
    return CaptureRunRecord::make(inputs);
}

CaptureSnapshotRecords CaptureStore::snapshotRecords(const CaptureRunRecord& run, Transactions transactions,
                                                     std::optional<std::int64_t> bodyLimit) {
    CaptureSnapshotRecords records{run, {}, {}, {}};
    records.transactions.reserve(transactions.size());
    for (const auto& transaction : transactions) {
        // Time-ordered, as captured ids are: the indexes keyed by it grow at their end.
        const UUID transactionID = UUID::timeOrdered();
        records.transactions.push_back(HttpTransactionRecord::fromTransaction(*transaction, run.id, transactionID));
        const auto addBody = [&](HTTPBodyPhase phase, const std::optional<SharedBytes>& body) {
            if (body) records.bodies.push_back(HttpBodyRecord::make(transactionID, run.id, phase, body->view(), bodyLimit));
        };
        addBody(HTTPBodyPhase::request, transaction->requestBody());
        addBody(HTTPBodyPhase::response, transaction->responseBody());
        if (const auto& modified = transaction->modifiedResponse()) addBody(HTTPBodyPhase::modifiedResponse, modified->body);
        std::int64_t sortOrder = 0;
        for (const auto& message : transaction->webSocketMessages())
            records.messages.push_back(
                StoredWebSocketMessage::make(UUID::timeOrdered(), run.id, transactionID, message, sortOrder++, bodyLimit));
    }
    records.run.transactionCount = static_cast<std::int64_t>(records.transactions.size());
    records.run.webSocketMessageCount = static_cast<std::int64_t>(records.messages.size());
    std::int64_t stored = 0;
    for (const auto& body : records.bodies) stored += body.storedByteCount;
    for (const auto& message : records.messages) stored += message.message.storedByteCount;
    records.run.storedPayloadByteCount = stored;
    return records;
}

void CaptureStore::writeSnapshot(const CaptureSnapshotRecords& records, Database& db) {
    upsertRecord(db, records.run);
    for (const auto& transaction : records.transactions) upsertRecord(db, transaction);
    for (const auto& body : records.bodies) upsertRecord(db, body);
    for (const auto& message : records.messages) upsertRecord(db, message.message);
    for (const auto& message : records.messages) upsertRecord(db, message.payload);
}

void CaptureStore::sendSnapshot(const StoreRoute::RemoteHandler& handler, const CaptureRunRecord& run,
                                std::vector<TrafficBodies> transactions, std::optional<std::int64_t> bodyLimit) const {
    const auto total = static_cast<std::int64_t>(transactions.size());
    auto pages = snapshotPages(std::move(transactions), snapshotPageByteLimit, snapshotPageTransactionLimit);
    std::vector<TrafficBodies> last;
    if (!pages.empty()) {
        last = std::move(pages.back());
        pages.pop_back();
    }
    const auto send = [&](StoreCommand command) {
        const StoreReply reply = handler(command);
        if (const StoreFailure* failure = reply.failure()) failure->raise();
    };
    for (auto& page : pages) send({StoreCommand::CaptureStageSnapshot{run.id, std::move(page)}});
    const auto staged = total - static_cast<std::int64_t>(last.size());
    send({StoreCommand::CaptureSaveSnapshot{run, std::move(last), bodyLimit, staged}});
}

void CaptureStore::saveSnapshot(const CaptureRunRecord& run, Transactions transactions,
                                std::optional<std::int64_t> bodyLimit) const {
    if (const auto handler = route_ ? route_->remote() : nullptr) {
        sendSnapshot(*handler, run, bodiesOf(transactions), bodyLimit);
        return;
    }
    const CaptureSnapshotRecords records = snapshotRecords(run, transactions, bodyLimit);
    database_->write([&](Database& db) { writeSnapshot(records, db); });
}

std::optional<CaptureRunSummary> CaptureStore::saveSession(const CaptureMetadata& metadata, Transactions transactions,
                                                           const UUID& space,
                                                           const std::optional<CapturedRuleSet>& rules) const {
    const CaptureRunRecord run = sessionRun(metadata, transactions, space, rules);
    saveSnapshot(run, transactions, std::nullopt);
    return summaryOf(runSummaries(space), run.id);
}

Task<void> CaptureStore::asyncSaveSnapshot(CaptureRunRecord run, std::vector<std::shared_ptr<HttpTransaction>> transactions) const {
    if (auto handler = route_ ? route_->remote() : nullptr) {
        // The pages are values: the blocking sends run off this thread.
        auto send = [store = *this, handler = std::move(handler), run, bodies = bodiesOf(transactions)]() mutable {
            store.sendSnapshot(*handler, run, std::move(bodies), std::nullopt);
        };
        co_await runOn(WorkerPool::shared().executor(), std::move(send));
        co_return;
    }
    auto write = [records = snapshotRecords(run, transactions, std::nullopt)](Database& db) { writeSnapshot(records, db); };
    co_await database_->asyncWrite(std::move(write));
}

Task<std::optional<CaptureRunSummary>> CaptureStore::asyncSaveSession(
    const CaptureMetadata& metadata, std::vector<std::shared_ptr<HttpTransaction>> transactions, UUID space,
    std::optional<CapturedRuleSet> rules) const {
    const CaptureRunRecord run = sessionRun(metadata, transactions, space, rules);
    co_await asyncSaveSnapshot(run, std::move(transactions));
    auto read = [space](Database& db) { return runSummaries(space, db); };
    const auto summaries = co_await database_->asyncRead(std::move(read));
    co_return summaryOf(summaries, run.id);
}

}  // namespace vyre
