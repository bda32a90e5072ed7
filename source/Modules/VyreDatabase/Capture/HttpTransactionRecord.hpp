#pragma once

// One recorded HTTP exchange of a capture run, a row of
// "httpTransactionRecords": a flat copy of the head data of a live
// HttpTransaction (request line and headers, response status, headers and
// sizes, kinds and states as raw texts, client and its app, the four times,
// WebSocket facts, duplicate and N+1 marks, highlight, the rules that acted
// and the response as they left it). Bodies and WebSocket messages live in
// their own records (HttpBodyRecord.hpp, WebSocketRecords.hpp).
//
// Header lists are stored as a JSON array of [name, value] pairs in header
// order, repeated names kept. Reading never fails on a JSON column: headers
// or applied rules that do not read are none.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Database/RecordJSONCoding.hpp"
#include "Platform/Database/TableRecord.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "ProxyEngine/Filter/TrafficClientIdentification.hpp"
#include "ProxyEngine/Rules/AppliedRule.hpp"
#include "ProxyEngine/Traffic/ContentType.hpp"
#include "ProxyEngine/Traffic/HeaderPairs.hpp"

namespace vyre {

class HttpTransaction;
struct TrafficRow;

struct HttpTransactionRecord {
    UUID id;
    UUID captureRunId;
    std::int64_t sequenceNumber = 0;
    std::string method;
    std::string urlString;
    std::string host;
    Blob requestHeadersData;
    std::optional<Blob> responseHeadersData;  // absent while there is no response head
    std::optional<std::int64_t> statusCode;
    std::optional<std::string> statusMessage;
    std::int64_t requestSize = 0;
    std::optional<std::int64_t> responseSize;
    std::string contentTypeRawValue;      // "json", ..., "image/<subtype>"
    std::string connectionStateRawValue;  // "connecting", ..., "webSocket"
    bool isHTTPS = false;
    std::optional<std::string> clientAddress;
    bool isSentByVyre = false;
    std::optional<UUID> duplicateOf;  // the transaction this one repeats; may be gone
    std::optional<UUID> nPlusOneGroup;
    std::optional<std::string> clientAppName;
    std::optional<std::string> clientAppBundleId;
    std::optional<std::string> clientAppPath;
    double startTimeInterval = 0;  // seconds since 2001-01-01 00:00:00 UTC
    std::optional<double> requestSentTimeInterval;
    std::optional<double> firstByteTimeInterval;
    std::optional<double> completionTimeInterval;
    bool isWebSocket = false;
    std::int64_t webSocketMessageCount = 0;
    std::optional<std::string> highlightColorRawValue;
    std::optional<Blob> appliedRulesData;  // absent when no rule acted
    std::optional<std::int64_t> modifiedStatusCode;
    std::optional<std::string> modifiedStatusMessage;
    std::optional<Blob> modifiedResponseHeadersData;

    // The record of a live transaction (main thread: it reads the live
    // object), under its own id or under `id` when given (a snapshot gives
    // every transaction a fresh one).
    static HttpTransactionRecord fromTransaction(const HttpTransaction& transaction, const UUID& captureRunID,
                                                 const std::optional<UUID>& id = std::nullopt);
    // The same from a row of the transaction, which holds every field of it
    // (any thread: a row's values are immutable).
    static HttpTransactionRecord fromRow(const TrafficRow& row, const UUID& captureRunID,
                                         const std::optional<UUID>& id = std::nullopt);

    // Zero bytes when the list cannot be written (never absent).
    static Blob encodeHeaders(const HeaderPairs& headers);
    // The pairs in order; entries that are not [name, value] are skipped, and
    // bytes that are not such a list give none.
    static HeaderPairs decodeHeaders(std::string_view bytes);
    // The stored text of a content type (the field shares its name).
    static std::string contentTypeRawValueFor(const ContentType& type);
    // Nothing for no rules (or rules that cannot be written).
    static std::optional<Blob> encodeAppliedRules(const std::vector<AppliedRule>& rules);

    HeaderPairs requestHeaders() const;
    std::optional<HeaderPairs> responseHeaders() const;
    std::optional<HeaderPairs> modifiedResponseHeaders() const;
    std::vector<AppliedRule> appliedRules() const;
    // Present when both the app's name and path are.
    std::optional<TrafficClientApp> clientApp() const;

    static constexpr std::string_view tableName = "httpTransactionRecords";
    // In field order, which is not the table's (later columns were appended).
    struct TableColumns {
        VYRE_KEY_COLUMN(HttpTransactionRecord, id);
        VYRE_COLUMN(HttpTransactionRecord, captureRunId);
        VYRE_COLUMN(HttpTransactionRecord, sequenceNumber);
        VYRE_COLUMN(HttpTransactionRecord, method);
        VYRE_COLUMN(HttpTransactionRecord, urlString);
        VYRE_COLUMN(HttpTransactionRecord, host);
        VYRE_COLUMN(HttpTransactionRecord, requestHeadersData);
        VYRE_COLUMN(HttpTransactionRecord, responseHeadersData);
        VYRE_COLUMN(HttpTransactionRecord, statusCode);
        VYRE_COLUMN(HttpTransactionRecord, statusMessage);
        VYRE_COLUMN(HttpTransactionRecord, requestSize);
        VYRE_COLUMN(HttpTransactionRecord, responseSize);
        VYRE_COLUMN(HttpTransactionRecord, contentTypeRawValue);
        VYRE_COLUMN(HttpTransactionRecord, connectionStateRawValue);
        VYRE_COLUMN(HttpTransactionRecord, isHTTPS);
        VYRE_COLUMN(HttpTransactionRecord, clientAddress);
        VYRE_COLUMN(HttpTransactionRecord, isSentByVyre);
        VYRE_COLUMN(HttpTransactionRecord, duplicateOf);
        VYRE_COLUMN(HttpTransactionRecord, nPlusOneGroup);
        VYRE_COLUMN(HttpTransactionRecord, clientAppName);
        VYRE_COLUMN(HttpTransactionRecord, clientAppBundleId);
        VYRE_COLUMN(HttpTransactionRecord, clientAppPath);
        VYRE_COLUMN(HttpTransactionRecord, startTimeInterval);
        VYRE_COLUMN(HttpTransactionRecord, requestSentTimeInterval);
        VYRE_COLUMN(HttpTransactionRecord, firstByteTimeInterval);
        VYRE_COLUMN(HttpTransactionRecord, completionTimeInterval);
        VYRE_COLUMN(HttpTransactionRecord, isWebSocket);
        VYRE_COLUMN(HttpTransactionRecord, webSocketMessageCount);
        VYRE_COLUMN(HttpTransactionRecord, highlightColorRawValue);
        VYRE_COLUMN(HttpTransactionRecord, appliedRulesData);
        VYRE_COLUMN(HttpTransactionRecord, modifiedStatusCode);
        VYRE_COLUMN(HttpTransactionRecord, modifiedStatusMessage);
        VYRE_COLUMN(HttpTransactionRecord, modifiedResponseHeadersData);
        static constexpr auto all = std::tuple{
            id, captureRunId, sequenceNumber, method, urlString, host, requestHeadersData, responseHeadersData,
            statusCode, statusMessage, requestSize, responseSize, contentTypeRawValue, connectionStateRawValue,
            isHTTPS, clientAddress, isSentByVyre, duplicateOf, nPlusOneGroup, clientAppName, clientAppBundleId,
            clientAppPath, startTimeInterval, requestSentTimeInterval, firstByteTimeInterval, completionTimeInterval,
            isWebSocket, webSocketMessageCount, highlightColorRawValue, appliedRulesData, modifiedStatusCode,
            modifiedStatusMessage, modifiedResponseHeadersData};
    };
    friend bool operator==(const HttpTransactionRecord& a, const HttpTransactionRecord& b) {
        return recordsEqual(a, b);
    }
};

// The 33 field names as keys, every one required but the optionals (which
// are left out when absent); other keys are ignored.
template <>
struct JSONCoding<HttpTransactionRecord> : RecordJSONCoding<HttpTransactionRecord> {};

}  // namespace vyre
