// The traffic mirror on both sides of the store: serving batches and bodies
// from the live store, and applying them in a receiving copy.

#include <algorithm>

#include "Platform/Foundation/MainExecutor.hpp"
#include "ProxyEngine/Traffic/TrafficStore.hpp"

namespace vyre {

namespace {

void refreshFromRow(HttpTransaction& t, const TrafficRow& row) {
    const bool stale = t.bodiesAreStale(row);
    t.updateFrom(row);
    if (stale && t.bodiesLoaded()) t.setBodiesLoaded(false);
}

}  // namespace

TrafficMirrorBatch TrafficStore::mirrorBatch(std::int64_t since) const {
    const std::int64_t current = updateVersion_;
    const auto fullSnapshot = [&] {
        TrafficMirrorBatch batch{current, true, {}, {}, isPaused_};
        batch.rows.reserve(transactions_.size());
        for (const auto& t : transactions_) batch.rows.push_back(TrafficRow::of(*t));
        return batch;
    };
    if (since < 0 || since > current) return fullSnapshot();
    if (since == current) return TrafficMirrorBatch{current, false, {}, {}, isPaused_};
    if (mirrorChangeRecords_.empty() || since < mirrorChangeRecords_.front().version - 1) return fullSnapshot();

    std::unordered_set<UUID> changed;
    for (const auto& record : mirrorChangeRecords_) {
        if (record.version <= since) continue;
        if (record.requiresFullReload) return fullSnapshot();
        changed.insert(record.changedTransactionIDs.begin(), record.changedTransactionIDs.end());
    }
    TrafficMirrorBatch batch{current, false, {}, {}, isPaused_};
    for (const auto& id : changed) {
        if (const HttpTransaction* t = find(id)) {
            batch.rows.push_back(TrafficRow::of(*t));
        } else {
            batch.removedIDs.insert(id);
        }
    }
    std::sort(batch.rows.begin(), batch.rows.end(),
              [](const TrafficRow& a, const TrafficRow& b) { return a.sequenceNumber < b.sequenceNumber; });
    return batch;
}

std::optional<TrafficBodies> TrafficStore::bodies(const UUID& id) const {
    const HttpTransaction* t = find(id);
    if (!t) return std::nullopt;
    TrafficBodies bodies;
    bodies.version = updateVersion_;
    bodies.row = TrafficRow::of(*t);
    bodies.requestBody = t->requestBody();
    bodies.responseBody = t->responseBody();
    if (const auto& modified = t->modifiedResponse()) bodies.modifiedResponseBody = modified->body;
    bodies.webSocketMessages = t->webSocketMessages();
    return bodies;
}

void TrafficStore::applyMirrorBatch(const TrafficMirrorBatch& batch) {
    VYRE_ASSERT_MAIN();
    // Rows may come in anywhere in the list.
    noteRowChanges({}, true);
    mirroredVersion_ = batch.version;
    std::vector<UUID> changed;
    changed.reserve(batch.rows.size() + batch.removedIDs.size());
    for (const auto& row : batch.rows) changed.push_back(row.id);

    if (batch.isFullSnapshot) {
        std::unordered_map<UUID, TransactionPtr> current;
        current.reserve(transactions_.size());
        for (const auto& t : transactions_) current.emplace(t->id(), t);
        std::vector<TransactionPtr> next;
        next.reserve(batch.rows.size());
        for (const auto& row : batch.rows) {
            if (const auto found = current.find(row.id); found != current.end()) {
                refreshFromRow(*found->second, row);
                next.push_back(found->second);
            } else {
                next.push_back(HttpTransaction::fromRow(row));
            }
        }
        transactions_ = std::move(next);
        ++listShrinks_;
        notify(Property::transactions);
        rebuildDerivedState();
        std::erase_if(loadedBodyIDs_, [&](const UUID& id) { return !transactionIndex_.contains(id); });
        if (batch.isPaused != isPaused_) setPaused(batch.isPaused);
        recordListChange({}, true);
        return;
    }

    if (!batch.removedIDs.empty()) {
        std::erase_if(transactions_, [&](const TransactionPtr& t) { return batch.removedIDs.contains(t->id()); });
        ++listShrinks_;
        notify(Property::transactions);
        std::erase_if(loadedBodyIDs_, [&](const UUID& id) { return batch.removedIDs.contains(id); });
        changed.insert(changed.end(), batch.removedIDs.begin(), batch.removedIDs.end());
        rebuildDerivedState();
    }

    bool rebuild = false;
    for (const auto& row : batch.rows) {
        if (HttpTransaction* t = find(row.id)) {
            if (t->host() != row.host) rebuild = true;
            refreshFromRow(*t, row);
        } else if (transactions_.empty() || row.sequenceNumber >= transactions_.back()->sequenceNumber()) {
            auto added = HttpTransaction::fromRow(row);
            index(added);
            ++hostCounts_[added->host()];
            notify(Property::hostCounts);
            clientRoster_.record(*added);
            notify(Property::clientRoster);
            if (row.sequenceNumber + 1 > nextSequenceNumber_) setNextSequenceNumber(row.sequenceNumber + 1);
        } else {
            const auto at = std::find_if(transactions_.begin(), transactions_.end(),
                                         [&](const TransactionPtr& t) { return t->sequenceNumber() > row.sequenceNumber; });
            transactions_.insert(at, HttpTransaction::fromRow(row));
            notify(Property::transactions);
            rebuildDerivedState();
        }
    }
    if (rebuild) rebuildDerivedState();
    if (batch.isPaused != isPaused_) setPaused(batch.isPaused);
    if (!changed.empty()) recordListChange(std::move(changed), false);
}

bool TrafficStore::applyBodies(const TrafficBodies& bodies, const UUID& id) {
    VYRE_ASSERT_MAIN();
    HttpTransaction* t = find(id);
    if (!t) return false;
    if (t->bodiesAreStale(bodies.row)) {
        if (bodies.version < mirroredVersion_) return false;
        t->updateFrom(bodies.row);
        reconcileNPlusOneRuns({id});
    }
    t->setRequestBody(bodies.requestBody);
    t->setResponseBody(bodies.responseBody);
    t->setWebSocketMessages(bodies.webSocketMessages);
    if (const auto& modified = t->modifiedResponse()) {
        ModifiedResponse withBody = *modified;
        withBody.body = bodies.modifiedResponseBody;
        t->setModifiedResponse(std::move(withBody));
    }
    t->setBodiesLoaded(true);
    noteRowChanges({id}, false);

    std::erase(loadedBodyIDs_, id);
    loadedBodyIDs_.push_back(id);
    while (static_cast<std::int64_t>(loadedBodyIDs_.size()) > loadedBodyLimit) {
        const UUID oldest = loadedBodyIDs_.front();
        loadedBodyIDs_.erase(loadedBodyIDs_.begin());
        if (HttpTransaction* evicted = find(oldest)) unloadBodies(*evicted);
    }
    return true;
}

void TrafficStore::unloadBodies(HttpTransaction& t) {
    VYRE_ASSERT_MAIN();
    t.setRequestBody(std::nullopt);
    t.setResponseBody(std::nullopt);
    t.setWebSocketMessages({});
    if (const auto& modified = t.modifiedResponse(); modified && modified->body) {
        ModifiedResponse withoutBody = *modified;
        withoutBody.body = std::nullopt;
        t.setModifiedResponse(std::move(withoutBody));
    }
    t.setBodiesLoaded(false);
    noteRowChanges({t.id()}, false);
    std::erase(loadedBodyIDs_, t.id());
}

}  // namespace vyre
