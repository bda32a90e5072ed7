// Rebuilding a stored run into HttpTransaction objects. Stored values never
// fail the rebuild: an unparsable URL drops that transaction, unknown raw
// texts fall back (state completed, no highlight, direction received, opcode
// text), undecodable headers or rules are none. Only the database's errors end it.

#include <algorithm>

#include "Platform/Foundation/Text.hpp"
#include "Platform/Foundation/URL.hpp"
#include "VyrePersistence/Capture/CaptureStore.hpp"

namespace vyre {

namespace {

std::optional<Date> dateOf(std::optional<double> seconds) {
    return seconds ? std::optional(Date{*seconds}) : std::nullopt;
}

// The first header named Content-Type, in any letter case.
std::optional<std::string_view> contentTypeHeader(const std::optional<HeaderPairs>& headers) {
    if (!headers) return std::nullopt;
    for (const auto& header : *headers) {
        if (lowercased(header.name) == "content-type") return header.value;
    }
    return std::nullopt;
}

// The larger of the stored count and 200 messages.
constexpr std::int64_t kMinimumMessageRows = 200;

}  // namespace

std::shared_ptr<HttpTransaction> CaptureStore::reconstructTransaction(const HttpTransactionRecord& record,
                                                                     Headers headers) {
    auto url = URL::parse(record.urlString);
    if (!url) return nullptr;
    const bool decoded = headers == Headers::decoded;
    auto transaction = std::make_shared<HttpTransaction>(
        record.id, record.sequenceNumber, Date{record.startTimeInterval}, record.method, std::move(*url), record.host,
        decoded ? record.requestHeaders() : HeaderPairs{}, std::nullopt, record.requestSize, record.isHTTPS,
        fromRawValue<ConnectionState>(record.connectionStateRawValue).value_or(ConnectionState::completed),
        record.clientAddress, record.clientApp());
    HttpTransaction& t = *transaction;
    t.setStatusCode(record.statusCode);
    t.setStatusMessage(record.statusMessage);
    std::optional<HeaderPairs> responseHeaders;
    if (decoded) responseHeaders = record.responseHeaders();
    t.setResponseHeaders(responseHeaders);
    t.setResponseSize(record.responseSize);
    t.setRequestSentTime(dateOf(record.requestSentTimeInterval));
    t.setFirstByteTime(dateOf(record.firstByteTimeInterval));
    t.setCompletionTime(dateOf(record.completionTimeInterval));
    t.setIsWebSocket(record.isWebSocket);
    t.setWebSocketMessageCount(record.webSocketMessageCount);
    t.setHighlightColor(record.highlightColorRawValue ? fromRawValue<HighlightColor>(*record.highlightColorRawValue)
                                                      : std::nullopt);
    t.setIsSentByVyre(record.isSentByVyre);
    t.setDuplicateOf(record.duplicateOf);
    t.setNPlusOneGroup(record.nPlusOneGroup);
    t.setAppliedRules(record.appliedRules());
    if (!decoded) return transaction;
    if (auto modifiedHeaders = record.modifiedResponseHeaders()) {
        ModifiedResponse modified;
        modified.statusCode = record.modifiedStatusCode.value_or(record.statusCode.value_or(0));
        modified.statusMessage = record.modifiedStatusMessage;
        modified.headers = std::move(*modifiedHeaders);
        t.setModifiedResponse(std::move(modified));
    }
    t.setContentType(ContentType::fromContentTypeHeader(contentTypeHeader(responseHeaders)));
    return transaction;
}

void CaptureStore::loadStoredBodies(HttpTransaction& transaction, Database& db) {
    if (auto request = payload(transaction.id(), HTTPBodyPhase::request, db)) {
        transaction.setRequestBody(std::move(request->payloadData));
        // The flag follows the stored body, as the response's does.
        transaction.setHasRequestBody(true);
    }
    if (auto response = payload(transaction.id(), HTTPBodyPhase::response, db)) {
        transaction.setResponseBody(std::move(response->payloadData));
        transaction.setHasResponseBody(true);
    }
    if (auto modified = transaction.modifiedResponse()) {
        auto body = payload(transaction.id(), HTTPBodyPhase::modifiedResponse, db);
        modified->body = body ? std::optional(std::move(body->payloadData)) : std::nullopt;
        transaction.setModifiedResponse(std::move(modified));
    }
}

std::int64_t CaptureStore::rebuiltMessageCount(std::int64_t storedCount) {
    return std::max(storedCount, kMinimumMessageRows);
}

std::vector<WebSocketMessage> CaptureStore::storedMessages(const UUID& transactionId, std::int64_t offset,
                                                           std::int64_t limit, Database& db) {
    std::vector<WebSocketMessage> messages;
    for (const auto& row : webSocketMessageRows(transactionId, limit, offset, db)) {
        WebSocketMessage message;
        message.id = row.id;
        message.timestamp = row.timestamp;
        message.direction = row.directionRawValue == rawValue(WebSocketMessage::Direction::sent)
                                ? WebSocketMessage::Direction::sent
                                : WebSocketMessage::Direction::received;
        message.opcode = fromRawValue<WebSocketMessage::Opcode>(row.opcodeRawValue).value_or(WebSocketMessage::Opcode::text);
        if (auto stored = webSocketPayload(row.id, db)) message.payload = std::move(stored->payloadData);
        messages.push_back(std::move(message));
    }
    return messages;
}

void CaptureStore::loadStoredContent(HttpTransaction& transaction, Database& db) {
    loadStoredBodies(transaction, db);
    if (transaction.isWebSocket()) {
        transaction.setWebSocketMessages(
            storedMessages(transaction.id(), 0, rebuiltMessageCount(transaction.webSocketMessageCount()), db));
    }
}

std::vector<std::shared_ptr<HttpTransaction>> CaptureStore::reconstructTransactions(const UUID& run, Database& db) {
    std::vector<std::shared_ptr<HttpTransaction>> transactions;
    for (const auto& record : transactionRecords(run, db)) {
        if (auto transaction = reconstructTransaction(record)) transactions.push_back(std::move(transaction));
    }
    for (const auto& transaction : transactions) loadStoredContent(*transaction, db);
    return transactions;
}

std::vector<std::shared_ptr<HttpTransaction>> CaptureStore::reconstructTransactions(const UUID& run) const {
    return database_->read([&](Database& db) { return reconstructTransactions(run, db); });
}

}  // namespace vyre
