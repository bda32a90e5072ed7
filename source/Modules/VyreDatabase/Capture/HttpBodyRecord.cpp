#include "VyreDatabase/Capture/HttpBodyRecord.hpp"

#include <algorithm>

#include <sqlite3.h>

#include "Platform/Database/DatabaseError.hpp"

namespace vyre {

namespace {

constexpr std::array<std::string_view, 3> kPhaseNames = {"request", "response", "modifiedResponse"};

HttpBodyRecord rowWithoutPayload(const UUID& transactionID, const UUID& captureRunID, HTTPBodyPhase phase,
                                 StoredLength length) {
    HttpBodyRecord record;
    // Nothing refers to a body's id: one that sorts by time keeps the
    // recording's inserts at the end of the id index instead of all over it.
    record.id = UUID::timeOrdered();
    record.captureRunId = captureRunID;
    record.transactionId = transactionID;
    record.phaseRawValue = std::string(rawValue(phase));
    record.originalByteCount = length.original;
    record.storedByteCount = length.stored;
    record.isTruncated = length.isTruncated();
    return record;
}

// Removes the transaction's stored body of that phase (at most one: the index
// on transaction and phase is unique); the row it removed, if any. Looked up
// before it is deleted: a DELETE ... RETURNING builds a temporary table for
// its answer each time.
std::optional<ReplacedPayload> removeStored(Database& db, const UUID& transactionID, HTTPBodyPhase phase) {
    using Columns = HttpBodyRecord::TableColumns;
    static const std::string find = "SELECT rowid, " + Columns::captureRunId.quoted() + ", " +
                                    Columns::storedByteCount.quoted() + " FROM " +
                                    quotedIdentifier(HttpBodyRecord::tableName) + " WHERE " +
                                    Columns::transactionId.quoted() + " = ? AND " + Columns::phaseRawValue.quoted() +
                                    " = ?";
    static const std::string remove = "DELETE FROM " + quotedIdentifier(HttpBodyRecord::tableName) + " WHERE rowid = ?";
    std::optional<ReplacedPayload> replaced;
    std::optional<std::int64_t> replacedRow;
    {
        auto statement = db.cachedStatement(find);
        statement->bind(1, transactionID);
        statement->bindText(2, rawValue(phase), false);
        if (statement->step()) {
            const Row row = statement->row();
            replacedRow = row.read<std::int64_t>(0);
            replaced = ReplacedPayload{row.read<UUID>(1), row.read<std::int64_t>(2)};
        }
    }
    if (replacedRow) db.execute(remove, *replacedRow);
    return replaced;
}

}  // namespace

std::string_view rawValue(HTTPBodyPhase phase) { return rawvalue::name(kPhaseNames, phase); }

template <>
std::optional<HTTPBodyPhase> fromRawValue<HTTPBodyPhase>(std::string_view text) {
    return rawvalue::parse<HTTPBodyPhase>(kPhaseNames, text);
}

HTTPBodyPhase JSONCoding<HTTPBodyPhase>::read(const JSONReader& reader) {
    return rawvalue::read<HTTPBodyPhase>(reader, kPhaseNames, "HTTPBodyPhase");
}

StoredLength StoredLength::of(std::size_t originalLength, std::optional<std::int64_t> limit) {
    const auto original = static_cast<std::int64_t>(originalLength);
    if (!limit) return {original, original};
    return {original, std::min(original, std::max<std::int64_t>(*limit, 0))};
}

HttpBodyRecord HttpBodyRecord::make(const UUID& transactionID, const UUID& captureRunID, HTTPBodyPhase phase,
                                    std::string_view body, std::optional<std::int64_t> limit) {
    const StoredLength length = StoredLength::of(body.size(), limit);
    HttpBodyRecord record = rowWithoutPayload(transactionID, captureRunID, phase, length);
    record.payloadData = Blob(body.substr(0, static_cast<std::size_t>(length.stored)));
    return record;
}

std::optional<ReplacedPayload> HttpBodyRecord::save(Database& db, const UUID& transactionID, const UUID& captureRunID,
                                                    HTTPBodyPhase phase, std::optional<std::string_view> body,
                                                    std::optional<std::int64_t> limit,
                                                    const std::optional<std::string>& compressionRawValue,
                                                    const std::optional<std::string>& sha256Hex) {
    if (!body) return removeStored(db, transactionID, phase);
    const StoredLength length = StoredLength::of(body->size(), limit);
    HttpBodyRecord record = rowWithoutPayload(transactionID, captureRunID, phase, length);
    record.compressionRawValue = compressionRawValue;
    record.sha256Hex = sha256Hex;
    const auto insert = [&] {
        auto statement = db.cachedStatement(record::insertSQL<HttpBodyRecord>(record::Conflict::fail));
        record::bindColumns(*statement, record);
        // The payload is the last column: bound straight from the caller's bytes.
        static_assert(record::columnCount<HttpBodyRecord>() == 10);
        statement->bindBlob(10, body->substr(0, static_cast<std::size_t>(length.stored)), false);
        statement->run();
    };
    // Almost every body is new: the insert alone checks that, and one the
    // unique index refuses changed nothing (the insert checks every index
    // before it writes), so the stored row is replaced then.
    try {
        insert();
        return std::nullopt;
    } catch (const DatabaseError& error) {
        if (error.extendedResultCode() != SQLITE_CONSTRAINT_UNIQUE) throw;
    }
    auto replaced = removeStored(db, transactionID, phase);
    insert();
    return replaced;
}

std::optional<HttpBodyRecord> HttpBodyRecord::find(Database& db, const UUID& transactionID, HTTPBodyPhase phase) {
    return Query<HttpBodyRecord>()
        .filter(TableColumns::transactionId.equals(transactionID) &&
                TableColumns::phaseRawValue.equals(std::string(rawValue(phase))))
        .fetchOne(db);
}

}  // namespace vyre
