#include "ProxyEngine/Traffic/TrafficStore.hpp"

#include <algorithm>
#include <type_traits>
#include <variant>

#include "Platform/Foundation/Logger.hpp"
#include "Platform/Foundation/MainExecutor.hpp"
#include "Platform/Foundation/Text.hpp"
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
    std::int64_t size = body ? static_cast<std::int64_t>(body->size()) : 0;
    for (const auto& header : headers) size += characterCount(header.name) + characterCount(header.value) + 4;
    return size;
}

}  // namespace

// The transaction is made on the capturing thread (its memory is not the
// main thread's to find) and placed in the list on the main thread.
struct TrafficStore::CapturedRequest {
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

}  // namespace

struct TrafficStore::IngestStep {
    std::variant<CapturedRequest, CapturedResponse, FailureStep, UpgradeStep, MessageStep, RuleStep,
                 ModifiedResponseStep, NoticeStep>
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
            if constexpr (std::is_same_v<Step, CapturedRequest>) {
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

void TrafficStore::Ingest::recordRequest(UUID id, std::string method, Shared<URL> url, Shared<std::string> host,
                                         Shared<HeaderPairs> headers, std::optional<SharedBytes> body, bool isHTTPS,
                                         Date startTime, std::optional<std::string> clientAddress,
                                         Shared<std::optional<TrafficClientApp>> clientApp, bool isSentByVyre) const {
    if (!ingress_) return;
    const Date reception = Date::now();
    bool isProbe = false;
    if (!isSentByVyre && ingress_->paused.load(std::memory_order_acquire)) {
        std::lock_guard lock(ingress_->mutex);
        const auto observer = ingress_->verificationObserver.lock();
        if (!observer || !observer->acceptsVerificationRequest(TrafficVerificationRequest{*url, isHTTPS, reception, clientAddress})) {
            return;
        }
        isProbe = true;
    }
    const std::int64_t size = messageSize(headers, body);
    // Kept as long as the traffic: beside the captured bytes, not on the heap.
    auto transaction = std::allocate_shared<HttpTransaction>(
        CapturedMemoryAllocator<HttpTransaction>(), id, 0, startTime, std::move(method), std::move(url), std::move(host),
        std::move(headers), std::move(body), size, isHTTPS, ConnectionState::requestSent, std::move(clientAddress),
        std::move(clientApp));
    transaction->setRequestSentTime(std::max(reception, startTime));
    transaction->setIsSentByVyre(isSentByVyre);
    handOver(IngestStep{CapturedRequest{id, std::move(transaction), isProbe}});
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

void TrafficStore::recordRequest(UUID id, std::string method, Shared<URL> url, Shared<std::string> host,
                                 Shared<HeaderPairs> headers, std::optional<SharedBytes> body, bool isHTTPS,
                                 Date startTime, std::optional<std::string> clientAddress,
                                 Shared<std::optional<TrafficClientApp>> clientApp, bool isSentByVyre) {
    ingest().recordRequest(id, std::move(method), std::move(url), std::move(host), std::move(headers), std::move(body),
                           isHTTPS, startTime, std::move(clientAddress), std::move(clientApp), isSentByVyre);
}

void TrafficStore::recordResponse(UUID id, std::int64_t statusCode, std::string statusMessage,
                                  Shared<std::optional<HeaderPairs>> headers, std::optional<SharedBytes> body,
                                  std::optional<Date> firstByteTime, bool isComplete) {
    ingest().recordResponse(id, statusCode, std::move(statusMessage), std::move(headers), std::move(body), firstByteTime,
                            isComplete);
}

void TrafficStore::markFailed(UUID id) { ingest().markFailed(id); }
void TrafficStore::markWebSocket(UUID id) { ingest().markWebSocket(id); }
void TrafficStore::appendWebSocketMessage(WebSocketMessage message, UUID id) {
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

void TrafficStore::addCapturedRequest(CapturedRequest&& r) {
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
    t->setResponseHeaders(std::move(r.headers));
    t->setResponseBody(std::move(r.body));
    t->setResponseSize(r.size);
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
    if (!t) return;
    t->appendWebSocketMessage(std::move(message));
    t->setWebSocketMessageCount(t->webSocketMessageCount() + 1);
    recordMirrorChange({id}, false);
    if (const auto recorder = recordingObserver_.lock()) {
        const auto sortOrder = static_cast<std::int64_t>(t->webSocketMessages().size()) - 1;
        recorder->didAppendWebSocketMessage(*this, t->webSocketMessages().back(), sortOrder, *t);
    }
}

void TrafficStore::applyAppliedRule(const AppliedRule& rule, const UUID& id) {
    VYRE_ASSERT_MAIN();
    const std::uint64_t shrinks = listShrinks_;
    const TransactionPtr t = transaction(id);
    if (!t || !t->appendAppliedRule(rule)) return;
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
    t->setModifiedResponse(std::move(response));
    recordMirrorChange({id}, false);
    if (const auto recorder = recordingObserver_.lock()) recorder->didModifyResponse(*this, *t);
}

void TrafficStore::applyNotice(std::string text, const UUID& id) {
    VYRE_ASSERT_MAIN();
    HttpTransaction* t = find(id);
    if (!t) return;
    t->appendNotice(std::move(text));
    recordMirrorChange({id}, false);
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
    std::erase_if(transactions_, [&](const TransactionPtr& t) { return ids.contains(t->id()); });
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
