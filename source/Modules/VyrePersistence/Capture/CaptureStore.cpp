// Capture runs as a whole, and the recording writes of single transactions,
// bodies and WebSocket messages with the reads that page through them.

#include "VyrePersistence/Capture/CaptureStore.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>
#include <utility>

#include <sqlite3.h>

#include "Platform/Database/TableRecord.hpp"

namespace vyre {

namespace {

using RunColumns = CaptureRunRecord::TableColumns;
using TransactionColumns = HttpTransactionRecord::TableColumns;
using MessageColumns = WebSocketMessageRecord::TableColumns;

std::optional<double> secondsOf(std::optional<Date> date) {
    return date ? std::optional(date->timeIntervalSinceReferenceDate) : std::nullopt;
}

std::vector<CaptureRunSummary> summaries(const std::vector<CaptureRunRecord>& records) {
    std::vector<CaptureRunSummary> result;
    result.reserve(records.size());
    for (const auto& record : records) result.emplace_back(record);
    return result;
}

std::int64_t countOf(Database& db, const std::string& sql, const UUID& runID) {
    return db.fetchValue<std::int64_t>(sql, runID).value_or(0);
}

void recountTotals(CaptureRunRecord& run, Database& db) {
    static const std::string transactions = "SELECT COUNT(*) FROM " + quotedIdentifier(HttpTransactionRecord::tableName) +
                                            " WHERE " + TransactionColumns::captureRunId.quoted() + " = ?";
    static const std::string messages = "SELECT COUNT(*) FROM " + quotedIdentifier(WebSocketMessageRecord::tableName) +
                                        " WHERE " + MessageColumns::captureRunId.quoted() + " = ?";
    static const std::string bytes =
        "SELECT (SELECT COALESCE(SUM(" + HttpBodyRecord::TableColumns::storedByteCount.quoted() + "), 0) FROM " +
        quotedIdentifier(HttpBodyRecord::tableName) + " WHERE " + HttpBodyRecord::TableColumns::captureRunId.quoted() +
        " = ?1) + (SELECT COALESCE(SUM(" + MessageColumns::storedByteCount.quoted() + "), 0) FROM " +
        quotedIdentifier(WebSocketMessageRecord::tableName) + " WHERE " + MessageColumns::captureRunId.quoted() + " = ?1)";
    run.transactionCount = countOf(db, transactions, run.id);
    run.webSocketMessageCount = countOf(db, messages, run.id);
    run.storedPayloadByteCount = countOf(db, bytes, run.id);
}

// Reads the run, changes it, saves it whole; no run, no change.
template <class Change>
void changeRun(Database& db, const UUID& id, Change change) {
    auto run = findRecord<CaptureRunRecord>(db, id);
    if (!run) return;
    change(*run);
    upsertRecord(db, *run);
}

// Reads the transaction row, changes it and saves it whole; its run, or
// nothing when there is no row.
template <class Change>
std::optional<UUID> changeTransaction(Database& db, const UUID& id, Change change) {
    auto record = findRecord<HttpTransactionRecord>(db, id);
    if (!record) return std::nullopt;
    change(*record);
    upsertRecord(db, *record);
    return record->captureRunId;
}

}  // namespace

// --- Runs -------------------------------------------------------------------

void CaptureStore::refreshRunTotals(const UUID& id, Database& db) {
    changeRun(db, id, [&](CaptureRunRecord& run) { recountTotals(run, db); });
}

void CaptureStore::saveRun(const CaptureRunRecord& run) const {
    if (forward([&] { return StoreCommand{StoreCommand::CaptureSaveRun{run}}; })) return;
    database_->write([&](Database& db) { upsertRecord(db, run); });
}

void CaptureStore::completeRun(const UUID& id, Date completedAt, const std::optional<std::string>& clientSummary,
                               Database& db) {
    changeRun(db, id, [&](CaptureRunRecord& run) {
        run.completedAtTimeInterval = completedAt.timeIntervalSinceReferenceDate;
        if (clientSummary) run.clientSummary = clientSummary;
    });
}

void CaptureStore::markRunCompleted(const UUID& id, Date completedAt, const std::optional<std::string>& clientSummary) const {
    if (forward([&] { return StoreCommand{StoreCommand::CaptureMarkRunCompleted{id, completedAt, clientSummary}}; })) return;
    database_->write([&](Database& db) { completeRun(id, completedAt, clientSummary, db); });
}

void CaptureStore::updateRunMetadata(const UUID& id, const std::string& name, const std::vector<std::string>& tags,
                                     const std::optional<std::string>& environment,
                                     const std::optional<std::string>& deviceLabel,
                                     const std::optional<std::string>& notes) const {
    if (forward([&] {
            return StoreCommand{StoreCommand::CaptureUpdateRunMetadata{id, name, tags, environment, deviceLabel, notes}};
        }))
        return;
    database_->write([&](Database& db) {
        changeRun(db, id, [&](CaptureRunRecord& run) {
            run.name = name;
            run.tagsData = CaptureRunRecord::encodeTags(tags);
            run.environment = environment;
            run.deviceLabel = deviceLabel;
            run.notes = notes;
        });
    });
}

void CaptureStore::completeDanglingRuns(Date completedAt, Database& db) {
    const auto recorded = Query<CaptureRunRecord>()
                              .filter(RunColumns::sessionTypeRawValue.equals(std::string(rawValue(SessionType::recorded))))
                              .fetchAll(db);
    for (auto run : recorded) {
        if (run.completedAtTimeInterval) continue;
        run.completedAtTimeInterval = completedAt.timeIntervalSinceReferenceDate;
        recountTotals(run, db);
        upsertRecord(db, run);
    }
}

void CaptureStore::finalizeDanglingRuns(Date completedAt) const {
    if (forward([&] { return StoreCommand{StoreCommand::CaptureFinalizeDanglingRuns{completedAt}}; })) return;
    database_->write([&](Database& db) { completeDanglingRuns(completedAt, db); });
}

void CaptureStore::deleteRun(const UUID& id) const {
    if (forward([&] { return StoreCommand{StoreCommand::CaptureDeleteRun{id}}; })) return;
    database_->write([&](Database& db) { CaptureRunStore::deleteRun(id, db); });
}

void CaptureStore::setArchived(const UUID& id, std::optional<Date> archivedAt) const {
    if (forward([&] { return StoreCommand{StoreCommand::CaptureSetArchived{id, archivedAt}}; })) return;
    database_->write([&](Database& db) { CaptureRunStore::setArchivedAt(archivedAt, id, db); });
}

void CaptureStore::setPinned(const UUID& id, bool isPinned) const {
    if (forward([&] { return StoreCommand{StoreCommand::CaptureSetPinned{id, isPinned}}; })) return;
    database_->write([&](Database& db) { CaptureRunStore::setPinned(isPinned, id, db); });
}

std::int64_t CaptureStore::purgeArchivedRuns(Date before) const {
    if (const auto reply = forward([&] { return StoreCommand{StoreCommand::CapturePurgeArchivedRuns{before}}; })) {
        const auto* count = std::get_if<StoreReply::Count>(&reply->value);
        return count ? count->count : 0;
    }
    return database_->write([&](Database& db) {
        std::int64_t deleted = 0;
        for (const auto& run : Query<CaptureRunRecord>().fetchAll(db)) {
            const double archivedAt = run.archivedAtTimeInterval.value_or(std::numeric_limits<double>::max());
            if (!(archivedAt < before.timeIntervalSinceReferenceDate)) continue;
            CaptureRunStore::deleteRun(run.id, db);
            ++deleted;
        }
        return deleted;
    });
}

std::vector<CaptureRunSummary> CaptureStore::runSummaries(const UUID& space, Database& db) {
    return summaries(Query<CaptureRunRecord>()
                         .filter(RunColumns::spaceId.equals(space))
                         .order(RunColumns::completedAtTimeInterval.descending())
                         .fetchAll(db));
}

std::vector<CaptureRunSummary> CaptureStore::runSummaries(const UUID& space) const {
    return database_->read([&](Database& db) { return runSummaries(space, db); });
}

std::vector<CaptureRunSummary> CaptureStore::recentRunSummaries(std::int64_t limit, std::int64_t offset) const {
    return database_->read([&](Database& db) {
        return summaries(
            Query<CaptureRunRecord>().order(RunColumns::startedAtTimeInterval.descending()).limit(limit, offset).fetchAll(db));
    });
}

std::unordered_map<UUID, std::int64_t> CaptureStore::runCountsBySpace() const {
    return database_->read([](Database& db) {
        static const std::string sql = "SELECT " + RunColumns::spaceId.quoted() + ", COUNT(*) FROM " +
                                       quotedIdentifier(CaptureRunRecord::tableName) + " WHERE " +
                                       RunColumns::archivedAtTimeInterval.quoted() + " IS NULL GROUP BY " +
                                       RunColumns::spaceId.quoted();
        std::unordered_map<UUID, std::int64_t> counts;
        auto statement = db.cachedStatement(sql);
        while (statement->step()) {
            const Row row = statement->row();
            counts.emplace(row.read<UUID>(0), row.read<std::int64_t>(1));
        }
        return counts;
    });
}

std::vector<CaptureRunSummary> CaptureStore::archivedRunSummaries() const {
    return database_->read([](Database& db) {
        auto runs = Query<CaptureRunRecord>().filter(RunColumns::archivedAtTimeInterval.isNotNull()).fetchAll(db);
        std::stable_sort(runs.begin(), runs.end(), [](const CaptureRunRecord& a, const CaptureRunRecord& b) {
            return *a.archivedAtTimeInterval > *b.archivedAtTimeInterval;
        });
        return summaries(runs);
    });
}

std::optional<CapturedRuleSet> CaptureStore::capturedRules(const UUID& run) const {
    const auto record = database_->read([&](Database& db) { return findRecord<CaptureRunRecord>(db, run); });
    return record ? record->rulesSnapshot() : std::nullopt;
}

// --- Transactions, bodies, messages -------------------------------------------

void CaptureStore::upsertTransaction(const HttpTransactionRecord& record, Database& db) { upsertRecord(db, record); }

void CaptureStore::saveTransaction(const HttpTransactionRecord& record) const {
    if (forward([&] { return StoreCommand{StoreCommand::CaptureSaveTransaction{record}}; })) return;
    database_->write([&](Database& db) { upsertTransaction(record, db); });
    database_->write([&](Database& db) { refreshRunTotals(record.captureRunId, db); });
}

void CaptureStore::updateResponse(const UUID& transactionId, std::int64_t statusCode, const std::string& statusMessage,
                                  const HeaderPairs& headers, std::int64_t responseSize, const ContentType& contentType,
                                  std::optional<Date> firstByteTime, Date completionTime) const {
    if (forward([&] {
            std::vector<std::vector<std::string>> lists;
            lists.reserve(headers.size());
            for (const auto& header : headers) lists.push_back({header.name, header.value});
            return StoreCommand{StoreCommand::CaptureUpdateResponse{transactionId, statusCode, statusMessage, std::move(lists),
                                                                    responseSize, contentType, firstByteTime, completionTime}};
        }))
        return;
    const auto run = database_->write([&](Database& db) {
        return changeTransaction(db, transactionId, [&](HttpTransactionRecord& record) {
            record.statusCode = statusCode;
            record.statusMessage = statusMessage;
            record.responseHeadersData = HttpTransactionRecord::encodeHeaders(headers);
            record.responseSize = responseSize;
            record.contentTypeRawValue = HttpTransactionRecord::contentTypeRawValueFor(contentType);
            record.connectionStateRawValue = std::string(rawValue(ConnectionState::completed));
            record.firstByteTimeInterval = secondsOf(firstByteTime);
            record.completionTimeInterval = completionTime.timeIntervalSinceReferenceDate;
        });
    });
    if (run) database_->write([&](Database& db) { refreshRunTotals(*run, db); });
}

void CaptureStore::markTransactionFailed(const UUID& transactionId, Date completionTime) const {
    if (forward([&] { return StoreCommand{StoreCommand::CaptureMarkTransactionFailed{transactionId, completionTime}}; })) return;
    database_->write([&](Database& db) {
        changeTransaction(db, transactionId, [&](HttpTransactionRecord& record) {
            record.connectionStateRawValue = std::string(rawValue(ConnectionState::failed));
            record.completionTimeInterval = completionTime.timeIntervalSinceReferenceDate;
        });
    });
}

std::optional<UUID> CaptureStore::markUpgraded(const UUID& transactionId, Database& db) {
    static const std::string messages = "SELECT COUNT(*) FROM " + quotedIdentifier(WebSocketMessageRecord::tableName) +
                                        " WHERE " + MessageColumns::transactionId.quoted() + " = ?";
    return changeTransaction(db, transactionId, [&](HttpTransactionRecord& record) {
        record.isWebSocket = true;
        record.connectionStateRawValue = std::string(rawValue(ConnectionState::webSocket));
        record.webSocketMessageCount = countOf(db, messages, transactionId);
    });
}

void CaptureStore::markWebSocketUpgrade(const UUID& transactionId) const {
    if (forward([&] { return StoreCommand{StoreCommand::CaptureMarkWebSocketUpgrade{transactionId}}; })) return;
    const auto run = database_->write([&](Database& db) { return markUpgraded(transactionId, db); });
    if (run) database_->write([&](Database& db) { refreshRunTotals(*run, db); });
}

void CaptureStore::writeBody(const UUID& transactionId, const UUID& captureRunId, HTTPBodyPhase phase,
                             const std::optional<SharedBytes>& payloadData, std::optional<std::int64_t> limit,
                             const std::optional<std::string>& compressionRawValue,
                             const std::optional<std::string>& sha256Hex, Database& db) {
    const auto bytes = payloadData ? std::optional(payloadData->view()) : std::nullopt;
    HttpBodyRecord::save(db, transactionId, captureRunId, phase, bytes, limit, compressionRawValue, sha256Hex);
}

void CaptureStore::saveBody(const UUID& transactionId, const UUID& captureRunId, HTTPBodyPhase phase,
                            const std::optional<SharedBytes>& payloadData, std::optional<std::int64_t> limit,
                            const std::optional<std::string>& compressionRawValue,
                            const std::optional<std::string>& sha256Hex) const {
    if (forward([&] {
            return StoreCommand{StoreCommand::CaptureSaveBody{transactionId, captureRunId, phase, payloadData, limit,
                                                              compressionRawValue, sha256Hex}};
        }))
        return;
    database_->write([&](Database& db) {
        writeBody(transactionId, captureRunId, phase, payloadData, limit, compressionRawValue, sha256Hex, db);
    });
    database_->write([&](Database& db) { refreshRunTotals(captureRunId, db); });
}

void CaptureStore::saveWebSocketMessage(const UUID& transactionId, const UUID& captureRunId, const WebSocketMessage& message,
                                        std::int64_t sortOrder, std::optional<std::int64_t> payloadLimit,
                                        const std::optional<std::string>& compressionRawValue,
                                        const std::optional<std::string>& sha256Hex) const {
    if (forward([&] {
            return StoreCommand{StoreCommand::CaptureSaveWebSocketMessage{transactionId, captureRunId, message, sortOrder,
                                                                          payloadLimit, compressionRawValue, sha256Hex}};
        }))
        return;
    const auto rows = StoredWebSocketMessage::make(message.id, captureRunId, transactionId, message, sortOrder, payloadLimit,
                                                   compressionRawValue, sha256Hex);
    database_->write([&](Database& db) { rows.save(db); });
    markWebSocketUpgrade(transactionId);
}

// --- Recording writes ---------------------------------------------------------

std::string CaptureStore::incompleteNote(std::int64_t lostExchanges) {
    const std::string count = std::to_string(lostExchanges);
    return "Incomplete: " + count + (lostExchanges == 1 ? " captured exchange was" : " captured exchanges were") +
           " not recorded in full, because writing the recording fell behind by more than the recording journal's "
           "size limit.";
}

void CaptureStore::completeRecording(const UUID& id, Date completedAt, const std::optional<std::string>& clientSummary,
                                     std::int64_t lostExchanges, Database& db) {
    changeRun(db, id, [&](CaptureRunRecord& run) {
        run.completedAtTimeInterval = completedAt.timeIntervalSinceReferenceDate;
        if (clientSummary) run.clientSummary = clientSummary;
        if (lostExchanges <= 0) return;
        const std::string note = incompleteNote(lostExchanges);
        // Once: a run completed again (a journal read twice) keeps one note.
        if (run.notes && run.notes->find(note) != std::string::npos) return;
        run.notes = run.notes && !run.notes->empty() ? *run.notes + "\n\n" + note : note;
    });
}

void CaptureStore::forwardJournalRecord(const JournalRecord& record) const {
    using K = JournalRecord::Kind;
    const auto bytes = [](std::optional<std::string_view> payload) {
        return payload ? std::optional(SharedBytes::copying(*payload)) : std::nullopt;
    };
    switch (record.kind) {
        case K::run: saveRun(record.decoded<CaptureRunRecord>()); break;
        case K::transaction: {
            const auto transaction = record.decoded<HttpTransactionRecord>();
            saveTransaction(transaction);
            if (record.payload) saveBody(transaction.id, record.run, HTTPBodyPhase::request, bytes(record.payload));
            break;
        }
        case K::body:
            saveBody(UUID::parse(record.transactionId).value_or(UUID()), record.run, record.phase, bytes(record.payload));
            break;
        case K::webSocketMessage: {
            const auto row = record.decoded<WebSocketMessageRecord>();
            WebSocketMessage message{row.id, row.timestamp(),
                                     fromRawValue<WebSocketMessage::Direction>(row.directionRawValue)
                                         .value_or(WebSocketMessage::Direction::sent),
                                     fromRawValue<WebSocketMessage::Opcode>(row.opcodeRawValue)
                                         .value_or(WebSocketMessage::Opcode::binary),
                                     SharedBytes::copying(record.payload.value_or(std::string_view()))};
            saveWebSocketMessage(row.transactionId, record.run, message, row.sortOrder);
            break;
        }
        case K::completed:
            // The command has no notes: a run recorded through the route is
            // never short (nothing is lost before the core's own journal).
            markRunCompleted(record.run, Date::now(),
                             record.clientSummary ? std::optional(std::string(*record.clientSummary)) : std::nullopt);
            break;
        case K::lost: break;
    }
}

namespace {

// How a recording's writes change the totals of the runs they touch, in the
// order first touched, each with the last write that touched it (a totals
// write that fails is that write's failure). A run whose row a write saved
// or completed is counted again from its rows; any other gets its totals
// moved by what its writes added and replaced, which keeps each turn's cost
// apart from the size of the run.
class RunTotalsChanges {
public:
    struct Entry {
        UUID run;
        std::size_t lastWrite = 0;
        bool recount = false;
        std::int64_t transactions = 0;
        std::int64_t messages = 0;
        std::int64_t bytes = 0;
        bool changes() const { return recount || transactions != 0 || messages != 0 || bytes != 0; }
    };

    void add(const UUID& run, std::size_t write, std::int64_t transactions, std::int64_t messages, std::int64_t bytes) {
        Entry& entry = at(run, write);
        entry.transactions += transactions;
        entry.messages += messages;
        entry.bytes += bytes;
    }
    void replaced(const std::optional<ReplacedPayload>& row, std::size_t write, std::int64_t messages) {
        if (row) add(row->captureRunId, write, 0, -messages, -row->storedByteCount);
    }
    void recount(const UUID& run, std::size_t write) { at(run, write).recount = true; }
    const std::vector<Entry>& entries() const { return entries_; }

private:
    Entry& at(const UUID& run, std::size_t write) {
        auto found = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& entry) { return entry.run == run; });
        if (found == entries_.end()) found = entries_.insert(entries_.end(), Entry{run});
        found->lastWrite = write;
        return *found;
    }

    std::vector<Entry> entries_;
};

template <TableRecord R>
void upsertJournalRow(Database& db, std::span<const JournalValue> row) {
    auto statement = db.cachedStatement(record::upsertSQL<R>());
    bindJournalRow(*statement, row);
    statement->run();
}

// A row expected to be new: a plain insert writes it without the statement
// journal an upsert keeps; one whose key is stored after all is upserted.
// The insert checks every unique index before it writes, so a refused one
// changed nothing.
template <TableRecord R>
void insertJournalRow(Database& db, std::span<const JournalValue> row) {
    try {
        auto statement = db.cachedStatement(record::insertSQL<R>(record::Conflict::fail));
        bindJournalRow(*statement, row);
        statement->run();
        return;
    } catch (const DatabaseError& error) {
        if (error.extendedResultCode() != SQLITE_CONSTRAINT_PRIMARYKEY) throw;
    }
    upsertJournalRow<R>(db, row);
}

// The run of the stored transaction row with this id, if there is one.
std::optional<UUID> storedRunOf(std::string_view transactionId, Database& db) {
    static const std::string sql = "SELECT " + TransactionColumns::captureRunId.quoted() + " FROM " +
                                   quotedIdentifier(HttpTransactionRecord::tableName) + " WHERE " +
                                   TransactionColumns::id.quoted() + " = ?";
    auto statement = db.cachedStatement(sql);
    statement->bindText(1, transactionId, false);
    if (!statement->step()) return std::nullopt;
    return statement->row().read<UUID>(0);
}

UUID uuidOf(std::string_view text) { return UUID::parse(text).value_or(UUID()); }

// A recording's journaled writes inside one write transaction, then the
// totals of every run they touched. `guarded`: each write in a savepoint of
// its own, its error kept in `errors` (one that fails leaves nothing, the
// others stand); otherwise the first error is thrown. Savepoints cost a copy
// of every page a write touches, so the guarded form is kept for turns that
// failed.
void applyRecording(std::span<const JournalRecord> records, Database& db, bool guarded,
                    std::vector<std::exception_ptr>& errors) {
    using K = JournalRecord::Kind;
    RunTotalsChanges totals;
    std::size_t i = 0;
    const auto step = [&](auto&& body) {
        if (guarded) return db.inSavepoint(body);
        return body(db);
    };
    const auto attempt = [&](auto&& body) {
        if (!guarded) return body();
        try {
            body();
        } catch (...) {
            // An error such as a full disk rolls back the whole transaction.
            if (!db.isInsideTransaction()) throw;
            if (!errors[i]) errors[i] = std::current_exception();
        }
    };
    const auto saveBody = [&](const UUID& transaction, const UUID& run, HTTPBodyPhase phase, std::string_view body) {
        const auto replaced = step([&](Database& db) { return HttpBodyRecord::save(db, transaction, run, phase, body); });
        totals.replaced(replaced, i, 0);
        totals.add(run, i, 0, 0, std::int64_t(body.size()));
    };
    for (; i < records.size(); ++i) {
        const JournalRecord& record = records[i];
        attempt([&] {
            switch (record.kind) {
                case K::run:
                    step([&](Database& db) { upsertJournalRow<CaptureRunRecord>(db, record.row); });
                    totals.recount(record.run, i);
                    break;
                case K::transaction: {
                    const std::string_view id = record.row[0].bytes;
                    // A transaction the run sees first was stored by no run.
                    const auto earlierRun = step([&](Database& db) {
                        if (record.first) {
                            insertJournalRow<HttpTransactionRecord>(db, record.row);
                            return std::optional<UUID>();
                        }
                        const auto stored = storedRunOf(id, db);
                        upsertJournalRow<HttpTransactionRecord>(db, record.row);
                        return stored;
                    });
                    if (earlierRun != record.run) {
                        if (earlierRun) totals.add(*earlierRun, i, -1, 0, 0);
                        totals.add(record.run, i, 1, 0, 0);
                    }
                    if (record.payload) saveBody(uuidOf(id), record.run, HTTPBodyPhase::request, *record.payload);
                    break;
                }
                case K::body:
                    saveBody(uuidOf(record.transactionId), record.run, record.phase, record.payload.value_or(""));
                    break;
                case K::webSocketMessage: {
                    const auto row = record.decoded<WebSocketMessageRecord>();
                    const StoredWebSocketMessage rows{
                        row, WebSocketPayloadRecord{row.id, row.captureRunId, row.id, std::nullopt, std::nullopt,
                                                    Blob(record.payload.value_or(""))}};
                    const auto replaced = step([&](Database& db) { return rows.save(db); });
                    totals.replaced(replaced, i, 1);
                    totals.add(record.run, i, 0, 1, row.storedByteCount);
                    step([&](Database& db) { CaptureStore::markUpgradedForRecording(row.transactionId, db); });
                    break;
                }
                case K::completed: {
                    const auto summary =
                        record.clientSummary ? std::optional(std::string(*record.clientSummary)) : std::nullopt;
                    step([&](Database& db) {
                        CaptureStore::completeRecording(record.run, Date::now(), summary, record.lostExchanges, db);
                    });
                    totals.recount(record.run, i);
                    break;
                }
                case K::lost: break;
            }
        });
    }
    for (const auto& entry : totals.entries()) {
        if (!entry.changes()) continue;
        i = entry.lastWrite;
        attempt([&] {
            step([&](Database& db) {
                if (entry.recount) return CaptureStore::refreshRunTotals(entry.run, db);
                changeRun(db, entry.run, [&](CaptureRunRecord& run) {
                    run.transactionCount += entry.transactions;
                    run.webSocketMessageCount += entry.messages;
                    run.storedPayloadByteCount += entry.bytes;
                });
            });
        });
    }
}

}  // namespace

void CaptureStore::markUpgradedForRecording(const UUID& transactionId, Database& db) { markUpgraded(transactionId, db); }

std::vector<std::exception_ptr> CaptureStore::saveRecording(std::span<const JournalRecord> records) const {
    std::vector<std::exception_ptr> errors(records.size());
    if (forwardsWrites()) {
        for (std::size_t i = 0; i < records.size(); ++i) {
            try {
                forwardJournalRecord(records[i]);
            } catch (...) {
                errors[i] = std::current_exception();
            }
        }
        return errors;
    }
    try {
        database_->write([&](Database& db) { applyRecording(records, db, false, errors); });
        return errors;
    } catch (...) {
        // Rolled back: written again, each write on its own, to learn which failed.
    }
    try {
        database_->write([&](Database& db) { applyRecording(records, db, true, errors); });
    } catch (...) {
        std::fill(errors.begin(), errors.end(), std::current_exception());
    }
    return errors;
}

LimitedPayload CaptureStore::limitedPayload(const SharedBytes& bytes, std::optional<std::int64_t> limit) {
    const StoredLength length = StoredLength::of(bytes.size(), limit);
    if (!length.isTruncated()) return {bytes, false};
    return {SharedBytes::copying(bytes.view().substr(0, static_cast<std::size_t>(length.stored))), true};
}

// --- Reads ------------------------------------------------------------------

PersistedTransactionRow PersistedTransactionRow::of(const HttpTransactionRecord& record) {
    return {record.id,          record.captureRunId,         record.sequenceNumber,        record.method,
            record.urlString,   record.host,                 record.statusCode,            record.statusMessage,
            record.requestSize, record.responseSize,         record.contentTypeRawValue,   record.connectionStateRawValue,
            record.isHTTPS,     record.clientAddress,        record.isWebSocket,           record.webSocketMessageCount,
            record.highlightColorRawValue};
}

PersistedWebSocketMessageRow PersistedWebSocketMessageRow::of(const WebSocketMessageRecord& record) {
    return {record.id,
            record.captureRunId,
            record.transactionId,
            record.sortOrder,
            record.timestamp(),
            record.directionRawValue,
            record.opcodeRawValue,
            record.originalByteCount,
            record.storedByteCount,
            record.isTruncated};
}

std::vector<HttpTransactionRecord> CaptureStore::transactionRecords(const UUID& captureRunId, Database& db) {
    return Query<HttpTransactionRecord>()
        .filter(TransactionColumns::captureRunId.equals(captureRunId))
        .order(TransactionColumns::sequenceNumber.ascending())
        .fetchAll(db);
}

std::vector<HttpTransactionRecord> CaptureStore::transactionRecords(const UUID& captureRunId) const {
    return database_->read([&](Database& db) { return transactionRecords(captureRunId, db); });
}

std::vector<PersistedTransactionRow> CaptureStore::transactionRows(const UUID& captureRunId, std::int64_t limit,
                                                                   std::int64_t offset) const {
    return database_->read([&](Database& db) {
        std::vector<PersistedTransactionRow> rows;
        for (const auto& record : Query<HttpTransactionRecord>()
                                      .filter(TransactionColumns::captureRunId.equals(captureRunId))
                                      .order(TransactionColumns::sequenceNumber.ascending())
                                      .limit(limit, offset)
                                      .fetchAll(db))
            rows.push_back(PersistedTransactionRow::of(record));
        return rows;
    });
}

std::optional<PersistedPayload> CaptureStore::payload(const UUID& transactionId, HTTPBodyPhase phase, Database& db) {
    auto body = HttpBodyRecord::find(db, transactionId, phase);
    if (!body) return std::nullopt;
    return PersistedPayload{body->originalByteCount, body->storedByteCount, body->isTruncated, body->compressionRawValue,
                            body->sha256Hex, SharedBytes(std::move(body->payloadData.bytes))};
}

std::optional<PersistedPayload> CaptureStore::payload(const UUID& transactionId, HTTPBodyPhase phase) const {
    return database_->read([&](Database& db) { return payload(transactionId, phase, db); });
}

std::vector<PersistedWebSocketMessageRow> CaptureStore::webSocketMessageRows(const UUID& transactionId, std::int64_t limit,
                                                                             std::int64_t offset, Database& db) {
    std::vector<PersistedWebSocketMessageRow> rows;
    for (const auto& record : Query<WebSocketMessageRecord>()
                                  .filter(MessageColumns::transactionId.equals(transactionId))
                                  .order(MessageColumns::sortOrder.ascending())
                                  .limit(limit, offset)
                                  .fetchAll(db))
        rows.push_back(PersistedWebSocketMessageRow::of(record));
    return rows;
}

std::vector<PersistedWebSocketMessageRow> CaptureStore::webSocketMessageRows(const UUID& transactionId, std::int64_t limit,
                                                                             std::int64_t offset) const {
    return database_->read([&](Database& db) { return webSocketMessageRows(transactionId, limit, offset, db); });
}

std::optional<PersistedPayload> CaptureStore::webSocketPayload(const UUID& messageId, Database& db) {
    auto payload = WebSocketPayloadRecord::payload(db, messageId);
    if (!payload) return std::nullopt;
    const auto message = findRecord<WebSocketMessageRecord>(db, messageId);
    if (!message) return std::nullopt;
    return PersistedPayload{message->originalByteCount, message->storedByteCount, message->isTruncated,
                            payload->compressionRawValue, payload->sha256Hex, SharedBytes(std::move(payload->payloadData.bytes))};
}

std::optional<PersistedPayload> CaptureStore::webSocketPayload(const UUID& messageId) const {
    return database_->read([&](Database& db) { return webSocketPayload(messageId, db); });
}

}  // namespace vyre
