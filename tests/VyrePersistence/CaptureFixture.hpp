#pragma once

// Runs, transaction rows and live transactions for the capture store's tests.

#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Platform/Database/TableRecord.hpp"
#include "Platform/Foundation/URL.hpp"
#include "ProxyEngine/Traffic/HttpTransaction.hpp"
#include "VyreDatabase/Capture/CaptureRunRecord.hpp"
#include "VyreDatabase/Capture/HttpBodyRecord.hpp"
#include "VyreDatabase/Capture/HttpTransactionRecord.hpp"
#include "VyreDatabase/Capture/WebSocketRecords.hpp"
#include "VyrePersistence/Capture/CaptureStore.hpp"
#include "WorkspaceDatabase.hpp"

namespace vyre::test {

inline SharedBytes bytesOf(std::string_view text) { return SharedBytes::copying(text); }

// A recorded run started at `startedAt` seconds, still open.
inline CaptureRunRecord recordedRun(const UUID& space, double startedAt = 1000, const UUID& id = UUID::random()) {
    CaptureRunRecord::Inputs inputs;
    inputs.id = id;
    inputs.spaceID = space;
    inputs.name = "Run";
    inputs.startedAt = Date{startedAt};
    inputs.sessionType = SessionType::recorded;
    return CaptureRunRecord::make(inputs);
}

// The row the recorder writes when a request goes out.
inline HttpTransactionRecord requestRow(const UUID& run, std::int64_t sequenceNumber, const UUID& id = UUID::random()) {
    HttpTransactionRecord record;
    record.id = id;
    record.captureRunId = run;
    record.sequenceNumber = sequenceNumber;
    record.method = "GET";
    record.urlString = "https://api.example.com/items/" + std::to_string(sequenceNumber);
    record.host = "api.example.com";
    record.requestHeadersData = HttpTransactionRecord::encodeHeaders({{"Accept", "*/*"}});
    record.contentTypeRawValue = "unknown";
    record.connectionStateRawValue = "requestSent";
    record.isHTTPS = true;
    record.startTimeInterval = 1000 + static_cast<double>(sequenceNumber);
    return record;
}

inline std::shared_ptr<HttpTransaction> liveTransaction(std::int64_t sequenceNumber, double startTime,
                                                        std::optional<SharedBytes> requestBody = std::nullopt) {
    return std::make_shared<HttpTransaction>(UUID::random(), sequenceNumber, Date{startTime}, "POST",
                                             *URL::parse("https://shop.test/cart/" + std::to_string(sequenceNumber)),
                                             "shop.test", HeaderPairs{{"Content-Type", "application/json"}},
                                             std::move(requestBody), 0, true, ConnectionState::completed, "127.0.0.1",
                                             TrafficClientApp{"curl", std::nullopt, "/usr/bin/curl"});
}

inline WebSocketMessage message(std::string_view payload, WebSocketMessage::Direction direction =
                                                              WebSocketMessage::Direction::sent) {
    return {UUID::random(), Date{2000}, direction, WebSocketMessage::Opcode::text, bytesOf(payload)};
}

// Journaled writes, as the recorder's ingest reads them back: each added
// write is encoded in a segment of its run and read again.
class JournalTurn {
public:
    using Encode = std::function<void(RecordingJournal::Encoder&)>;

    JournalTurn& add(const UUID& run, const Encode& encode) {
        std::string& bytes = bytes_.emplace_back();
        RecordingJournal::Encoder encoder(bytes);
        encode(encoder);
        const auto end = RecordingJournal::read(bytes, run, reading_);
        if (!end.whole) throw std::logic_error("a journaled write didn't read back");
        return *this;
    }
    JournalTurn& run(const CaptureRunRecord& record) {
        return add(record.id, [&](auto& encoder) { encoder.run(record); });
    }
    JournalTurn& transaction(const HttpTransactionRecord& record, std::optional<std::string_view> requestBody = std::nullopt,
                             bool first = false) {
        return add(record.captureRunId, [&](auto& encoder) { encoder.transaction(record, first, requestBody); });
    }
    JournalTurn& body(const UUID& run, const UUID& transaction, HTTPBodyPhase phase, std::string_view bytes) {
        return add(run, [&](auto& encoder) { encoder.body(transaction, phase, bytes); });
    }
    JournalTurn& message(const UUID& run, const UUID& transaction, const WebSocketMessage& message, std::int64_t sortOrder) {
        const auto rows = StoredWebSocketMessage::make(message.id, run, transaction, message, sortOrder);
        return add(run, [&](auto& encoder) { encoder.webSocketMessage(rows.message, message.payload.view()); });
    }
    JournalTurn& completed(const UUID& run, std::optional<std::string> clientSummary, std::int64_t lost = 0) {
        return add(run, [&](auto& encoder) { encoder.completed(clientSummary, lost); });
    }
    const std::vector<JournalRecord>& records() const { return reading_.records; }

private:
    std::deque<std::string> bytes_;  // the records view them
    RecordingJournal::Reading reading_;
};

class CaptureDatabase : public WorkspaceDatabase {
public:
    UUID space = addSpace(UUID::random());
    CaptureStore store{pool};

    std::optional<CaptureRunRecord> run(const UUID& id) {
        return pool->read([&](Database& db) { return findRecord<CaptureRunRecord>(db, id); });
    }
    std::optional<HttpTransactionRecord> transaction(const UUID& id) {
        return pool->read([&](Database& db) { return findRecord<HttpTransactionRecord>(db, id); });
    }
    // Rows of a capture table that belong to `run`.
    template <TableRecord R>
    std::vector<R> rowsOf(const UUID& run) {
        return pool->read([&](Database& db) {
            return Query<R>().filter(R::TableColumns::captureRunId.equals(run)).fetchAll(db);
        });
    }
};

}  // namespace vyre::test
