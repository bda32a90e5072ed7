#include "VyreDatabase/Capture/HttpTransactionRecord.hpp"

#include "ProxyEngine/Traffic/HttpTransaction.hpp"
#include "ProxyEngine/Traffic/TrafficMirror.hpp"
#include "VyreDatabase/Records/Internal/StoredJSON.hpp"

namespace vyre {

namespace {

std::optional<double> secondsOf(const std::optional<Date>& date) {
    if (!date) return std::nullopt;
    return date->timeIntervalSinceReferenceDate;
}

}  // namespace

HttpTransactionRecord HttpTransactionRecord::fromTransaction(const HttpTransaction& transaction,
                                                             const UUID& captureRunID, const std::optional<UUID>& id) {
    return fromRow(TrafficRow::of(transaction), captureRunID, id);
}

HttpTransactionRecord HttpTransactionRecord::fromRow(const TrafficRow& row, const UUID& captureRunID,
                                                     const std::optional<UUID>& id) {
    HttpTransactionRecord record;
    record.id = id.value_or(row.id);
    record.captureRunId = captureRunID;
    record.sequenceNumber = row.sequenceNumber;
    record.method = row.method;
    record.urlString = row.url->absoluteString();
    record.host = *row.host;
    record.requestHeadersData = encodeHeaders(*row.requestHeaders);
    if (const auto& headers = *row.responseHeaders) record.responseHeadersData = encodeHeaders(*headers);
    record.statusCode = row.statusCode;
    record.statusMessage = row.statusMessage;
    record.requestSize = row.requestSize;
    record.responseSize = row.responseSize;
    record.contentTypeRawValue = contentTypeRawValueFor(row.contentType);
    record.connectionStateRawValue = std::string(rawValue(row.connectionState));
    record.isHTTPS = row.isHTTPS;
    record.clientAddress = row.clientAddress;
    record.isSentByVyre = row.isSentByVyre;
    record.duplicateOf = row.duplicateOf;
    record.nPlusOneGroup = row.nPlusOneGroup;
    if (const auto& app = *row.clientApp) {
        record.clientAppName = app->name;
        record.clientAppBundleId = app->bundleIdentifier;
        record.clientAppPath = app->path;
    }
    record.startTimeInterval = row.startTime.timeIntervalSinceReferenceDate;
    record.requestSentTimeInterval = secondsOf(row.requestSentTime);
    record.firstByteTimeInterval = secondsOf(row.firstByteTime);
    record.completionTimeInterval = secondsOf(row.completionTime);
    record.isWebSocket = row.isWebSocket;
    record.webSocketMessageCount = row.webSocketMessageCount;
    if (row.highlightColor) record.highlightColorRawValue = std::string(rawValue(*row.highlightColor));
    record.appliedRulesData = encodeAppliedRules(row.appliedRules);
    if (const auto& modified = row.modifiedResponse) {
        record.modifiedStatusCode = modified->statusCode;
        record.modifiedStatusMessage = modified->statusMessage;
        record.modifiedResponseHeadersData = encodeHeaders(modified->headers);
    }
    return record;
}

Blob HttpTransactionRecord::encodeHeaders(const HeaderPairs& headers) { return storedjson::encodeHeaders(headers); }

HeaderPairs HttpTransactionRecord::decodeHeaders(std::string_view bytes) {
    return storedjson::decodeHeaders(bytes).value_or(HeaderPairs());
}

std::string HttpTransactionRecord::contentTypeRawValueFor(const ContentType& type) {
    switch (type.kind()) {
        case ContentType::Kind::json: return "json";
        case ContentType::Kind::xml: return "xml";
        case ContentType::Kind::html: return "html";
        case ContentType::Kind::image: return "image/" + type.imageSubtype();
        case ContentType::Kind::formUrlEncoded: return "formUrlEncoded";
        case ContentType::Kind::multipartFormData: return "multipartFormData";
        case ContentType::Kind::plainText: return "plainText";
        case ContentType::Kind::binary: return "binary";
        case ContentType::Kind::unknown: break;
    }
    return "unknown";
}

std::optional<Blob> HttpTransactionRecord::encodeAppliedRules(const std::vector<AppliedRule>& rules) {
    if (rules.empty()) return std::nullopt;
    return storedjson::encodeIfPossible(rules);
}

HeaderPairs HttpTransactionRecord::requestHeaders() const { return decodeHeaders(requestHeadersData.bytes); }

std::optional<HeaderPairs> HttpTransactionRecord::responseHeaders() const {
    if (!responseHeadersData) return std::nullopt;
    return decodeHeaders(responseHeadersData->bytes);
}

std::optional<HeaderPairs> HttpTransactionRecord::modifiedResponseHeaders() const {
    if (!modifiedResponseHeadersData) return std::nullopt;
    return decodeHeaders(modifiedResponseHeadersData->bytes);
}

std::vector<AppliedRule> HttpTransactionRecord::appliedRules() const {
    if (!appliedRulesData) return {};
    return storedjson::decode<std::vector<AppliedRule>>(appliedRulesData->bytes).value_or(std::vector<AppliedRule>());
}

std::optional<TrafficClientApp> HttpTransactionRecord::clientApp() const {
    if (!clientAppName || !clientAppPath) return std::nullopt;
    return TrafficClientApp(*clientAppName, clientAppBundleId, *clientAppPath);
}

}  // namespace vyre
