#include "ProxyEngine/Traffic/TrafficMirror.hpp"

#include "ProxyEngine/Traffic/HttpTransaction.hpp"

namespace vyre {

const Shared<URL>& TrafficRow::placeholderURL() {
    static const Shared<URL> blank = *URL::parse("about:blank");
    return blank;
}

TrafficRow::TrafficRow() = default;
TrafficRow::TrafficRow(const TrafficRow&) = default;
TrafficRow::TrafficRow(TrafficRow&&) noexcept = default;
TrafficRow& TrafficRow::operator=(const TrafficRow&) = default;
TrafficRow& TrafficRow::operator=(TrafficRow&&) noexcept = default;
TrafficRow::~TrafficRow() = default;

TrafficRow TrafficRow::of(const HttpTransaction& t) {
    TrafficRow row;
    row.id = t.id();
    row.sequenceNumber = t.sequenceNumber();
    row.startTime = t.startTime();
    row.method = t.method();
    row.url = t.sharedURL();
    row.host = t.sharedHost();
    row.requestHeaders = t.sharedRequestHeaders();
    row.requestSize = t.requestSize();
    row.hasRequestBody = t.hasRequestBody();
    row.statusCode = t.statusCode();
    row.statusMessage = t.statusMessage();
    row.responseHeaders = t.sharedResponseHeaders();
    row.responseSize = t.responseSize();
    row.hasResponseBody = t.hasResponseBody();
    row.requestSentTime = t.requestSentTime();
    row.firstByteTime = t.firstByteTime();
    row.completionTime = t.completionTime();
    row.isHTTPS = t.isHTTPS();
    row.connectionState = t.connectionState();
    row.contentType = t.contentType();
    row.clientAddress = t.clientAddress();
    row.clientApp = t.sharedClientApp();
    row.isSentByVyre = t.isSentByVyre();
    row.duplicateOf = t.duplicateOf();
    row.nPlusOneGroup = t.nPlusOneGroup();
    row.isWebSocket = t.isWebSocket();
    row.webSocketMessageCount = t.webSocketMessageCount();
    row.isBreakpointed = t.isBreakpointed();
    row.breakpointPhase = t.breakpointPhase();
    row.highlightColor = t.highlightColor();
    row.appliedRules = t.appliedRules();
    if (const auto& modified = t.modifiedResponse()) {
        row.modifiedResponse = ModifiedResponse{modified->statusCode, modified->statusMessage, modified->headers, std::nullopt};
    }
    return row;
}

std::int64_t TrafficBodies::byteCount() const {
    std::size_t count = 0;
    for (const auto* body : {&requestBody, &responseBody, &modifiedResponseBody}) {
        if (*body) count += (*body)->size();
    }
    for (const auto& message : webSocketMessages) count += message.payload.size();
    return static_cast<std::int64_t>(count);
}

void JSONCoding<TrafficRow>::write(JSONWriter& w, const TrafficRow& row) {
    w.beginObject()
        .member("id", row.id)
        .member("sequenceNumber", row.sequenceNumber)
        .member("startTime", row.startTime)
        .member("method", row.method)
        .member("url", row.url->absoluteString())
        .member("host", *row.host);
    encodeHeaderPairs(w, "requestHeaders", *row.requestHeaders);
    w.member("requestSize", row.requestSize)
        .member("hasRequestBody", row.hasRequestBody)
        .memberIfPresent("statusCode", row.statusCode)
        .memberIfPresent("statusMessage", row.statusMessage);
    encodeHeaderPairsIfPresent(w, "responseHeaders", *row.responseHeaders);
    w.memberIfPresent("responseSize", row.responseSize)
        .member("hasResponseBody", row.hasResponseBody)
        .memberIfPresent("requestSentTime", row.requestSentTime)
        .memberIfPresent("firstByteTime", row.firstByteTime)
        .memberIfPresent("completionTime", row.completionTime)
        .member("isHTTPS", row.isHTTPS)
        .member("connectionState", row.connectionState)
        .member("contentType", row.contentType)
        .memberIfPresent("clientAddress", row.clientAddress)
        .memberIfPresent("clientApp", *row.clientApp)
        .member("isSentByVyre", row.isSentByVyre)
        .memberIfPresent("duplicateOf", row.duplicateOf)
        .memberIfPresent("nPlusOneGroup", row.nPlusOneGroup)
        .member("isWebSocket", row.isWebSocket)
        .member("webSocketMessageCount", row.webSocketMessageCount)
        .member("isBreakpointed", row.isBreakpointed)
        .memberIfPresent("breakpointPhase", row.breakpointPhase)
        .memberIfPresent("highlightColor", row.highlightColor)
        .member("appliedRules", row.appliedRules)
        .memberIfPresent("modifiedResponse", row.modifiedResponse)
        .endObject();
}

TrafficRow JSONCoding<TrafficRow>::read(const JSONReader& r) {
    TrafficRow row;
    row.id = r.read<UUID>("id");
    row.sequenceNumber = r.read<std::int64_t>("sequenceNumber");
    row.startTime = r.read<Date>("startTime");
    row.method = r.read<std::string>("method");
    {
        const JSONReader urlReader = r.member("url");
        auto url = URL::parse(urlReader.readString());
        if (!url) urlReader.fail("Invalid URL string.");
        row.url = std::move(*url);
    }
    row.host = r.read<std::string>("host");
    row.requestHeaders = decodeHeaderPairs(r, "requestHeaders");
    row.requestSize = r.read<std::int64_t>("requestSize");
    row.hasRequestBody = r.read<bool>("hasRequestBody");
    row.statusCode = r.readIfPresent<std::int64_t>("statusCode");
    row.statusMessage = r.readIfPresent<std::string>("statusMessage");
    row.responseHeaders = decodeHeaderPairsIfPresent(r, "responseHeaders");
    row.responseSize = r.readIfPresent<std::int64_t>("responseSize");
    row.hasResponseBody = r.read<bool>("hasResponseBody");
    row.requestSentTime = r.readIfPresent<Date>("requestSentTime");
    row.firstByteTime = r.readIfPresent<Date>("firstByteTime");
    row.completionTime = r.readIfPresent<Date>("completionTime");
    row.isHTTPS = r.read<bool>("isHTTPS");
    row.connectionState = r.read<ConnectionState>("connectionState");
    row.contentType = r.read<ContentType>("contentType");
    row.clientAddress = r.readIfPresent<std::string>("clientAddress");
    row.clientApp = r.readIfPresent<TrafficClientApp>("clientApp");
    row.isSentByVyre = r.read<bool>("isSentByVyre");
    row.duplicateOf = r.readIfPresent<UUID>("duplicateOf");
    row.nPlusOneGroup = r.readIfPresent<UUID>("nPlusOneGroup");
    row.isWebSocket = r.read<bool>("isWebSocket");
    row.webSocketMessageCount = r.read<std::int64_t>("webSocketMessageCount");
    row.isBreakpointed = r.read<bool>("isBreakpointed");
    row.breakpointPhase = r.readIfPresent<BreakpointPhase>("breakpointPhase");
    row.highlightColor = r.readIfPresent<HighlightColor>("highlightColor");
    row.appliedRules = r.read<std::vector<AppliedRule>>("appliedRules");
    row.modifiedResponse = r.readIfPresent<ModifiedResponse>("modifiedResponse");
    return row;
}

void JSONCoding<TrafficBodies>::write(JSONWriter& w, const TrafficBodies& bodies) {
    w.beginObject()
        .member("version", bodies.version)
        .member("row", bodies.row)
        .memberIfPresent("requestBody", bodies.requestBody)
        .memberIfPresent("responseBody", bodies.responseBody)
        .memberIfPresent("modifiedResponseBody", bodies.modifiedResponseBody)
        .member("webSocketMessages", bodies.webSocketMessages)
        .endObject();
}

TrafficBodies JSONCoding<TrafficBodies>::read(const JSONReader& r) {
    TrafficBodies bodies;
    bodies.version = r.read<std::int64_t>("version");
    bodies.row = r.read<TrafficRow>("row");
    bodies.requestBody = r.readIfPresent<SharedBytes>("requestBody");
    bodies.responseBody = r.readIfPresent<SharedBytes>("responseBody");
    bodies.modifiedResponseBody = r.readIfPresent<SharedBytes>("modifiedResponseBody");
    bodies.webSocketMessages = r.read<std::vector<WebSocketMessage>>("webSocketMessages");
    return bodies;
}

void JSONCoding<TrafficMirrorBatch>::write(JSONWriter& w, const TrafficMirrorBatch& batch) {
    w.beginObject()
        .member("version", batch.version)
        .member("isFullSnapshot", batch.isFullSnapshot)
        .member("rows", batch.rows)
        .key("removedIDs")
        .beginArray();
    for (const auto& id : batch.removedIDs) w.uuid(id);
    w.endArray().member("isPaused", batch.isPaused).endObject();
}

TrafficMirrorBatch JSONCoding<TrafficMirrorBatch>::read(const JSONReader& r) {
    TrafficMirrorBatch batch;
    batch.version = r.read<std::int64_t>("version");
    batch.isFullSnapshot = r.read<bool>("isFullSnapshot");
    batch.rows = r.read<std::vector<TrafficRow>>("rows");
    for (const auto& id : r.read<std::vector<UUID>>("removedIDs")) batch.removedIDs.insert(id);
    batch.isPaused = r.read<bool>("isPaused");
    return batch;
}

}  // namespace vyre
