#pragma once

// The values through which another copy of the traffic store follows the
// live one without sharing memory: body-less rows, the bodies of one
// transaction on demand, and batches of changed rows since a version.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/URL.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "Platform/JSON/JSONReader.hpp"
#include "Platform/JSON/JSONWriter.hpp"
#include "ProxyEngine/Filter/TrafficClientIdentification.hpp"
#include "ProxyEngine/Rules/AppliedRule.hpp"
#include "ProxyEngine/Traffic/SharedValue.hpp"
#include "ProxyEngine/Traffic/TrafficValueTypes.hpp"

namespace vyre {

class HttpTransaction;

// A body-less snapshot of one transaction (the modified response without its body).
// Its URL, host, header lists and client application share the transaction's
// storage.
struct TrafficRow {
    UUID id;
    std::int64_t sequenceNumber = 0;
    Date startTime;
    std::string method;
    Shared<URL> url = placeholderURL();  // until a real URL is set
    Shared<std::string> host;
    Shared<HeaderPairs> requestHeaders;
    std::int64_t requestSize = 0;
    bool hasRequestBody = false;
    std::optional<std::int64_t> statusCode;
    std::optional<std::string> statusMessage;
    Shared<std::optional<HeaderPairs>> responseHeaders;
    std::optional<std::int64_t> responseSize;
    bool hasResponseBody = false;
    std::optional<Date> requestSentTime;
    std::optional<Date> firstByteTime;
    std::optional<Date> completionTime;
    bool isHTTPS = false;
    ConnectionState connectionState = ConnectionState::connecting;
    ContentType contentType;
    std::optional<std::string> clientAddress;
    Shared<std::optional<TrafficClientApp>> clientApp;
    bool isSentByVyre = false;
    std::optional<UUID> duplicateOf;
    std::optional<UUID> nPlusOneGroup;
    bool isWebSocket = false;
    std::int64_t webSocketMessageCount = 0;
    bool isBreakpointed = false;
    std::optional<BreakpointPhase> breakpointPhase;
    std::optional<HighlightColor> highlightColor;
    std::vector<AppliedRule> appliedRules;
    std::optional<ModifiedResponse> modifiedResponse;

    // Made in one place: a row is copied and dropped in many.
    TrafficRow();
    TrafficRow(const TrafficRow&);
    TrafficRow(TrafficRow&&) noexcept;
    TrafficRow& operator=(const TrafficRow&);
    TrafficRow& operator=(TrafficRow&&) noexcept;
    ~TrafficRow();

    // The row of a transaction as it is now (main thread).
    static TrafficRow of(const HttpTransaction& transaction);
    // "about:blank", parsed once and shared.
    static const Shared<URL>& placeholderURL();
};

// The bodies of one transaction, with its row at the same moment.
struct TrafficBodies {
    std::int64_t version = 0;  // the serving store's update version
    TrafficRow row;
    std::optional<SharedBytes> requestBody;
    std::optional<SharedBytes> responseBody;
    std::optional<SharedBytes> modifiedResponseBody;
    std::vector<WebSocketMessage> webSocketMessages;

    // Payload bytes carried: the three bodies and every message payload.
    std::int64_t byteCount() const;
};

// The rows changed and the ids removed since a version, or everything.
struct TrafficMirrorBatch {
    std::int64_t version = 0;  // passed back as `since` next time
    bool isFullSnapshot = false;
    std::vector<TrafficRow> rows;  // full: store order; incremental: ascending sequence number
    std::unordered_set<UUID> removedIDs;  // incremental only
    bool isPaused = false;
};

template <>
struct JSONCoding<TrafficRow> {
    static void write(JSONWriter& writer, const TrafficRow& row);
    static TrafficRow read(const JSONReader& reader);
};
template <>
struct JSONCoding<TrafficBodies> {
    static void write(JSONWriter& writer, const TrafficBodies& bodies);
    static TrafficBodies read(const JSONReader& reader);
};
template <>
struct JSONCoding<TrafficMirrorBatch> {
    static void write(JSONWriter& writer, const TrafficMirrorBatch& batch);
    static TrafficMirrorBatch read(const JSONReader& reader);
};

}  // namespace vyre
