#include "VyreDatabase/Stores/CaptureRunStore.hpp"

#include "Platform/Database/TableRecord.hpp"
#include "VyreDatabase/Capture/HttpBodyRecord.hpp"
#include "VyreDatabase/Capture/HttpTransactionRecord.hpp"
#include "VyreDatabase/Capture/WebSocketRecords.hpp"

namespace vyre {

CaptureRunSummary::CaptureRunSummary(const CaptureRunRecord& record)
    : id(record.id),
      spaceId(record.spaceId),
      name(record.name),
      startedAt(Date{record.startedAtTimeInterval}),
      completedAt(record.completedAt()),
      isPinned(record.isPinned),
      transactionCount(record.transactionCount),
      webSocketMessageCount(record.webSocketMessageCount),
      storedPayloadByteCount(record.storedPayloadByteCount),
      tags(record.tags()),
      environment(record.environment),
      deviceLabel(record.deviceLabel),
      clientSummary(record.clientSummary),
      notes(record.notes),
      sessionType(record.sessionType()),
      archivedAt(record.archivedAt()),
      ruleCount(record.ruleSnapshotCount) {}

namespace CaptureRunStore {

namespace {

template <class R>
void deleteRowsOfRun(Database& db, const UUID& runID) {
    Query<R>().filter(R::TableColumns::captureRunId.equals(runID)).deleteAll(db);
}

// Reads the run, changes one field, writes the whole record back.
template <class Change>
void update(Database& db, const UUID& runID, Change change) {
    auto record = findRecord<CaptureRunRecord>(db, runID);
    if (!record) return;
    change(*record);
    updateRecord(db, *record);
}

}  // namespace

void deleteRun(const UUID& runID, Database& db) {
    deleteRowsOfRun<WebSocketPayloadRecord>(db, runID);
    deleteRowsOfRun<WebSocketMessageRecord>(db, runID);
    deleteRowsOfRun<HttpBodyRecord>(db, runID);
    deleteRowsOfRun<HttpTransactionRecord>(db, runID);
    deleteRecord<CaptureRunRecord>(db, runID);
}

void setArchivedAt(std::optional<Date> archivedAt, const UUID& runID, Database& db) {
    update(db, runID, [&](CaptureRunRecord& record) {
        record.archivedAtTimeInterval =
            archivedAt ? std::optional(archivedAt->timeIntervalSinceReferenceDate) : std::nullopt;
    });
}

void setPinned(bool isPinned, const UUID& runID, Database& db) {
    update(db, runID, [&](CaptureRunRecord& record) { record.isPinned = isPinned; });
}

void rename(const UUID& runID, const std::string& name, Database& db) {
    update(db, runID, [&](CaptureRunRecord& record) { record.name = name; });
}

}  // namespace CaptureRunStore

}  // namespace vyre
