#pragma once

// The WebSocket messages of recorded transactions: the facts of each message
// in "webSocketMessageRecords" and its payload bytes in
// "webSocketPayloadRecords", one to one: the payload row's `id` and
// `messageId` are the message row's `id`. The message row holds the sizes
// and the truncation flag (the byte-limit rule of HttpBodyRecord.hpp), the
// payload row the bytes. A message whose payload row is missing has no
// stored payload. Direction and opcode are kept as the texts stored; turning
// them back into values is the reader's concern.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Database/TableRecord.hpp"
#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "ProxyEngine/Traffic/TrafficValueTypes.hpp"
#include "VyreDatabase/Capture/HttpBodyRecord.hpp"

namespace vyre {

struct WebSocketMessageRecord {
    UUID id;
    UUID captureRunId;
    UUID transactionId;
    std::int64_t sortOrder = 0;  // place among the transaction's messages
    double timestampTimeInterval = 0;
    std::string directionRawValue;  // "sent" or "received"
    std::string opcodeRawValue;     // "text", "binary", "ping", "pong", "close", "continuation"
    std::int64_t originalByteCount = 0;
    std::int64_t storedByteCount = 0;
    bool isTruncated = false;

    static WebSocketMessageRecord make(const UUID& id, const UUID& captureRunID, const UUID& transactionID,
                                       std::int64_t sortOrder, Date timestamp, std::string directionRawValue,
                                       std::string opcodeRawValue, std::int64_t originalByteCount,
                                       std::int64_t storedByteCount, bool isTruncated);
    Date timestamp() const { return Date{timestampTimeInterval}; }

    // A transaction's messages in ascending place.
    static std::vector<WebSocketMessageRecord> messages(Database& db, const UUID& transactionID);

    static constexpr std::string_view tableName = "webSocketMessageRecords";
    struct TableColumns {
        VYRE_KEY_COLUMN(WebSocketMessageRecord, id);
        VYRE_COLUMN(WebSocketMessageRecord, captureRunId);
        VYRE_COLUMN(WebSocketMessageRecord, transactionId);
        VYRE_COLUMN(WebSocketMessageRecord, sortOrder);
        VYRE_COLUMN(WebSocketMessageRecord, timestampTimeInterval);
        VYRE_COLUMN(WebSocketMessageRecord, directionRawValue);
        VYRE_COLUMN(WebSocketMessageRecord, opcodeRawValue);
        VYRE_COLUMN(WebSocketMessageRecord, originalByteCount);
        VYRE_COLUMN(WebSocketMessageRecord, storedByteCount);
        VYRE_COLUMN(WebSocketMessageRecord, isTruncated);
        static constexpr auto all =
            std::tuple{id,          captureRunId,      transactionId,     sortOrder,       timestampTimeInterval,
                       directionRawValue, opcodeRawValue, originalByteCount, storedByteCount, isTruncated};
    };
    friend bool operator==(const WebSocketMessageRecord& a, const WebSocketMessageRecord& b) {
        return recordsEqual(a, b);
    }
};

struct WebSocketPayloadRecord {
    UUID id;  // the message's
    UUID captureRunId;
    UUID messageId;
    std::optional<std::string> compressionRawValue;
    std::optional<std::string> sha256Hex;
    Blob payloadData;

    // The payload row of a message, if stored.
    static std::optional<WebSocketPayloadRecord> payload(Database& db, const UUID& messageID);

    static constexpr std::string_view tableName = "webSocketPayloadRecords";
    struct TableColumns {
        VYRE_KEY_COLUMN(WebSocketPayloadRecord, id);
        VYRE_COLUMN(WebSocketPayloadRecord, captureRunId);
        VYRE_COLUMN(WebSocketPayloadRecord, messageId);
        VYRE_COLUMN(WebSocketPayloadRecord, compressionRawValue);
        VYRE_COLUMN(WebSocketPayloadRecord, sha256Hex);
        VYRE_COLUMN(WebSocketPayloadRecord, payloadData);
        static constexpr auto all = std::tuple{id, captureRunId, messageId, compressionRawValue, sha256Hex, payloadData};
    };
    friend bool operator==(const WebSocketPayloadRecord& a, const WebSocketPayloadRecord& b) {
        return recordsEqual(a, b);
    }
};

// The two rows of one message.
struct StoredWebSocketMessage {
    WebSocketMessageRecord message;
    WebSocketPayloadRecord payload;

    // The rows of `message` at `sortOrder` under `payloadLimit`, keyed by `id`
    // (the message's own id while recording, a fresh one in a snapshot).
    static StoredWebSocketMessage make(const UUID& id, const UUID& captureRunID, const UUID& transactionID,
                                       const WebSocketMessage& message, std::int64_t sortOrder,
                                       std::optional<std::int64_t> payloadLimit = std::nullopt,
                                       const std::optional<std::string>& compressionRawValue = std::nullopt,
                                       const std::optional<std::string>& sha256Hex = std::nullopt);

    // Writes the message row over any row of its id, then replaces the
    // message's payload row. Run it inside the caller's write. Answers the
    // message row it replaced, if any.
    std::optional<ReplacedPayload> save(Database& db) const;
};

}  // namespace vyre
