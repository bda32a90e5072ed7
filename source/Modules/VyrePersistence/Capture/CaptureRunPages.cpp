// A stored run read a page at a time in capture order, keyed by where each
// row stands (its sequence number, then its rowid: the order of the index on
// the run and the sequence number), so that a page costs the same at the
// start of a run as a million rows in.

#include <string>

#include "Platform/Database/TableRecord.hpp"
#include "VyrePersistence/Capture/CaptureStore.hpp"

namespace vyre {

namespace {

using PageColumns = HttpTransactionRecord::TableColumns;

// The select list of a positioned row: its rowid, then every column.
const std::string& positionedSelect() {
    static const std::string sql = "SELECT rowid AS \"vyreRowID\", " + record::columnList<HttpTransactionRecord>() +
                                   " FROM " + quotedIdentifier(HttpTransactionRecord::tableName);
    return sql;
}

std::vector<CaptureStore::PositionedRecord> positionedRecords(Statement& statement) {
    std::vector<CaptureStore::PositionedRecord> records;
    std::optional<std::array<int, record::columnCount<HttpTransactionRecord>()>> indices;
    int rowID = 0;
    while (statement.step()) {
        const Row row = statement.row();
        if (!indices) {
            indices = record::columnIndices<HttpTransactionRecord>(row);
            rowID = row.indexOf("vyreRowID");
        }
        auto record = record::decode<HttpTransactionRecord>(row, *indices);
        const CaptureStore::RowPosition position{record.sequenceNumber, row.read<std::int64_t>(rowID)};
        records.push_back({position, std::move(record)});
    }
    return records;
}

void bindPosition(Statement& statement, int& index, const CaptureStore::RowPosition& position) {
    statement.bindInt64(index++, position.sequenceNumber);
    statement.bindInt64(index++, position.row);
}

}  // namespace

std::vector<CaptureStore::PositionedRecord> CaptureStore::transactionPage(const UUID& run,
                                                                          std::optional<RowPosition> after,
                                                                          std::optional<RowPosition> before,
                                                                          std::int64_t limit, bool newestFirst,
                                                                          Database& db) {
    const std::string sequence = PageColumns::sequenceNumber.quoted();
    std::string sql = positionedSelect() + " WHERE " + PageColumns::captureRunId.quoted() + " = ?";
    if (after) sql += " AND (" + sequence + ", rowid) > (?, ?)";
    if (before) sql += " AND (" + sequence + ", rowid) < (?, ?)";
    sql += newestFirst ? " ORDER BY " + sequence + " DESC, rowid DESC" : " ORDER BY " + sequence + ", rowid";
    sql += " LIMIT ?";
    auto statement = db.cachedStatement(sql);
    int index = 1;
    statement->bind(index++, DatabaseValue::of(run));
    if (after) bindPosition(*statement, index, *after);
    if (before) bindPosition(*statement, index, *before);
    statement->bindInt64(index, limit);
    return positionedRecords(*statement);
}

std::optional<CaptureStore::PositionedRecord> CaptureStore::storedTransaction(const UUID& run, const UUID& id,
                                                                              Database& db) {
    static const std::string sql = positionedSelect() + " WHERE " + PageColumns::id.quoted() + " = ? AND " +
                                   PageColumns::captureRunId.quoted() + " = ?";
    auto statement = db.cachedStatement(sql);
    statement->bind(1, DatabaseValue::of(id));
    statement->bind(2, DatabaseValue::of(run));
    auto records = positionedRecords(*statement);
    if (records.empty()) return std::nullopt;
    return std::move(records.front());
}

std::vector<CaptureStore::PositionedRecord> CaptureStore::nPlusOneMembers(const UUID& run, const UUID& group,
                                                                          Database& db) {
    static const std::string sql = positionedSelect() + " WHERE " + PageColumns::captureRunId.quoted() + " = ? AND " +
                                   PageColumns::nPlusOneGroup.quoted() + " = ? ORDER BY " +
                                   PageColumns::sequenceNumber.quoted() + ", rowid";
    auto statement = db.cachedStatement(sql);
    statement->bind(1, DatabaseValue::of(run));
    statement->bind(2, DatabaseValue::of(group));
    return positionedRecords(*statement);
}

std::int64_t CaptureStore::webSocketMessageRowCount(const UUID& transactionId, Database& db) {
    return Query<WebSocketMessageRecord>()
        .filter(WebSocketMessageRecord::TableColumns::transactionId.equals(transactionId))
        .fetchCount(db);
}

}  // namespace vyre
