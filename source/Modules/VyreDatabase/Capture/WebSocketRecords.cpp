#include "VyreDatabase/Capture/WebSocketRecords.hpp"

#include "VyreDatabase/Capture/HttpBodyRecord.hpp"

namespace vyre {

WebSocketMessageRecord WebSocketMessageRecord::make(const UUID& id, const UUID& captureRunID, const UUID& transactionID,
                                                    std::int64_t sortOrder, Date timestamp,
                                                    std::string directionRawValue, std::string opcodeRawValue,
                                                    std::int64_t originalByteCount, std::int64_t storedByteCount,
                                                    bool isTruncated) {
    return {id,
            captureRunID,
            transactionID,
            sortOrder,
            timestamp.timeIntervalSinceReferenceDate,
            std::move(directionRawValue),
            std::move(opcodeRawValue),
            originalByteCount,
            storedByteCount,
            isTruncated};
}

std::vector<WebSocketMessageRecord> WebSocketMessageRecord::messages(Database& db, const UUID& transactionID) {
    return Query<WebSocketMessageRecord>()
        .filter(TableColumns::transactionId.equals(transactionID))
        .order({TableColumns::sortOrder.quoted()})
        .fetchAll(db);
}

std::optional<WebSocketPayloadRecord> WebSocketPayloadRecord::payload(Database& db, const UUID& messageID) {
    return Query<WebSocketPayloadRecord>().filter(TableColumns::messageId.equals(messageID)).fetchOne(db);
}

StoredWebSocketMessage StoredWebSocketMessage::make(const UUID& id, const UUID& captureRunID, const UUID& transactionID,
                                                    const WebSocketMessage& message, std::int64_t sortOrder,
                                                    std::optional<std::int64_t> payloadLimit,
                                                    const std::optional<std::string>& compressionRawValue,
                                                    const std::optional<std::string>& sha256Hex) {
    const std::string_view bytes = message.payload.view();
    const StoredLength length = StoredLength::of(bytes.size(), payloadLimit);
    return {WebSocketMessageRecord::make(id, captureRunID, transactionID, sortOrder, message.timestamp,
                                         std::string(rawValue(message.direction)), std::string(rawValue(message.opcode)),
                                         length.original, length.stored, length.isTruncated()),
            WebSocketPayloadRecord{id, captureRunID, id, compressionRawValue, sha256Hex,
                                   Blob(bytes.substr(0, static_cast<std::size_t>(length.stored)))}};
}

std::optional<ReplacedPayload> StoredWebSocketMessage::save(Database& db) const {
    using Columns = WebSocketMessageRecord::TableColumns;
    static const std::string stored = "SELECT " + Columns::captureRunId.quoted() + ", " + Columns::storedByteCount.quoted() +
                                      " FROM " + quotedIdentifier(WebSocketMessageRecord::tableName) + " WHERE " +
                                      Columns::id.quoted() + " = ?";
    std::optional<ReplacedPayload> replaced;
    {
        auto statement = db.cachedStatement(stored);
        statement->bindAll(message.id);
        if (statement->step()) replaced = ReplacedPayload{statement->row().read<UUID>(0), statement->row().read<std::int64_t>(1)};
    }
    upsertRecord(db, message);
    Query<WebSocketPayloadRecord>().filter(WebSocketPayloadRecord::TableColumns::messageId.equals(message.id)).deleteAll(db);
    upsertRecord(db, payload);
    return replaced;
}

}  // namespace vyre
