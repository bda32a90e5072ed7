#include "VyreDatabase/Capture/HttpTransactionRecord.hpp"

#include "ProxyEngine/Traffic/HttpTransaction.hpp"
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
    HttpTransactionRecord record;
    record.id = id.value_or(transaction.id());
    record.captureRunId = captureRunID;
    record.sequenceNumber = transaction.sequenceNumber();
    record.method = transaction.method();
    record.urlString = transaction.url().absoluteString();
    record.host = transaction.host();
    record.requestHeadersData = encodeHeaders(transaction.requestHeaders());
    if (const auto& headers = transaction.responseHeaders()) record.responseHeadersData = encodeHeaders(*headers);
    record.statusCode = transaction.statusCode();
    record.statusMessage = transaction.statusMessage();
    record.requestSize = transaction.requestSize();
    record.responseSize = transaction.responseSize();
    record.contentTypeRawValue = contentTypeRawValueFor(transaction.contentType());
    record.connectionStateRawValue = std::string(rawValue(transaction.connectionState()));
    record.isHTTPS = transaction.isHTTPS();
    record.clientAddress = transaction.clientAddress();
    record.isSentByVyre = transaction.isSentByVyre();
    record.duplicateOf = transaction.duplicateOf();
    record.nPlusOneGroup = transaction.nPlusOneGroup();
    if (const auto& app = transaction.clientApp()) {
        record.clientAppName = app->name;
        record.clientAppBundleId = app->bundleIdentifier;
        record.clientAppPath = app->path;
    }
    record.startTimeInterval = transaction.startTime().timeIntervalSinceReferenceDate;
    record.requestSentTimeInterval = secondsOf(transaction.requestSentTime());
    record.firstByteTimeInterval = secondsOf(transaction.firstByteTime());
    record.completionTimeInterval = secondsOf(transaction.completionTime());
    record.isWebSocket = transaction.isWebSocket();
    record.webSocketMessageCount = transaction.webSocketMessageCount();
    if (const auto color = transaction.highlightColor()) record.highlightColorRawValue = std::string(rawValue(*color));
    record.appliedRulesData = encodeAppliedRules(transaction.appliedRules());
    if (const auto& modified = transaction.modifiedResponse()) {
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
