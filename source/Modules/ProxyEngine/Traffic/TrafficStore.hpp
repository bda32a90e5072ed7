#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Platform/Foundation/Observation.hpp"
#include "ProxyEngine/Filter/DuplicateCallDetector.hpp"
#include "ProxyEngine/Filter/NPlusOneDetector.hpp"
#include "ProxyEngine/Filter/TrafficClientRoster.hpp"
#include "ProxyEngine/Traffic/HttpTransaction.hpp"
#include "ProxyEngine/Traffic/TrafficMirror.hpp"
#include "ProxyEngine/Traffic/TrafficObservers.hpp"

namespace vyre {

using TransactionPtr = std::shared_ptr<HttpTransaction>;

// What a captured message's headers count in its size: for each, the
// characters of its name and of its value, and 4 (the separator and the line
// end). The body counts its bytes.
std::int64_t capturedHeadersSize(const HeaderPairs& headers);

// The calls of one N+1 group, in ascending sequence order. Main thread.
class NPlusOneRun {
public:
    const std::vector<TransactionPtr>& calls() const { return calls_; }
    // Replaces the calls; always notifies.
    void setCalls(std::vector<TransactionPtr> calls);
    // Adds a call in sequence order (after calls with the same number).
    void insert(TransactionPtr transaction);

    [[nodiscard]] ObservationToken observe(ObservationRegistrar::Callback callback) const {
        return registrar_.observe(0, std::move(callback));
    }

private:
    mutable ObservationRegistrar registrar_;
    std::vector<TransactionPtr> calls_;
};

// A captured request as the proxy hands it over, made once on the capturing
// thread; the transaction and its rows keep its shared values as they are.
struct CapturedRequest {
    UUID id;
    std::string method{};
    Shared<URL> url;
    Shared<std::string> host{};
    Shared<HeaderPairs> headers{};
    std::optional<SharedBytes> body{};
    bool isHTTPS = false;
    // When its head came in; it counts as sent when it is handed over, so its
    // sent time never precedes its start.
    Date startTime{};
    std::optional<std::string> clientAddress{};
    Shared<std::optional<TrafficClientApp>> clientApp{};
    bool isSentByVyre = false;
};

// The answer of `listChanges(since)`.
struct TrafficListChangeBatch {
    std::int64_t version = 0;
    std::unordered_set<UUID> changedTransactionIDs;  // empty when a full reload is required
    bool requiresFullReload = false;
    friend bool operator==(const TrafficListChangeBatch&, const TrafficListChangeBatch&) = default;
};

// The single owner of the live captured traffic, on the main thread. The
// proxy's handlers report each step of an exchange through the ingest
// operations from any thread; each becomes one main-thread job, run in the
// order handed over, that updates the transaction, records the change and
// tells the observers. A receiving copy (the app's) is fed by mirror batches
// instead and keeps the same state.
class TrafficStore {
public:
    enum class Property {
        transactions,
        transactionIndex,
        isEmpty,
        removalVersion,
        verificationOnlyTransactions,
        nextSequenceNumber,
        isPaused,
        updateVersion,
        listVersion,
        hostCounts,
        clientRoster,
        releaseVersion,
    };

    // The ids of one change, in order. One id, what nearly every step
    // names, is held without an allocation.
    class ChangedIDs {
    public:
        using value_type = UUID;
        using const_iterator = const UUID*;
        using iterator = const_iterator;

        ChangedIDs() = default;
        ChangedIDs(std::initializer_list<UUID> ids) {
            if (ids.size() == 1) {
                push_back(*ids.begin());
            } else {
                many_.assign(ids);
            }
        }
        ChangedIDs(std::vector<UUID> ids) {  // implicit: callers hand over their lists as they are
            if (ids.size() == 1) {
                push_back(ids.front());
            } else {
                many_ = std::move(ids);
            }
        }

        void push_back(const UUID& id) {
            if (many_.empty() && !single_) {
                one_ = id;
                single_ = true;
                return;
            }
            if (single_) {
                many_.reserve(2);
                many_.push_back(one_);
                single_ = false;
            }
            many_.push_back(id);
        }
        const UUID* begin() const { return single_ ? &one_ : many_.data(); }
        const UUID* end() const { return single_ ? &one_ + 1 : many_.data() + many_.size(); }
        std::size_t size() const { return single_ ? 1 : many_.size(); }
        bool empty() const { return size() == 0; }

        friend bool operator==(const ChangedIDs& a, const ChangedIDs& b) {
            return std::equal(a.begin(), a.end(), b.begin(), b.end());
        }
        friend bool operator==(const ChangedIDs& a, const std::vector<UUID>& b) {
            return std::equal(a.begin(), a.end(), b.begin(), b.end());
        }

    private:
        std::vector<UUID> many_;
        UUID one_;
        bool single_ = false;
    };

    // One record of the list log or the mirror log.
    struct TrafficListChangeRecord {
        std::int64_t version = 0;  // the log's version just after the change
        ChangedIDs changedTransactionIDs;
        bool requiresFullReload = false;
    };

    static constexpr std::int64_t retainedTrafficListChangeRecordCount = 1024;
    static constexpr std::int64_t loadedBodyLimit = 20;
    // What a kept WebSocket message counts against the capture's budgets
    // besides its payload: its record.
    static constexpr std::uint64_t webSocketMessageCharge = 64;

    // The store's entry for event-loop threads: a cheap handle, copyable and
    // safe to keep after the store is gone. Every call returns at once and
    // becomes one main-thread job, run in the order handed over; a job that
    // finds the store gone does nothing. A default-made handle does nothing.
    struct IngestStep;

    class Ingest {
    public:
        Ingest() = default;
        explicit operator bool() const { return ingress_ != nullptr; }
        // While paused, a request the system did not send itself is dropped
        // here, on the calling thread, unless the verification observer
        // claims it as a probe.
        void recordRequest(CapturedRequest request) const;
        // A response published again as more of it arrives can hand over
        // the headers it shared the first time.
        void recordResponse(UUID id, std::int64_t statusCode, std::string statusMessage,
                            Shared<std::optional<HeaderPairs>> headers, std::optional<SharedBytes> body,
                            std::optional<Date> firstByteTime, bool isComplete) const;
        void markFailed(UUID id) const;
        void markWebSocket(UUID id) const;
        // Its charge and payload reserved first (reserveWebSocketBytes).
        void appendWebSocketMessage(WebSocketMessage message, UUID id) const;
        void recordAppliedRule(AppliedRule rule, UUID id) const;
        void setModifiedResponse(ModifiedResponse response, UUID id) const;
        // A sentence about how the exchange was handled (HttpTransaction::notices).
        void addNotice(std::string text, UUID id) const;

        // The live capture's memory budget in bytes; none without one.
        std::optional<std::uint64_t> captureMemoryBudget() const;
        // WebSocket payloads kept by all conversations together stay within
        // the capture's memory budget: room for up to `wanted` more bytes
        // (all, some or none), counted from now until the messages holding
        // them are released or removed, or until given back.
        std::uint64_t reserveWebSocketBytes(std::uint64_t wanted) const;
        void returnWebSocketBytes(std::uint64_t bytes) const;
        // Frames of the conversation relayed past a budget without being
        // kept; the transaction's notice counts them.
        void noteWebSocketFramesNotKept(WebSocketShortfall shortfall, UUID id) const;

    private:
        friend class TrafficStore;
        struct Ingress;
        explicit Ingest(std::shared_ptr<Ingress> ingress) : ingress_(std::move(ingress)) {}
        void handOver(IngestStep step) const;
        std::shared_ptr<Ingress> ingress_;
    };

    TrafficStore();
    // On the main thread: ingest jobs still queued then find the store gone.
    ~TrafficStore();
    TrafficStore(const TrafficStore&) = delete;
    TrafficStore& operator=(const TrafficStore&) = delete;

    [[nodiscard]] ObservationToken observe(Property property, ObservationRegistrar::Callback callback) const {
        return registrar_.observe(static_cast<ObservationRegistrar::Property>(property), std::move(callback));
    }

    // --- observers (main thread; held weakly but the usage closure) ---
    void setRecordingObserver(std::weak_ptr<TrafficRecordingObserver> observer) { recordingObserver_ = std::move(observer); }
    void setUsageObserver(TrafficUsageObserver observer) { usageObserver_ = std::move(observer); }
    void setVerificationObserver(std::weak_ptr<TrafficVerificationObserver> observer);
    const std::weak_ptr<TrafficVerificationObserver>& verificationObserver() const { return verificationObserver_; }

    // --- ingest: any thread, returns at once (the same as through ingest()) ---
    Ingest ingest() const { return Ingest(ingress_); }
    void recordRequest(CapturedRequest request);
    // `isComplete`: the whole response arrived, not only its head.
    void recordResponse(UUID id, std::int64_t statusCode, std::string statusMessage,
                        Shared<std::optional<HeaderPairs>> headers, std::optional<SharedBytes> body,
                        std::optional<Date> firstByteTime, bool isComplete);
    void markFailed(UUID id);
    void markWebSocket(UUID id);
    void appendWebSocketMessage(WebSocketMessage message, UUID id);
    void recordAppliedRule(AppliedRule rule, UUID id);
    void setModifiedResponse(ModifiedResponse response, UUID id);

    // --- change tracking (main thread) ---
    void recordMirrorChange(ChangedIDs ids, bool requiresFullReload);
    void recordListChange(ChangedIDs ids, bool requiresFullReload);
    TrafficListChangeBatch listChanges(std::int64_t since) const;
    const std::vector<TrafficListChangeRecord>& trafficListChangeRecords() const { return trafficListChangeRecords_; }
    const std::vector<TrafficListChangeRecord>& mirrorChangeRecords() const { return mirrorChangeRecords_; }

    // --- row journals (main thread) ---
    // What a reader that keeps an immutable row of every listed transaction
    // (the MCP read tools' snapshots) must read again.
    struct RowChanges {
        bool all = true;  // read every row again
        std::vector<UUID> removed;  // left the list, which kept the others' order
        std::vector<UUID> changed;  // in no order, repeats kept; may name removed ones
    };
    // One reader's notes of the changes since it last took them. The first
    // take answers `all`, as does one after the list was replaced or after
    // more changes than rows. Closed when the reader drops it.
    class RowJournal {
    public:
        RowChanges take();

    private:
        friend class TrafficStore;
        RowChanges pending_;
    };
    std::shared_ptr<RowJournal> openRowJournal();

    // --- N+1 runs ---
    void reconcileNPlusOneRuns(const ChangedIDs& ids);
    void rebuildNPlusOneRuns();
    // The run of a group, filed anew (empty) when there is none.
    std::shared_ptr<NPlusOneRun> nPlusOneRun(const UUID& group);
    std::vector<TransactionPtr> nPlusOneCalls(const UUID& group) { return nPlusOneRun(group)->calls(); }
    const std::unordered_map<UUID, std::shared_ptr<NPlusOneRun>>& nPlusOneRuns() const { return nPlusOneRuns_; }
    // The run each call is filed in (a walk of the runs).
    std::unordered_map<UUID, UUID> nPlusOneGroupOfCall() const;

    // --- memory budget (main thread) ---
    // Everything the live capture keeps counts against one budget of `bytes`:
    // the bodies (request, response and modified response bodies, WebSocket
    // payloads) and what each exchange costs besides them (`exchangeCharge`:
    // its record, head, messages' records and its entries in the index and
    // the detectors). Past it the oldest bodies are released first, their
    // transactions, heads and sizes kept (a request body waits while its
    // exchange is in flight: a recording that starts meanwhile writes it with
    // the exchange's next step). When the exchanges' charges alone take more
    // than `exchangeShare` of the budget, the oldest settled exchanges go
    // whole first, until their charges are down to `exchangeFloor`: the
    // capture keeps the most recent traffic that fits, and the newest keep
    // their bodies. An exchange in flight or a WebSocket conversation stays,
    // as a recording still needs its steps. Set on the capturing store; a
    // receiving copy keeps none. None: no budget, nothing counted.
    void setCaptureMemoryBudget(std::optional<std::uint64_t> bytes);
    std::optional<std::uint64_t> captureMemoryBudget() const { return captureMemoryBudget_; }
    // The bytes of the bodies counted against the budget (0 without one).
    std::uint64_t capturedBodyBytes() const { return capturedBodyBytes_; }
    // The exchanges' charges counted against the budget (0 without one).
    std::uint64_t capturedExchangeBytes() const { return capturedExchangeBytes_; }
    // All that counts against the budget.
    std::uint64_t capturedMemoryBytes() const { return capturedBodyBytes_ + capturedExchangeBytes_; }
    // The most of the budget the exchanges' charges take before exchanges go
    // whole, and where such a pass stops: one pass makes room for many
    // captures, and bodies always have an eighth of the budget.
    static std::uint64_t exchangeShare(std::uint64_t budget) { return budget - budget / 8; }
    static std::uint64_t exchangeFloor(std::uint64_t budget) { return budget - budget / 4; }
    // What an exchange costs the capture besides its bodies, in bytes.
    static std::uint64_t exchangeCharge(const HttpTransaction& transaction);
    // Grows by one with every pass that released bodies or exchanges.
    std::int64_t releaseVersion() const { return releaseVersion_; }
    // The exchanges released whole since the capture began or was cleared,
    // and when the first of them went.
    std::int64_t releasedExchangeCount() const { return releasedExchangeCount_; }
    std::optional<Date> firstExchangeReleaseTime() const { return firstExchangeReleaseTime_; }
    // What the WebSocket captures have reserved: the charges and payloads
    // of kept messages and of those on their way.
    std::int64_t reservedWebSocketBytes() const;

    // --- pause and edits ---
    bool isPaused() const { return isPaused_; }
    void setPaused(bool paused);
    // Setting the colour a transaction already has clears it.
    void setHighlightColor(std::optional<HighlightColor> color, const UUID& id);
    void removeTransactions(const std::unordered_set<UUID>& ids);
    void clear();

    // --- queries ---
    const std::vector<TransactionPtr>& transactions() const { return transactions_; }
    const std::unordered_map<UUID, std::int64_t>& transactionIndex() const { return transactionIndex_; }
    bool isEmpty() const { return isEmpty_; }
    std::int64_t removalVersion() const { return removalVersion_; }
    const std::unordered_map<UUID, TransactionPtr>& verificationOnlyTransactions() const { return verificationOnlyTransactions_; }
    std::int64_t nextSequenceNumber() const { return nextSequenceNumber_; }
    std::int64_t updateVersion() const { return updateVersion_; }
    std::int64_t listVersion() const { return listVersion_; }
    const std::unordered_map<std::string, std::int64_t>& hostCounts() const { return hostCounts_; }
    const TrafficClientRoster& clientRoster() const { return clientRoster_; }
    const DuplicateCallDetector& duplicateDetector() const { return duplicateDetector_; }
    const NPlusOneDetector& nPlusOneDetector() const { return nPlusOneDetector_; }

    // A listed transaction (verification-only ones are not found).
    TransactionPtr transaction(const UUID& id) const;
    // Hosts in ascending text order.
    std::vector<std::string> hosts() const;
    // Most requests first; ties in ascending host order.
    std::vector<std::pair<std::string, std::int64_t>> hostsByRequestCount() const;
    std::int64_t requestCount(const std::string& host) const;

    // --- mirror, serving side ---
    // The changes since a version, or a full snapshot when they cannot be told.
    TrafficMirrorBatch mirrorBatch(std::int64_t since) const;
    std::optional<TrafficBodies> bodies(const UUID& id) const;

    // --- mirror, receiving side ---
    void applyMirrorBatch(const TrafficMirrorBatch& batch);
    // False when the store does not hold the id, or the bodies are older than
    // the rows already applied and their row shows a body change.
    bool applyBodies(const TrafficBodies& bodies, const UUID& id);
    void unloadBodies(HttpTransaction& transaction);
    void rebuildDerivedState();
    std::int64_t mirroredVersion() const { return mirroredVersion_; }
    const std::vector<UUID>& loadedBodyIDs() const { return loadedBodyIDs_; }

private:
    using Ingress = Ingest::Ingress;
    struct AdmittedRequest;
    struct CapturedResponse;

    void notify(Property property) const { registrar_.notify(static_cast<ObservationRegistrar::Property>(property)); }
    // The list's entry for an id; valid until the list changes.
    const TransactionPtr* listed(const UUID& id) const;
    HttpTransaction* find(const UUID& id) const;
    // The id a reported step belongs to: a request that came with an id the
    // store already held was given a fresh one, and later steps under the
    // old id follow the newest exchange.
    const UUID& currentID(const UUID& reported) const;

    void apply(IngestStep&& step);
    void addCapturedRequest(AdmittedRequest&& request);
    void applyResponse(const UUID& id, CapturedResponse&& response);
    void applyFailure(const UUID& id);
    void applyWebSocketUpgrade(const UUID& id);
    void applyWebSocketMessage(WebSocketMessage message, const UUID& id);
    void applyAppliedRule(const AppliedRule& rule, const UUID& id);
    void applyModifiedResponse(ModifiedResponse response, const UUID& id);
    void applyNotice(std::string text, const UUID& id);
    void applyWebSocketShortfall(const WebSocketShortfall& shortfall, const UUID& id);
    bool isVerificationTransaction(const HttpTransaction& transaction);
    void updateVerificationTransaction(const HttpTransaction& transaction);

    // `listed`: the transactions of `ids`, all in the list when `listShrinks_`
    // was `shrinks`; when nothing left the list since, their runs are
    // reconciled without lookups and no removal needs looking for.
    void commitListChange(ChangedIDs ids, bool requiresFullReload, std::span<const TransactionPtr> listed,
                          std::uint64_t shrinks);
    void refileNPlusOneCall(const TransactionPtr& transaction);
    void unfileNPlusOneCall(const UUID& id, const UUID& group);
    void appendRecord(std::vector<TrafficListChangeRecord>& log, std::int64_t version, ChangedIDs ids, bool full);
    void noteRowChanges(const ChangedIDs& ids, bool all);
    void setNextSequenceNumber(std::int64_t value);
    void index(const TransactionPtr& transaction);

    // The budget's bookkeeping: a body kept (its bytes counted, queued for
    // release), replaced, and released oldest first.
    enum class KeptKind : std::uint8_t { request, response, modifiedResponse, webSocketMessages };
    struct KeptBody {
        UUID id;
        std::uint32_t first = 0;  // webSocketMessages: the messages [first, end)
        std::uint32_t end = 0;
        KeptKind kind = KeptKind::request;
    };
    void keepBody(HttpTransaction& transaction, KeptKind kind, std::uint64_t bytes, std::uint64_t replaced);
    void keepWebSocketMessage(HttpTransaction& transaction);
    void releaseOldestBodies();
    // Past the budget with no body left to release: the oldest settled
    // exchanges leave the list, as a removal does.
    void releaseOldestExchanges();
    // Counts the transaction's charge anew.
    void recharge(HttpTransaction& transaction);
    // Once a turn of steps: the bytes released go to be freed off the main
    // thread, and readers of rows are told.
    void finishReleases();
    // Takes what a transaction leaving the store counted off the budgets.
    void forgetKept(const HttpTransaction& transaction);
    void recountKept();
    // The index, host counts and roster from the list as it stands.
    void reindex();

    mutable ObservationRegistrar registrar_;
    DuplicateCallDetector duplicateDetector_;
    NPlusOneDetector nPlusOneDetector_;
    std::weak_ptr<TrafficRecordingObserver> recordingObserver_;
    TrafficUsageObserver usageObserver_;
    std::weak_ptr<TrafficVerificationObserver> verificationObserver_;
    std::vector<TransactionPtr> transactions_;
    std::uint64_t listShrinks_ = 0;  // counts every time transactions left the list
    std::unordered_map<UUID, std::int64_t> transactionIndex_;
    bool isEmpty_ = true;
    std::int64_t removalVersion_ = 0;
    std::unordered_map<UUID, std::shared_ptr<NPlusOneRun>> nPlusOneRuns_;
    std::unordered_map<UUID, TransactionPtr> verificationOnlyTransactions_;
    std::unordered_map<UUID, UUID> reassignedIDs_;
    std::int64_t nextSequenceNumber_ = 1;
    bool isPaused_ = false;
    std::shared_ptr<Ingress> ingress_;
    std::int64_t updateVersion_ = 0;
    std::int64_t listVersion_ = 0;
    std::vector<TrafficListChangeRecord> trafficListChangeRecords_;
    std::vector<TrafficListChangeRecord> mirrorChangeRecords_;
    std::vector<UUID> loadedBodyIDs_;
    std::int64_t mirroredVersion_ = -1;
    std::vector<std::shared_ptr<RowJournal>> rowJournals_;
    std::optional<std::uint64_t> captureMemoryBudget_;
    std::uint64_t capturedBodyBytes_ = 0;
    std::uint64_t capturedExchangeBytes_ = 0;
    std::int64_t releasedExchangeCount_ = 0;
    std::optional<Date> firstExchangeReleaseTime_;
    std::optional<Date> lastReleaseNoticeTime_;
    // A pass found nothing settled to release whole; tried again once an
    // exchange settles or the list changes.
    bool wholeReleaseBlocked_ = false;
    std::deque<KeptBody> keptBodies_;  // oldest first
    std::vector<SharedBytes> releasedBytes_;  // until the turn ends
    bool releasedThisTurn_ = false;
    std::int64_t releaseVersion_ = 0;
    std::unordered_map<std::string, std::int64_t> hostCounts_;
    TrafficClientRoster clientRoster_;
};

}  // namespace vyre
