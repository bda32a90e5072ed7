#include "ProxyEngine/Traffic/TrafficStore.hpp"

#include <algorithm>
#include <type_traits>
#include <variant>

#include "Platform/Foundation/Logger.hpp"
#include "Platform/Foundation/MainExecutor.hpp"
#include "Platform/Foundation/Text.hpp"
#include "Platform/Foundation/WorkerPool.hpp"
#include "ProxyEngine/Body/HTTPBodyText.hpp"
#include "ProxyEngine/Traffic/CapturedBytes.hpp"

namespace vyre {

namespace {

const Logger& logger() {
    static const Logger log("TrafficStore");
    return log;
}

// User-perceived characters; byte length for ASCII.
std::int64_t characterCount(std::string_view text) {
    return static_cast<std::int64_t>(isASCII(text) ? text.size() : graphemeCount(text));
}

// Each header counts its name, its value and 4 for the separator and line
// end; the body counts its bytes. Status and request lines do not count.
std::int64_t messageSize(const HeaderPairs& headers, const std::optional<SharedBytes>& body) {
    return capturedHeadersSize(headers) + (body ? static_cast<std::int64_t>(body->size()) : 0);
}

}  // namespace

std::int64_t capturedHeadersSize(const HeaderPairs& headers) {
    std::int64_t size = 0;
    for (const auto& header : headers) size += characterCount(header.name) + characterCount(header.value) + 4;
    return size;
}

// The transaction is made on the capturing thread (its memory is not the
// main thread's to find) and placed in the list on the main thread.
struct TrafficStore::AdmittedRequest {
    UUID id;
    TransactionPtr transaction;
    bool isProbe;
};

// The size and content type are worked out on the capturing thread.
struct TrafficStore::CapturedResponse {
    UUID id;
    std::int64_t statusCode;
    std::string statusMessage;
    Shared<std::optional<HeaderPairs>> headers;
    std::optional<SharedBytes> body;
    std::optional<Date> firstByteTime;
    bool isComplete;
    std::int64_t size;
    ContentType contentType;
};

namespace {

// The steps of an exchange after its request, each applied by its own body.
struct FailureStep {
    UUID id;
};
struct UpgradeStep {
    UUID id;
};
struct MessageStep {
    WebSocketMessage message;
    UUID id;
};
struct RuleStep {
    AppliedRule rule;
    UUID id;
};
struct ModifiedResponseStep {
    ModifiedResponse response;
    UUID id;
};
struct NoticeStep {
    std::string text;
    UUID id;
};
struct ShortfallStep {
    WebSocketShortfall shortfall;
    UUID id;
};

constexpr std::uint64_t kNoBudget = UINT64_MAX;

std::uint64_t keptBodySize(const std::optional<SharedBytes>& body) { return body ? body->size() : 0; }

// The bodies a transaction still holds.
std::uint64_t keptBodyBytes(const HttpTransaction& t) {
    std::uint64_t held = keptBodySize(t.requestBody()) + keptBodySize(t.responseBody());
    if (const auto& modified = t.modifiedResponse()) held += keptBodySize(modified->body);
    for (const auto& message : t.webSocketMessages()) held += message.payload.size();
    return held;
}

// What a string keeps beside itself: nothing while it fits in place.
std::uint64_t heapBytes(const std::string& text) {
    return text.capacity() > std::string().capacity() ? text.capacity() + 1 : 0;
}

std::uint64_t headBytes(const HeaderPairs& headers) {
    std::uint64_t bytes = headers.capacity() * sizeof(HeaderPair);
    for (const auto& header : headers) bytes += heapBytes(header.name) + heapBytes(header.value);
    return bytes;
}

// A shared value's storage and bookkeeping.
template <class T>
constexpr std::uint64_t kSharedValueBytes = sizeof(T) + 16;

// What every exchange costs beside its own parts, as measured at a million
// small captured exchanges: its record and the block that shares it, its
// place in the list and the id map, the detectors' entries of its time and
// the change records that name it.
constexpr std::uint64_t kExchangeOverheadBytes = 1050;

// What a transaction's kept messages count against the WebSocket budget:
// each its charge, and its payload until released.
std::uint64_t webSocketCharge(const HttpTransaction& transaction) {
    std::uint64_t charge = 0;
    for (const auto& message : transaction.webSocketMessages()) {
        charge += TrafficStore::webSocketMessageCharge + message.payload.size();
    }
    return charge;
}

std::string mebibytesText(std::uint64_t bytes) {
    if (bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " bytes";
}

// The notice of a conversation's frames relayed and not kept.
std::string shortfallNotice(const WebSocketShortfall& shortfall) {
    const std::string counted = std::to_string(shortfall.frames) + (shortfall.frames == 1 ? " frame (" : " frames (") +
                                std::to_string(shortfall.bytes) + " bytes)";
    if (shortfall.reason == WebSocketShortfall::Reason::connectionBudget) {
        return "Vyre kept " + mebibytesText(shortfall.budget) +
               " of this WebSocket connection's messages, the most it keeps of one connection; " + counted +
               " after that were relayed but not kept.";
    }
    return "The live capture's WebSocket messages reached its memory budget (" + mebibytesText(shortfall.budget) +
           ", VYRE_CAPTURE_MEMORY_MIB), so " + counted + " of this connection after that were relayed but not kept.";
}

}  // namespace

struct TrafficStore::IngestStep {
    std::variant<AdmittedRequest, CapturedResponse, FailureStep, UpgradeStep, MessageStep, RuleStep,
                 ModifiedResponseStep, NoticeStep, ShortfallStep>
        step;
};

// What event-loop threads may touch: the paused flag, the verification
// observer behind the ingress mutex, the steps waiting for the main thread
// and the way back to the store.
//
// Each step is one job in hand-over order, but the steps handed over while
// a turn waits are applied together: one wake-up and no allocation per step.
// Turns are paced (at most about one a millisecond while steps keep coming),
// so under load a captured exchange costs the main thread its work, not a
// wake-up per step. A turn applies a bounded number of steps and queues the
// rest behind the jobs already waiting, so what the steps produced
// (recording events a subscriber reads in its own job) is consumed and its
// memory reused before the next turn; without the bound a backlog becomes
// one long turn whose events all live at once.
struct TrafficStore::Ingest::Ingress : std::enable_shared_from_this<Ingress> {
    static constexpr std::size_t kStepsPerTurn = 64;

    std::atomic<bool> paused{false};
    std::atomic<std::uint64_t> captureBudget{kNoBudget};
    // Reserved by the captures, not yet released or removed. Signed: a
    // receiving copy's transactions were never counted when they go.
    std::atomic<std::int64_t> webSocketBytes{0};
    std::mutex mutex;
    std::weak_ptr<TrafficVerificationObserver> verificationObserver;
    TrafficStore* store = nullptr;  // main thread only; cleared when the store goes

    std::mutex queueMutex;
    std::vector<IngestStep> queued;  // guarded by queueMutex
    bool turnPosted = false;         // guarded by queueMutex
    std::vector<IngestStep> applying;  // main thread only; applied from `next` on
    std::size_t next = 0;              // main thread only

    void handOver(IngestStep step) {
        MainExecutor::shared().notePending(1);
        std::lock_guard lock(queueMutex);
        queued.push_back(std::move(step));
        // Asked for under the lock: a thread that finds the turn asked for
        // and then posts a job of its own (a rule check) posts it behind the turn.
        if (!std::exchange(turnPosted, true)) {
            MainExecutor::shared().postPaced([self = shared_from_this()] { self->applyQueued(); });
        }
    }

    void postRest() {
        MainExecutor::shared().post([self = shared_from_this()] { self->applyQueued(); });
    }

    void applyQueued() {
        if (next == applying.size()) {
            applying.clear();  // keeps its room for the next swap
            next = 0;
            std::lock_guard lock(queueMutex);
            std::swap(queued, applying);
            turnPosted = false;
        }
        const std::size_t end = std::min(applying.size(), next + kStepsPerTurn);
        MainExecutor::shared().notePending(-static_cast<std::int64_t>(end - next));
        while (next < end) {
            // A step may end the store (an observer's doing): the rest finds it gone.
            IngestStep& step = applying[next++];
            if (TrafficStore* current = store) current->apply(std::move(step));
        }
        if (TrafficStore* current = store) current->finishReleases();
        if (next < applying.size()) postRest();
    }
};

// --- NPlusOneRun -----------------------------------------------------------

void NPlusOneRun::setCalls(std::vector<TransactionPtr> calls) {
    calls_ = std::move(calls);
    registrar_.notify(0);
}

void NPlusOneRun::insert(TransactionPtr transaction) {
    const auto sequence = transaction->sequenceNumber();
    if (calls_.empty() || sequence >= calls_.back()->sequenceNumber()) {
        calls_.push_back(std::move(transaction));
    } else {
        const auto at = std::find_if(calls_.begin(), calls_.end(), [&](const auto& call) { return call->sequenceNumber() > sequence; });
        calls_.insert(at, std::move(transaction));
    }
    registrar_.notify(0);
}

// --- construction and observers ----------------------------------------

TrafficStore::TrafficStore() : ingress_(std::make_shared<Ingress>()) { ingress_->store = this; }

TrafficStore::~TrafficStore() {
    // Jobs still queued for this store find it gone and do nothing.
    ingress_->store = nullptr;
}

void TrafficStore::setVerificationObserver(std::weak_ptr<TrafficVerificationObserver> observer) {
    verificationObserver_ = std::move(observer);
    std::lock_guard lock(ingress_->mutex);
    ingress_->verificationObserver = verificationObserver_;
}

void TrafficStore::Ingest::handOver(IngestStep step) const {
    if (ingress_) ingress_->handOver(std::move(step));
}

// The step is used where it lies in the queue, not moved out of it.
void TrafficStore::apply(IngestStep&& step) {
    std::visit(
        [this](auto&& s) {
            using Step = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<Step, AdmittedRequest>) {
                addCapturedRequest(std::move(s));
            } else if constexpr (std::is_same_v<Step, CapturedResponse>) {
                applyResponse(currentID(s.id), std::move(s));
            } else if constexpr (std::is_same_v<Step, FailureStep>) {
                applyFailure(currentID(s.id));
            } else if constexpr (std::is_same_v<Step, UpgradeStep>) {
                applyWebSocketUpgrade(currentID(s.id));
            } else if constexpr (std::is_same_v<Step, MessageStep>) {
                applyWebSocketMessage(std::move(s.message), currentID(s.id));
            } else if constexpr (std::is_same_v<Step, RuleStep>) {
                applyAppliedRule(s.rule, currentID(s.id));
            } else if constexpr (std::is_same_v<Step, ModifiedResponseStep>) {
                applyModifiedResponse(std::move(s.response), currentID(s.id));
            } else if constexpr (std::is_same_v<Step, ShortfallStep>) {
                applyWebSocketShortfall(s.shortfall, currentID(s.id));
            } else {
                applyNotice(std::move(s.text), currentID(s.id));
            }
        },
        std::move(step.step));
}

const TransactionPtr* TrafficStore::listed(const UUID& id) const {
    const auto found = transactionIndex_.find(id);
    return found == transactionIndex_.end() ? nullptr : &transactions_[static_cast<std::size_t>(found->second)];
}

HttpTransaction* TrafficStore::find(const UUID& id) const {
    const TransactionPtr* t = listed(id);
    return t ? t->get() : nullptr;
}

const UUID& TrafficStore::currentID(const UUID& reported) const {
    if (reassignedIDs_.empty()) return reported;
    const auto found = reassignedIDs_.find(reported);
    return found == reassignedIDs_.end() ? reported : found->second;
}

TransactionPtr TrafficStore::transaction(const UUID& id) const {
    const TransactionPtr* t = listed(id);
    return t ? *t : nullptr;
}

// --- ingest ----------------------------------------------------------------

void TrafficStore::Ingest::recordRequest(CapturedRequest r) const {
    if (!ingress_) return;
    const Date reception = Date::now();
    bool isProbe = false;
    if (!r.isSentByVyre && ingress_->paused.load(std::memory_order_acquire)) {
        std::lock_guard lock(ingress_->mutex);
        const auto observer = ingress_->verificationObserver.lock();
        if (!observer ||
            !observer->acceptsVerificationRequest(TrafficVerificationRequest{*r.url, r.isHTTPS, reception, r.clientAddress})) {
            return;
        }
        isProbe = true;
    }
    const std::int64_t size = messageSize(r.headers, r.body);
    // Kept as long as the traffic: beside the captured bytes, not on the heap.
    auto transaction = std::allocate_shared<HttpTransaction>(
        CapturedMemoryAllocator<HttpTransaction>(), r.id, 0, r.startTime, std::move(r.method), std::move(r.url),
        std::move(r.host), std::move(r.headers), std::move(r.body), size, r.isHTTPS, ConnectionState::requestSent,
        std::move(r.clientAddress), std::move(r.clientApp));
    transaction->setRequestSentTime(std::max(reception, r.startTime));
    transaction->setIsSentByVyre(r.isSentByVyre);
    handOver(IngestStep{AdmittedRequest{r.id, std::move(transaction), isProbe}});
}

void TrafficStore::Ingest::recordResponse(UUID id, std::int64_t statusCode, std::string statusMessage,
                                          Shared<std::optional<HeaderPairs>> headers, std::optional<SharedBytes> body,
                                          std::optional<Date> firstByteTime, bool isComplete) const {
    if (!ingress_) return;
    static const HeaderPairs none;
    const HeaderPairs& pairs = headers->has_value() ? **headers : none;
    const std::int64_t size = messageSize(pairs, body);
    ContentType contentType = ContentType::fromMimeType(HTTPBodyText::headerValue("content-type", pairs));
    handOver(IngestStep{CapturedResponse{id, statusCode, std::move(statusMessage), std::move(headers), std::move(body),
                                     firstByteTime, isComplete, size, std::move(contentType)}});
}

void TrafficStore::Ingest::markFailed(UUID id) const { handOver(IngestStep{FailureStep{id}}); }

void TrafficStore::Ingest::markWebSocket(UUID id) const { handOver(IngestStep{UpgradeStep{id}}); }

void TrafficStore::Ingest::appendWebSocketMessage(WebSocketMessage message, UUID id) const {
    handOver(IngestStep{MessageStep{std::move(message), id}});
}

void TrafficStore::Ingest::recordAppliedRule(AppliedRule rule, UUID id) const {
    handOver(IngestStep{RuleStep{std::move(rule), id}});
}

void TrafficStore::Ingest::setModifiedResponse(ModifiedResponse response, UUID id) const {
    handOver(IngestStep{ModifiedResponseStep{std::move(response), id}});
}

void TrafficStore::Ingest::addNotice(std::string text, UUID id) const {
    handOver(IngestStep{NoticeStep{std::move(text), id}});
}

std::optional<std::uint64_t> TrafficStore::Ingest::captureMemoryBudget() const {
    const std::uint64_t budget = ingress_ ? ingress_->captureBudget.load(std::memory_order_relaxed) : kNoBudget;
    return budget == kNoBudget ? std::nullopt : std::optional(budget);
}

std::uint64_t TrafficStore::Ingest::reserveWebSocketBytes(std::uint64_t wanted) const {
    if (!ingress_) return wanted;
    const std::uint64_t budget = ingress_->captureBudget.load(std::memory_order_relaxed);
    std::int64_t held = ingress_->webSocketBytes.load(std::memory_order_relaxed);
    while (true) {
        const auto counted = static_cast<std::uint64_t>(std::max<std::int64_t>(held, 0));
        const std::uint64_t granted =
            std::min<std::uint64_t>({wanted, counted >= budget ? 0 : budget - counted, std::uint64_t(INT64_MAX) / 2});
        if (granted == 0) return 0;
        if (ingress_->webSocketBytes.compare_exchange_weak(held, held + static_cast<std::int64_t>(granted),
                                                           std::memory_order_relaxed)) {
            return granted;
        }
    }
}

void TrafficStore::Ingest::returnWebSocketBytes(std::uint64_t bytes) const {
    if (ingress_ && bytes) ingress_->webSocketBytes.fetch_sub(static_cast<std::int64_t>(bytes), std::memory_order_relaxed);
}

void TrafficStore::Ingest::noteWebSocketFramesNotKept(WebSocketShortfall shortfall, UUID id) const {
    handOver(IngestStep{ShortfallStep{shortfall, id}});
}

void TrafficStore::recordRequest(CapturedRequest request) { ingest().recordRequest(std::move(request)); }

void TrafficStore::recordResponse(UUID id, std::int64_t statusCode, std::string statusMessage,
                                  Shared<std::optional<HeaderPairs>> headers, std::optional<SharedBytes> body,
                                  std::optional<Date> firstByteTime, bool isComplete) {
    ingest().recordResponse(id, statusCode, std::move(statusMessage), std::move(headers), std::move(body), firstByteTime,
                            isComplete);
}

void TrafficStore::markFailed(UUID id) { ingest().markFailed(id); }
void TrafficStore::markWebSocket(UUID id) { ingest().markWebSocket(id); }
void TrafficStore::appendWebSocketMessage(WebSocketMessage message, UUID id) {
    // Counted as a capture counts what it keeps, whatever the budget.
    ingress_->webSocketBytes.fetch_add(static_cast<std::int64_t>(webSocketMessageCharge + message.payload.size()),
                                       std::memory_order_relaxed);
    ingest().appendWebSocketMessage(std::move(message), id);
}
void TrafficStore::recordAppliedRule(AppliedRule rule, UUID id) { ingest().recordAppliedRule(std::move(rule), id); }
void TrafficStore::setModifiedResponse(ModifiedResponse response, UUID id) {
    ingest().setModifiedResponse(std::move(response), id);
}

bool TrafficStore::isVerificationTransaction(const HttpTransaction& transaction) {
    const auto observer = verificationObserver_.lock();
    return observer && observer->isVerificationTransaction(*this, transaction);
}

void TrafficStore::updateVerificationTransaction(const HttpTransaction& transaction) {
    if (const auto observer = verificationObserver_.lock()) observer->didUpdateVerificationTransaction(*this, transaction);
}

void TrafficStore::addCapturedRequest(AdmittedRequest&& r) {
    VYRE_ASSERT_MAIN();
    // Ids can come from outside (a request header names the id of a request
    // the system sends itself); one already held must not enter twice.
    UUID id = r.id;
    if (transactionIndex_.contains(id) || verificationOnlyTransactions_.contains(id)) {
        do {
            id = UUID::timeOrdered();
        } while (transactionIndex_.contains(id) || verificationOnlyTransactions_.contains(id));
        logger().notice("A captured request came with the id of a held transaction (" + r.id.uuidString() +
                        "); it was given " + id.uuidString());
        reassignedIDs_[r.id] = id;
    } else if (!reassignedIDs_.empty()) {
        // The id is free again: its steps belong to this exchange, not to
        // one it was once re-assigned for.
        reassignedIDs_.erase(id);
    }

    TransactionPtr t = std::move(r.transaction);
    t->place(id, nextSequenceNumber_);

    if (r.isProbe) {
        verificationOnlyTransactions_[id] = t;
        notify(Property::verificationOnlyTransactions);
        updateVerificationTransaction(*t);
        return;
    }

    const bool isVerification = isVerificationTransaction(*t);
    t->setDuplicateOf(duplicateDetector_.check(*t, [this](const UUID& earlier) -> const HttpTransaction* { return find(earlier); }));
    const auto mark = nPlusOneDetector_.observe(*t);
    if (mark) t->setNPlusOneGroup(mark->group);

    setNextSequenceNumber(nextSequenceNumber_ + 1);
    index(t);
    keepBody(*t, KeptKind::request, keptBodySize(t->requestBody()), 0);
    recharge(*t);
    const std::uint64_t shrinks = listShrinks_;
    ++hostCounts_[t->host()];
    notify(Property::hostCounts);
    clientRoster_.record(*t);
    notify(Property::clientRoster);

    ChangedIDs changed{id};
    std::vector<const HttpTransaction*> collected;
    std::vector<TransactionPtr> marked;
    // A mark without ids joins a run already marked: only this request is listed.
    if (mark && !mark->ids.empty()) {
        marked.push_back(t);
        for (const auto& markedID : mark->ids) {
            if (markedID == id) continue;
            TransactionPtr earlier = transaction(markedID);
            if (!earlier || earlier->isWebSocket()) continue;
            earlier->setNPlusOneGroup(mark->group);
            collected.push_back(earlier.get());
            changed.push_back(markedID);
            marked.push_back(std::move(earlier));
        }
    }
    commitListChange(std::move(changed), false, marked.empty() ? std::span(&t, 1) : std::span<const TransactionPtr>(marked),
                     shrinks);

    const auto recorder = recordingObserver_.lock();
    if (recorder) recorder->didCaptureRequest(*this, *t);
    if (!t->isTunnel() && usageObserver_) usageObserver_(TrafficUsage::captured());
    if (recorder && !collected.empty()) recorder->didUpdateTransactions(*this, collected);
    if (isVerification) updateVerificationTransaction(*t);
    releaseOldestBodies();
}

void TrafficStore::applyResponse(const UUID& id, CapturedResponse&& r) {
    VYRE_ASSERT_MAIN();
    const std::uint64_t shrinks = listShrinks_;
    const TransactionPtr* entry = listed(id);
    const TransactionPtr held = entry ? *entry : nullptr;
    HttpTransaction* t = held.get();
    if (!t) {
        const auto found = verificationOnlyTransactions_.find(id);
        if (found == verificationOnlyTransactions_.end()) return;
        t = found->second.get();
    }

    t->setStatusCode(r.statusCode);
    t->setStatusMessage(std::move(r.statusMessage));
    const bool hasBody = r.body.has_value();
    const std::uint64_t replaced = keptBodySize(t->responseBody());
    const std::uint64_t size = keptBodySize(r.body);
    t->setResponseHeaders(std::move(r.headers));
    t->setResponseBody(std::move(r.body));
    if (held) keepBody(*t, KeptKind::response, size, replaced);
    t->setResponseSize(r.size);
    if (held) recharge(*t);
    if (r.isComplete) wholeReleaseBlocked_ = false;
    if (t->connectionState() != ConnectionState::failed) {
        if (r.isComplete) {
            t->setCompletionTime(Date::now());
            t->setConnectionState(ConnectionState::completed);
        } else {
            t->setCompletionTime(std::nullopt);
            t->setConnectionState(ConnectionState::responseHeaderReceived);
        }
    }
    t->setContentType(std::move(r.contentType));
    t->setFirstByteTime(r.firstByteTime);
    t->setHasResponseBody(hasBody);

    if (held) {
        commitListChange({id}, false, std::span(&held, 1), shrinks);
        if (const auto recorder = recordingObserver_.lock()) recorder->didCaptureResponse(*this, *t);
        if (isVerificationTransaction(*t)) updateVerificationTransaction(*t);
        releaseOldestBodies();
        return;
    }
    // The probe object stays alive through the observer calls even when removed below.
    const TransactionPtr probe = verificationOnlyTransactions_.at(id);
    if (isVerificationTransaction(*probe)) updateVerificationTransaction(*probe);
    if (r.isComplete) {
        verificationOnlyTransactions_.erase(id);
        notify(Property::verificationOnlyTransactions);
    }
}

void TrafficStore::applyFailure(const UUID& id) {
    VYRE_ASSERT_MAIN();
    const std::uint64_t shrinks = listShrinks_;
    TransactionPtr t = transaction(id);
    const bool listed = t != nullptr;
    if (!listed) {
        const auto found = verificationOnlyTransactions_.find(id);
        if (found != verificationOnlyTransactions_.end()) {
            t = std::move(found->second);
            verificationOnlyTransactions_.erase(found);
        }
        notify(Property::verificationOnlyTransactions);
        if (!t) return;
    }
    t->setConnectionState(ConnectionState::failed);
    t->setCompletionTime(Date::now());
    wholeReleaseBlocked_ = false;
    if (listed) {
        commitListChange({id}, false, std::span(&t, 1), shrinks);
        if (const auto recorder = recordingObserver_.lock()) recorder->didRecordFailure(*this, *t);
    }
    if (isVerificationTransaction(*t)) updateVerificationTransaction(*t);
}

void TrafficStore::applyWebSocketUpgrade(const UUID& id) {
    VYRE_ASSERT_MAIN();
    const std::uint64_t shrinks = listShrinks_;
    const TransactionPtr t = transaction(id);
    if (!t) return;
    t->setIsWebSocket(true);
    t->setConnectionState(ConnectionState::webSocket);
    t->setDuplicateOf(std::nullopt);
    t->setNPlusOneGroup(std::nullopt);
    commitListChange({id}, false, std::span(&t, 1), shrinks);
    if (const auto recorder = recordingObserver_.lock()) recorder->didUpgradeToWebSocket(*this, *t);
}

void TrafficStore::applyWebSocketMessage(WebSocketMessage message, const UUID& id) {
    VYRE_ASSERT_MAIN();
    HttpTransaction* t = find(id);
    if (!t) {
        // What its capture counted for it goes back.
        ingest().returnWebSocketBytes(webSocketMessageCharge + message.payload.size());
        return;
    }
    t->appendWebSocketMessage(std::move(message));
    t->setWebSocketMessageCount(t->webSocketMessageCount() + 1);
    keepWebSocketMessage(*t);
    if (captureMemoryBudget_) {
        t->chargedBytes_ += webSocketMessageCharge;
        capturedExchangeBytes_ += webSocketMessageCharge;
    }
    recordMirrorChange({id}, false);
    if (const auto recorder = recordingObserver_.lock()) {
        const auto sortOrder = static_cast<std::int64_t>(t->webSocketMessages().size()) - 1;
        recorder->didAppendWebSocketMessage(*this, t->webSocketMessages().back(), sortOrder, *t);
    }
    releaseOldestBodies();
}

void TrafficStore::applyAppliedRule(const AppliedRule& rule, const UUID& id) {
    VYRE_ASSERT_MAIN();
    const std::uint64_t shrinks = listShrinks_;
    const TransactionPtr t = transaction(id);
    if (!t || !t->appendAppliedRule(rule)) return;
    recharge(*t);
    if (usageObserver_) usageObserver_(TrafficUsage::ruleApplied(rule));
    if (rule.kind == AppliedRule::Kind::breakpoint) {
        commitListChange({id}, false, std::span(&t, 1), shrinks);
    } else {
        recordMirrorChange({id}, false);
    }
    if (const auto recorder = recordingObserver_.lock()) recorder->didApplyRule(*this, rule, id);
}

void TrafficStore::applyModifiedResponse(ModifiedResponse response, const UUID& id) {
    VYRE_ASSERT_MAIN();
    HttpTransaction* t = find(id);
    if (!t) return;
    const auto& before = t->modifiedResponse();
    const std::uint64_t replaced = before ? keptBodySize(before->body) : 0;
    const std::uint64_t size = keptBodySize(response.body);
    t->setModifiedResponse(std::move(response));
    keepBody(*t, KeptKind::modifiedResponse, size, replaced);
    recharge(*t);
    recordMirrorChange({id}, false);
    if (const auto recorder = recordingObserver_.lock()) recorder->didModifyResponse(*this, *t);
    releaseOldestBodies();
}

void TrafficStore::applyNotice(std::string text, const UUID& id) {
    VYRE_ASSERT_MAIN();
    HttpTransaction* t = find(id);
    if (!t) return;
    t->appendNotice(std::move(text));
    recharge(*t);
    recordMirrorChange({id}, false);
}

void TrafficStore::applyWebSocketShortfall(const WebSocketShortfall& shortfall, const UUID& id) {
    VYRE_ASSERT_MAIN();
    HttpTransaction* t = find(id);
    if (!t) return;
    auto& rare = t->rare();
    // One notice per conversation, its counts brought up to date.
    auto& counted = rare.webSocketShortfall;
    if (!rare.webSocketShortfallNotice) {
        counted = WebSocketShortfall{shortfall.reason, shortfall.budget, 0, 0};
        rare.webSocketShortfallNotice = rare.notices.size();
        rare.notices.emplace_back();
    }
    counted.frames += shortfall.frames;
    counted.bytes += shortfall.bytes;
    rare.notices[*rare.webSocketShortfallNotice] = shortfallNotice(counted);
    recharge(*t);
    recordMirrorChange({id}, false);
}

// --- memory budget -----------------------------------------------------------

void TrafficStore::setCaptureMemoryBudget(std::optional<std::uint64_t> bytes) {
    VYRE_ASSERT_MAIN();
    captureMemoryBudget_ = bytes;
    ingress_->captureBudget.store(bytes.value_or(kNoBudget), std::memory_order_relaxed);
    recountKept();
    releaseOldestBodies();
    finishReleases();
}

std::int64_t TrafficStore::reservedWebSocketBytes() const {
    return ingress_->webSocketBytes.load(std::memory_order_relaxed);
}

void TrafficStore::recountKept() {
    capturedBodyBytes_ = 0;
    capturedExchangeBytes_ = 0;
    keptBodies_.clear();
    wholeReleaseBlocked_ = false;
    for (const auto& t : transactions_) {
        t->keptBodies_ = 0;
        t->chargedBytes_ = 0;
    }
    if (!captureMemoryBudget_) return;
    for (const auto& t : transactions_) {
        recharge(*t);
        keepBody(*t, KeptKind::request, keptBodySize(t->requestBody()), 0);
        keepBody(*t, KeptKind::response, keptBodySize(t->responseBody()), 0);
        if (const auto& modified = t->modifiedResponse()) keepBody(*t, KeptKind::modifiedResponse, keptBodySize(modified->body), 0);
        const auto count = static_cast<std::uint32_t>(t->webSocketMessages().size());
        std::uint64_t payloads = 0;
        for (const auto& message : t->webSocketMessages()) payloads += message.payload.size();
        if (payloads == 0) continue;
        capturedBodyBytes_ += payloads;
        keptBodies_.push_back(KeptBody{t->id(), 0, count, KeptKind::webSocketMessages});
    }
}

namespace {
std::uint8_t releasedBit(std::uint8_t kind) { return std::uint8_t(1u << kind); }
}  // namespace

void TrafficStore::keepBody(HttpTransaction& t, KeptKind kind, std::uint64_t bytes, std::uint64_t replaced) {
    const std::uint8_t bit = releasedBit(static_cast<std::uint8_t>(kind));
    // A body set anew is the transaction's own again.
    t.releasedBodies_ &= std::uint8_t(~bit);
    if (!captureMemoryBudget_) return;
    capturedBodyBytes_ = capturedBodyBytes_ - std::min(capturedBodyBytes_, replaced) + bytes;
    if (bytes == 0 || (t.keptBodies_ & bit)) return;
    t.keptBodies_ |= bit;
    keptBodies_.push_back(KeptBody{t.id(), 0, 0, kind});
}

void TrafficStore::keepWebSocketMessage(HttpTransaction& t) {
    if (!captureMemoryBudget_) return;
    const auto& messages = t.webSocketMessages();
    const auto index = static_cast<std::uint32_t>(messages.size() - 1);
    // The messages of one conversation that follow one another share an entry.
    if (!keptBodies_.empty()) {
        auto& last = keptBodies_.back();
        if (last.kind == KeptKind::webSocketMessages && last.end == index && last.id == t.id()) {
            last.end = index + 1;
            capturedBodyBytes_ += messages.back().payload.size();
            return;
        }
    }
    if (messages.back().payload.empty()) return;
    capturedBodyBytes_ += messages.back().payload.size();
    keptBodies_.push_back(KeptBody{t.id(), index, index + 1, KeptKind::webSocketMessages});
}

namespace {
// Its request may still be needed whole: a recording that starts now writes
// it with the exchange's next step.
bool inFlight(const HttpTransaction& t) {
    switch (t.connectionState()) {
        case ConnectionState::completed:
        case ConnectionState::failed:
        case ConnectionState::webSocket: return false;
        default: return true;
    }
}
}  // namespace

void TrafficStore::releaseOldestBodies() {
    if (!captureMemoryBudget_ || capturedMemoryBytes() <= *captureMemoryBudget_) return;
    // Bodies released to make room for heads would be the newest ones.
    if (capturedExchangeBytes_ > exchangeShare(*captureMemoryBudget_)) releaseOldestExchanges();
    std::vector<KeptBody> waiting;
    std::vector<UUID> released;
    std::uint64_t webSocketReleased = 0;
    const auto drop = [&](std::optional<SharedBytes>& body) {
        const std::uint64_t size = keptBodySize(body);
        if (body) releasedBytes_.push_back(std::move(*body));
        body.reset();
        return size;
    };
    while (capturedMemoryBytes() > *captureMemoryBudget_ && !keptBodies_.empty()) {
        const KeptBody entry = keptBodies_.front();
        keptBodies_.pop_front();
        HttpTransaction* t = find(entry.id);
        if (!t) continue;
        if (entry.kind == KeptKind::request && inFlight(*t)) {
            waiting.push_back(entry);
            continue;
        }
        const std::uint8_t bit = releasedBit(static_cast<std::uint8_t>(entry.kind));
        std::uint64_t freed = 0;
        switch (entry.kind) {
            case KeptKind::request: freed = drop(t->requestBody_); break;
            case KeptKind::response: freed = drop(t->responseBody_); break;
            case KeptKind::modifiedResponse:
                if (t->rare_ && t->rare_->modifiedResponse) {
                    freed = drop(t->rare_->modifiedResponse->body);
                    t->rare_->releasedModifiedBodyBytes = static_cast<std::int64_t>(freed);
                }
                break;
            case KeptKind::webSocketMessages: {
                // Message by message, as far as the budget needs.
                auto& messages = t->rare().webSocketMessages;
                const std::uint32_t end = std::min<std::uint32_t>(entry.end, static_cast<std::uint32_t>(messages.size()));
                for (std::uint32_t i = entry.first; i < end; ++i) {
                    auto& message = messages[i];
                    const std::size_t size = message.payload.size();
                    if (size > 0) {
                        message.releasedBytes = static_cast<std::uint32_t>(std::min<std::size_t>(size, UINT32_MAX));
                        releasedBytes_.push_back(std::exchange(message.payload, SharedBytes()));
                        ++t->rare_->releasedWebSocketMessages;
                        freed += size;
                    }
                    if (capturedMemoryBytes() - std::min(capturedBodyBytes_, freed) <= *captureMemoryBudget_) {
                        if (i + 1 < end) keptBodies_.push_front(KeptBody{entry.id, i + 1, entry.end, entry.kind});
                        break;
                    }
                }
                webSocketReleased += freed;
                break;
            }
        }
        if (entry.kind != KeptKind::webSocketMessages) {
            t->keptBodies_ &= std::uint8_t(~bit);
            if (freed > 0) t->releasedBodies_ |= bit;
        }
        capturedBodyBytes_ -= std::min(capturedBodyBytes_, freed);
        if (freed > 0) released.push_back(entry.id);
    }
    for (auto entry = waiting.rbegin(); entry != waiting.rend(); ++entry) keptBodies_.push_front(*entry);
    ingest().returnWebSocketBytes(webSocketReleased);
    if (!released.empty()) {
        // Readers that keep rows (the MCP snapshots) let the bytes go too.
        noteRowChanges(ChangedIDs(std::move(released)), false);
        releasedThisTurn_ = true;
    }
}

void TrafficStore::releaseOldestExchanges() {
    if (wholeReleaseBlocked_) return;
    const std::uint64_t budget = *captureMemoryBudget_;
    const std::uint64_t floor = exchangeFloor(budget);
    std::uint64_t charges = capturedExchangeBytes_;
    std::uint64_t held = capturedMemoryBytes();
    std::unordered_set<UUID> gone;
    std::vector<UUID> order;
    std::unordered_set<const URL*> urls;
    for (const auto& t : transactions_) {
        if (charges <= floor && held <= budget) break;
        // A recording still needs its later steps.
        if (inFlight(*t) || t->isWebSocket()) continue;
        charges -= std::min<std::uint64_t>(charges, t->chargedBytes_);
        held -= std::min(held, keptBodyBytes(*t) + t->chargedBytes_);
        gone.insert(t->id());
        order.push_back(t->id());
        urls.insert(&t->url());
    }
    if (order.empty()) {
        wholeReleaseBlocked_ = true;
        return;
    }
    for (const auto& journal : rowJournals_) {
        auto& removed = journal->pending_.removed;
        if (!journal->pending_.all) removed.insert(removed.end(), order.begin(), order.end());
    }
    nPlusOneDetector_.forgetTransactions(gone);
    duplicateDetector_.letGo(gone, urls);
    std::erase_if(keptBodies_, [&](const KeptBody& entry) { return gone.contains(entry.id); });
    // What stays keeps its order; only the index entries of what moved change.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < transactions_.size(); ++i) {
        TransactionPtr& t = transactions_[i];
        if (gone.contains(t->id())) {
            forgetKept(*t);
            if (const auto host = hostCounts_.find(t->host()); host != hostCounts_.end() && --host->second <= 0) {
                hostCounts_.erase(host);
            }
            clientRoster_.forget(*t);
            transactionIndex_.erase(t->id());
            continue;
        }
        if (kept != i) {
            transactionIndex_[t->id()] = static_cast<std::int64_t>(kept);
            transactions_[kept] = std::move(t);
        }
        ++kept;
    }
    transactions_.resize(kept);
    ++listShrinks_;
    notify(Property::transactions);
    notify(Property::transactionIndex);
    notify(Property::hostCounts);
    notify(Property::clientRoster);

    const Date now = Date::now();
    releasedExchangeCount_ += static_cast<std::int64_t>(order.size());
    if (!firstExchangeReleaseTime_) firstExchangeReleaseTime_ = now;
    // Said when it starts and then at most once a minute, however often it happens.
    if (!lastReleaseNoticeTime_ || now.secondsSince(*lastReleaseNoticeTime_) >= 60) {
        lastReleaseNoticeTime_ = now;
        logger().notice("The live capture reached its memory budget (" + mebibytesText(*captureMemoryBudget_) +
                        ", VYRE_CAPTURE_MEMORY_MIB): Vyre released its " + std::to_string(order.size()) +
                        " oldest exchanges whole (" + std::to_string(releasedExchangeCount_) +
                        " in all) to keep the most recent traffic that fits; a running recording still stores every "
                        "exchange.");
    }
    releasedThisTurn_ = true;
    recordListChange(ChangedIDs(std::move(order)), false);
}

std::uint64_t TrafficStore::exchangeCharge(const HttpTransaction& t) {
    std::uint64_t bytes = kExchangeOverheadBytes + heapBytes(t.method()) + kSharedValueBytes<URL> +
                          heapBytes(t.url().absoluteString()) + kSharedValueBytes<std::string> + heapBytes(t.host()) +
                          kSharedValueBytes<HeaderPairs> + headBytes(t.requestHeaders());
    if (const auto& headers = t.responseHeaders()) bytes += kSharedValueBytes<std::optional<HeaderPairs>> + headBytes(*headers);
    if (const auto& message = t.statusMessage()) bytes += heapBytes(*message);
    if (const auto& address = t.clientAddress()) bytes += heapBytes(*address);
    if (const auto* rare = t.rare_.get()) {
        bytes += sizeof(HttpTransaction::Rare) + rare->webSocketMessages.size() * webSocketMessageCharge +
                 rare->appliedRules.capacity() * sizeof(AppliedRule);
        for (const auto& rule : rare->appliedRules) bytes += heapBytes(rule.ruleName);
        for (const auto& notice : rare->notices) bytes += sizeof(std::string) + heapBytes(notice);
        if (const auto& modified = rare->modifiedResponse) bytes += sizeof(ModifiedResponse) + headBytes(modified->headers);
    }
    return std::min<std::uint64_t>(bytes, UINT32_MAX);
}

void TrafficStore::recharge(HttpTransaction& t) {
    if (!captureMemoryBudget_) return;
    const auto charge = static_cast<std::uint32_t>(exchangeCharge(t));
    capturedExchangeBytes_ = capturedExchangeBytes_ - std::min<std::uint64_t>(capturedExchangeBytes_, t.chargedBytes_) + charge;
    t.chargedBytes_ = charge;
}

void TrafficStore::finishReleases() {
    if (!releasedBytes_.empty()) {
        // Freed off the main thread, once a turn: giving a block back to the
        // system (munmap) stops every thread of the process for a moment.
        WorkerPool::shared().post([bytes = std::move(releasedBytes_)] {});
        releasedBytes_ = {};
    }
    if (!std::exchange(releasedThisTurn_, false)) return;
    ++releaseVersion_;
    notify(Property::releaseVersion);
}

void TrafficStore::forgetKept(const HttpTransaction& t) {
    ingest().returnWebSocketBytes(webSocketCharge(t));
    if (!captureMemoryBudget_) return;
    capturedBodyBytes_ -= std::min(capturedBodyBytes_, keptBodyBytes(t));
    capturedExchangeBytes_ -= std::min<std::uint64_t>(capturedExchangeBytes_, t.chargedBytes_);
}

// --- change tracking -------------------------------------------------------

void TrafficStore::appendRecord(std::vector<TrafficListChangeRecord>& log, std::int64_t version, ChangedIDs ids,
                                bool full) {
    const bool trim = static_cast<std::int64_t>(log.size()) >= 2 * retainedTrafficListChangeRecordCount;
    log.push_back(TrafficListChangeRecord{version, std::move(ids), full});
    if (trim) log.erase(log.begin(), log.begin() + retainedTrafficListChangeRecordCount);
}

void TrafficStore::recordMirrorChange(ChangedIDs ids, bool requiresFullReload) {
    ++updateVersion_;
    notify(Property::updateVersion);
    noteRowChanges(ids, requiresFullReload);
    appendRecord(mirrorChangeRecords_, updateVersion_, std::move(ids), requiresFullReload);
}

void TrafficStore::noteRowChanges(const ChangedIDs& ids, bool all) {
    if (rowJournals_.empty()) return;
    // A journal its reader dropped is held here alone.
    std::erase_if(rowJournals_, [](const auto& journal) { return journal.use_count() == 1; });
    for (const auto& journal : rowJournals_) {
        RowChanges& changes = journal->pending_;
        if (changes.all) continue;
        // Past twice as many notes as rows, reading every row again costs less.
        if (all || changes.changed.size() + ids.size() > 2 * transactions_.size() + 4096) {
            changes = RowChanges{};
            continue;
        }
        changes.changed.insert(changes.changed.end(), ids.begin(), ids.end());
    }
}

TrafficStore::RowChanges TrafficStore::RowJournal::take() {
    VYRE_ASSERT_MAIN();
    RowChanges none;
    none.all = false;
    return std::exchange(pending_, std::move(none));
}

std::shared_ptr<TrafficStore::RowJournal> TrafficStore::openRowJournal() {
    VYRE_ASSERT_MAIN();
    rowJournals_.push_back(std::make_shared<RowJournal>());
    return rowJournals_.back();
}

void TrafficStore::recordListChange(ChangedIDs ids, bool requiresFullReload) {
    commitListChange(std::move(ids), requiresFullReload, {}, 0);
}

void TrafficStore::commitListChange(ChangedIDs ids, bool requiresFullReload, std::span<const TransactionPtr> listed,
                                    std::uint64_t shrinks) {
    recordMirrorChange(ids, requiresFullReload);
    if (isEmpty_ != transactions_.empty()) {
        isEmpty_ = transactions_.empty();
        notify(Property::isEmpty);
    }
    if (requiresFullReload) {
        rebuildNPlusOneRuns();
        ++removalVersion_;
        notify(Property::removalVersion);
    } else {
        // Observers told above may have removed transactions.
        bool stillListed = !listed.empty() && shrinks == listShrinks_;
        if (stillListed) {
            for (const auto& t : listed) refileNPlusOneCall(t);
            stillListed = shrinks == listShrinks_;
        } else {
            reconcileNPlusOneRuns(ids);
        }
        if (!stillListed &&
            std::any_of(ids.begin(), ids.end(), [&](const UUID& id) { return !transactionIndex_.contains(id); })) {
            ++removalVersion_;
            notify(Property::removalVersion);
        }
    }
    ++listVersion_;
    notify(Property::listVersion);
    appendRecord(trafficListChangeRecords_, listVersion_, std::move(ids), requiresFullReload);
}

TrafficListChangeBatch TrafficStore::listChanges(std::int64_t since) const {
    const std::int64_t current = listVersion_;
    const TrafficListChangeBatch fullReload{current, {}, true};
    if (since > current) return fullReload;
    if (since == current) return TrafficListChangeBatch{current, {}, false};
    if (since < 0 || trafficListChangeRecords_.empty()) return fullReload;
    if (since < trafficListChangeRecords_.front().version - 1) return fullReload;
    TrafficListChangeBatch batch{current, {}, false};
    for (const auto& record : trafficListChangeRecords_) {
        if (record.version <= since) continue;
        if (record.requiresFullReload) return fullReload;
        batch.changedTransactionIDs.insert(record.changedTransactionIDs.begin(), record.changedTransactionIDs.end());
    }
    return batch;
}

// --- N+1 runs --------------------------------------------------------------

std::shared_ptr<NPlusOneRun> TrafficStore::nPlusOneRun(const UUID& group) {
    auto& run = nPlusOneRuns_[group];
    if (!run) run = std::make_shared<NPlusOneRun>();
    return run;
}

void TrafficStore::refileNPlusOneCall(const TransactionPtr& t) {
    const std::optional<UUID> group = t->nPlusOneGroup();
    if (group == t->filedNPlusOneGroup_) return;
    if (const std::optional<UUID> old = std::exchange(t->filedNPlusOneGroup_, group)) unfileNPlusOneCall(t->id(), *old);
    if (group) nPlusOneRun(*group)->insert(t);
}

void TrafficStore::unfileNPlusOneCall(const UUID& id, const UUID& group) {
    if (const auto run = nPlusOneRuns_.find(group); run != nPlusOneRuns_.end()) {
        auto calls = run->second->calls();
        std::erase_if(calls, [&](const TransactionPtr& call) { return call->id() == id; });
        const bool empty = calls.empty();
        run->second->setCalls(std::move(calls));
        if (empty) nPlusOneRuns_.erase(run);
    }
}

void TrafficStore::reconcileNPlusOneRuns(const ChangedIDs& ids) {
    // A call that left the list is found through the runs: one walk, only
    // when such an id comes, so a removal of many costs no more than one.
    std::unordered_map<UUID, std::pair<UUID, TransactionPtr>> gone;
    bool walked = false;
    for (const auto& id : ids) {
        if (const TransactionPtr t = transaction(id)) {
            refileNPlusOneCall(t);
            continue;
        }
        if (!std::exchange(walked, true)) {
            std::unordered_set<UUID> missing;
            for (const auto& other : ids) {
                if (!transactionIndex_.contains(other)) missing.insert(other);
            }
            for (const auto& [group, run] : nPlusOneRuns_) {
                for (const auto& call : run->calls()) {
                    if (call->filedNPlusOneGroup_ == group && missing.contains(call->id())) {
                        gone.try_emplace(call->id(), group, call);
                    }
                }
            }
        }
        const auto found = gone.find(id);
        if (found == gone.end()) continue;
        const auto [group, call] = std::move(found->second);
        gone.erase(found);
        call->filedNPlusOneGroup_.reset();
        unfileNPlusOneCall(id, group);
    }
}

std::unordered_map<UUID, UUID> TrafficStore::nPlusOneGroupOfCall() const {
    std::unordered_map<UUID, UUID> filed;
    for (const auto& [group, run] : nPlusOneRuns_) {
        for (const auto& call : run->calls()) {
            if (call->filedNPlusOneGroup_ == group) filed.emplace(call->id(), group);
        }
    }
    return filed;
}

void TrafficStore::rebuildNPlusOneRuns() {
    std::unordered_map<UUID, std::vector<TransactionPtr>> groups;
    for (const auto& t : transactions_) {
        t->filedNPlusOneGroup_ = t->nPlusOneGroup();
        if (const auto& group = t->nPlusOneGroup()) groups[*group].push_back(t);
    }
    std::erase_if(nPlusOneRuns_, [&](auto& item) {
        if (groups.contains(item.first)) return false;
        if (!item.second->calls().empty()) item.second->setCalls({});
        return true;
    });
    for (auto& [group, calls] : groups) {
        const auto run = nPlusOneRun(group);
        if (run->calls() != calls) run->setCalls(std::move(calls));
    }
}

// --- pause and edits -------------------------------------------------------

void TrafficStore::setPaused(bool paused) {
    VYRE_ASSERT_MAIN();
    if (paused == isPaused_) return;
    isPaused_ = paused;
    notify(Property::isPaused);
    ingress_->paused.store(paused, std::memory_order_release);
    recordMirrorChange({}, false);
}

void TrafficStore::setHighlightColor(std::optional<HighlightColor> color, const UUID& id) {
    VYRE_ASSERT_MAIN();
    HttpTransaction* t = find(id);
    if (!t) return;
    t->setHighlightColor(color == t->highlightColor() ? std::nullopt : color);
    recordMirrorChange({id}, false);
}

void TrafficStore::setNextSequenceNumber(std::int64_t value) {
    if (value == nextSequenceNumber_) return;
    nextSequenceNumber_ = value;
    notify(Property::nextSequenceNumber);
}

void TrafficStore::index(const TransactionPtr& transaction) {
    transactionIndex_[transaction->id()] = static_cast<std::int64_t>(transactions_.size());
    notify(Property::transactionIndex);
    transactions_.push_back(transaction);
    notify(Property::transactions);
}

void TrafficStore::removeTransactions(const std::unordered_set<UUID>& ids) {
    VYRE_ASSERT_MAIN();
    for (const auto& journal : rowJournals_) {
        auto& removed = journal->pending_.removed;
        if (!journal->pending_.all) removed.insert(removed.end(), ids.begin(), ids.end());
    }
    nPlusOneDetector_.forgetTransactions(ids);
    std::erase_if(transactions_, [&](const TransactionPtr& t) {
        if (!ids.contains(t->id())) return false;
        forgetKept(*t);
        return true;
    });
    if (captureMemoryBudget_) std::erase_if(keptBodies_, [&](const KeptBody& entry) { return ids.contains(entry.id); });
    ++listShrinks_;
    notify(Property::transactions);
    reindex();  // the next sequence number keeps counting
    recordListChange(std::vector<UUID>(ids.begin(), ids.end()), false);
}

void TrafficStore::clear() {
    VYRE_ASSERT_MAIN();
    reassignedIDs_.clear();
    duplicateDetector_.reset();
    nPlusOneDetector_.reset();
    for (const auto& t : transactions_) forgetKept(*t);
    keptBodies_.clear();
    capturedBodyBytes_ = 0;
    capturedExchangeBytes_ = 0;
    releasedExchangeCount_ = 0;
    firstExchangeReleaseTime_.reset();
    lastReleaseNoticeTime_.reset();
    wholeReleaseBlocked_ = false;
    transactions_.clear();
    ++listShrinks_;
    notify(Property::transactions);
    transactionIndex_.clear();
    notify(Property::transactionIndex);
    hostCounts_.clear();
    notify(Property::hostCounts);
    clientRoster_.removeAll();
    notify(Property::clientRoster);
    setNextSequenceNumber(1);
    recordListChange({}, true);
}

void TrafficStore::reindex() {
    transactionIndex_.clear();
    hostCounts_.clear();
    clientRoster_.removeAll();
    for (std::size_t i = 0; i < transactions_.size(); ++i) {
        const auto& t = *transactions_[i];
        transactionIndex_[t.id()] = static_cast<std::int64_t>(i);
        ++hostCounts_[t.host()];
        clientRoster_.record(t);
    }
    // Told once each, after the whole walk.
    notify(Property::transactionIndex);
    notify(Property::hostCounts);
    notify(Property::clientRoster);
}

void TrafficStore::rebuildDerivedState() {
    reindex();
    std::int64_t largest = 0;
    for (const auto& t : transactions_) largest = std::max(largest, t->sequenceNumber());
    setNextSequenceNumber(largest + 1);
}

// --- host queries -----------------------------------------------------------

std::vector<std::string> TrafficStore::hosts() const {
    std::vector<std::string> result;
    result.reserve(hostCounts_.size());
    for (const auto& [host, count] : hostCounts_) result.push_back(host);
    std::sort(result.begin(), result.end());
    return result;
}

std::vector<std::pair<std::string, std::int64_t>> TrafficStore::hostsByRequestCount() const {
    std::vector<std::pair<std::string, std::int64_t>> result(hostCounts_.begin(), hostCounts_.end());
    std::sort(result.begin(), result.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    return result;
}

std::int64_t TrafficStore::requestCount(const std::string& host) const {
    const auto found = hostCounts_.find(host);
    return found == hostCounts_.end() ? 0 : found->second;
}

}  // namespace vyre
