#pragma once

// What the MCP traffic tools read instead of the live traffic model: one
// immutable TrafficSnapshot per tool call, taken on the main thread by a
// TrafficSnapshotProvider (the core host in the core), then owned by the call
// and read without locks from any thread. Bodies share their storage with the
// live model.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/Async.hpp"
#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/URL.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "ProxyEngine/Filter/FilterableTransaction.hpp"
#include "ProxyEngine/Filter/TrafficClientIdentification.hpp"
#include "ProxyEngine/Rules/AppliedRule.hpp"
#include "ProxyEngine/Traffic/ContentType.hpp"
#include "ProxyEngine/Traffic/TrafficValueTypes.hpp"

namespace vyre {

class HttpTransaction;

// "about:blank": what a snapshot holds until a URL is given.
const URL& blankURL();

// One captured exchange as the tools see it: a value copy of the live
// transaction (or an entry read from a HAR file).
struct TransactionSnapshot {
    UUID id;
    std::int64_t sequenceNumber = 0;
    Date startTime;
    std::string method;
    URL url = blankURL();
    std::string host;
    HeaderPairs requestHeaders;
    std::optional<SharedBytes> requestBody;
    std::int64_t requestSize = 0;
    std::optional<std::int64_t> statusCode;
    std::optional<std::string> statusMessage;
    std::optional<HeaderPairs> responseHeaders;
    std::optional<SharedBytes> responseBody;
    std::optional<std::int64_t> responseSize;
    std::optional<Date> requestSentTime;
    std::optional<Date> firstByteTime;
    std::optional<Date> completionTime;
    bool isHTTPS = false;
    ConnectionState connectionState = ConnectionState::connecting;
    ContentType contentType;
    std::optional<std::string> clientAddress;
    std::optional<TrafficClientApp> clientApp;
    bool isSentByVyre = false;
    std::optional<UUID> duplicateOf;
    bool isWebSocket = false;
    std::vector<WebSocketMessage> webSocketMessages;
    std::vector<AppliedRule> appliedRules;
    std::optional<ModifiedResponse> modifiedResponse;
    std::optional<UUID> nPlusOneGroup;

    // Main thread only: reads every property of the live transaction once.
    static TransactionSnapshot of(const HttpTransaction& transaction);

    // Completed, failed or upgraded to a WebSocket; everything else is in flight.
    bool isSettled() const;
    // Request headers and body, response headers and body, and the modified
    // response's, with no property values.
    TrafficSearchSubject searchSubject() const;
};

// A snapshot seen by the filter engine.
class FilterableSnapshot : public FilterableTransaction {
public:
    explicit FilterableSnapshot(const TransactionSnapshot& snapshot) : s_(snapshot) {}

    const std::string& method() const override { return s_.method; }
    std::optional<std::int64_t> statusCode() const override { return s_.statusCode; }
    const std::string& host() const override { return s_.host; }
    const URL& url() const override { return s_.url; }
    const std::optional<HeaderPairs>& responseHeaders() const override { return s_.responseHeaders; }
    std::int64_t requestSize() const override { return s_.requestSize; }
    std::optional<std::int64_t> responseSize() const override { return s_.responseSize; }
    Date startTime() const override { return s_.startTime; }
    std::optional<Date> completionTime() const override { return s_.completionTime; }
    bool isWebSocket() const override { return s_.isWebSocket; }
    bool isHTTPS() const override { return s_.isHTTPS; }
    bool isSentByVyre() const override { return s_.isSentByVyre; }
    bool isDuplicate() const override { return s_.duplicateOf.has_value(); }
    bool isNPlusOne() const override { return s_.nPlusOneGroup.has_value(); }
    TrafficSearchSubject searchSubject() const override { return s_.searchSubject(); }

protected:
    const TransactionSnapshot& s_;
};

// The core's state as the tools report it.
struct VyreStatus {
    std::string appVersion;
    bool isProxyRunning = false;
    std::optional<std::string> proxyEndpoint;  // "host:port"
    bool isCapturePaused = false;
    bool isRecording = false;
    std::int64_t captureLimitBytes = 10'485'760;
    std::int64_t pausedBreakpoints = 0;
    bool peopleBreakpointsPassThrough = false;
    std::vector<std::string> inspectedHosts;
    friend bool operator==(const VyreStatus&, const VyreStatus&) = default;
};

// Whether credentials are hidden, and the header names the user added to the
// built-in sensitive ones (used exactly as stored).
struct RedactionPolicy {
    bool isEnabled = true;
    std::vector<std::string> extraHeaderNames;
    friend bool operator==(const RedactionPolicy&, const RedactionPolicy&) = default;
};

struct TrafficSnapshot {
    VyreStatus status;
    RedactionPolicy redaction;
    std::vector<TransactionSnapshot> transactions;  // capture order, oldest first
};

// The tools' source of captured traffic. Every operation may be called from
// any task, any number of times, and never fails.
class TrafficSnapshotProvider {
public:
    virtual ~TrafficSnapshotProvider() = default;
    virtual Task<TrafficSnapshot> snapshot() = 0;
    // Changes whenever the list of transactions changes; compared for equality only.
    virtual Task<std::int64_t> trafficVersion() = 0;
    // The policy a snapshot would carry.
    virtual Task<RedactionPolicy> redactionPolicy();
};

}  // namespace vyre
