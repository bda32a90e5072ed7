#pragma once

// The three observers the traffic store reports captures to: a recording
// observer, a first-capture verification observer and a usage counter.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/URL.hpp"
#include "ProxyEngine/Rules/AppliedRule.hpp"
#include "ProxyEngine/Traffic/TrafficValueTypes.hpp"

namespace vyre {

class HttpTransaction;
class TrafficStore;

// A request as it arrives while capture is paused.
struct TrafficVerificationRequest {
    URL url;
    bool isHTTPS = false;
    Date startTime;  // when the store received it
    std::optional<std::string> clientAddress;
};

// What the usage observer counts: a captured request, or a newly applied rule.
class TrafficUsage {
public:
    static TrafficUsage captured() { return TrafficUsage(); }
    static TrafficUsage ruleApplied(AppliedRule rule) {
        TrafficUsage usage;
        usage.rule_ = std::move(rule);
        return usage;
    }
    bool isCaptured() const { return !rule_; }
    // The rule of a ruleApplied value.
    const std::optional<AppliedRule>& appliedRule() const { return rule_; }

    friend bool operator==(const TrafficUsage&, const TrafficUsage&) = default;

private:
    TrafficUsage() = default;
    std::optional<AppliedRule> rule_;
};

using TrafficUsageObserver = std::function<void(const TrafficUsage&)>;

// Recognises the probe requests of the first-capture check. The store holds
// it weakly.
class TrafficVerificationObserver {
public:
    virtual ~TrafficVerificationObserver() = default;
    // Asked on event-loop threads while capture is paused, with the store's
    // ingress mutex held: answer from state readable on any thread and never
    // reach back into the store.
    virtual bool acceptsVerificationRequest(const TrafficVerificationRequest& request) = 0;
    // Main thread.
    virtual bool isVerificationTransaction(TrafficStore& store, const HttpTransaction& transaction) = 0;
    // Main thread, after the store changed the transaction.
    virtual void didUpdateVerificationTransaction(TrafficStore& store, const HttpTransaction& transaction) = 0;
};

// Receives every step of a capture, on the main thread, synchronously inside
// the store's operation. The store holds it weakly.
class TrafficRecordingObserver {
public:
    virtual ~TrafficRecordingObserver() = default;
    virtual void didCaptureRequest(TrafficStore& store, const HttpTransaction& transaction) = 0;
    virtual void didCaptureResponse(TrafficStore& store, const HttpTransaction& transaction) = 0;
    virtual void didRecordFailure(TrafficStore& store, const HttpTransaction& transaction) = 0;
    virtual void didUpgradeToWebSocket(TrafficStore& store, const HttpTransaction& transaction) = 0;
    // `sortOrder`: the message's index among the transaction's messages.
    virtual void didAppendWebSocketMessage(TrafficStore& store, const WebSocketMessage& message, std::int64_t sortOrder,
                                           const HttpTransaction& transaction) = 0;
    virtual void didApplyRule(TrafficStore& store, const AppliedRule& rule, const UUID& transactionID) = 0;
    virtual void didModifyResponse(TrafficStore& store, const HttpTransaction& transaction) = 0;
    // Other transactions whose N+1 marks a new request changed.
    virtual void didUpdateTransactions(TrafficStore& store, const std::vector<const HttpTransaction*>& transactions) = 0;
};

}  // namespace vyre
