#include "VyreCoreKit/Coordinator/ProxyCoordinator.hpp"

#include <asio/error.hpp>

#include <system_error>

#include "Platform/Foundation/Logger.hpp"
#include "ProxyEngine/Proxy/ProxyServer.hpp"
#include "ProxyEngine/Filter/FilterRule.hpp"
#include "ProxyEngine/Traffic/CaptureMemoryBudget.hpp"
#include "VyreCoreKit/Coordinator/Internal/ObservationStream.hpp"
#include "VyreCoreKit/Coordinator/Internal/SharedOutcome.hpp"
#include "VyreFoundation/Client/AdvertisedHost.hpp"
#include "VyreFoundation/Localization/CatalogError.hpp"
#include "VyreDatabase/Stores/RuleReads.hpp"

namespace vyre {
namespace {

const Logger& coordinatorLogger() {
    static const Logger instance("VyreCore");
    return instance;
}

std::exception_ptr cancellation() {
    return std::make_exception_ptr(std::system_error(asio::error::operation_aborted));
}

// The engine's ProxyServer as the coordinator sees it.
class EngineProxyServer final : public ProxyServerControlling {
public:
    EngineProxyServer(const ProxyConfiguration& configuration, const ProxyCoordinator::ServerParts& parts)
        : server_(configuration, parts.trafficStore.ingest()) {
        server_.setRuleEngines(parts.rules);
    }
    std::optional<ProxyEndpoint> boundEndpoint() const override { return server_.boundEndpoint(); }
    std::shared_ptr<const CertificateAuthority> certificateAuthority() const override {
        return server_.certificateAuthority();
    }
    Task<void> start() override { return server_.start(); }
    Task<void> stop() override { return server_.stop(); }
    void setInspectedHosts(const std::vector<std::string>& hosts) override { server_.setInspectedHosts(hosts); }

private:
    ProxyServer server_;
};

// Asked before every send; a coordinator that is gone cancels the send.
Task<RequestSender::ProxyConnection> connectionOf(std::weak_ptr<ProxyCoordinator> weak,
                                                  RequestSender::ProxyConnection (*connect)(ProxyCoordinator&)) {
    auto coordinator = weak.lock();
    if (!coordinator) std::rethrow_exception(cancellation());
    co_return connect(*coordinator);
}

}  // namespace

// The first-capture probe watcher: lets the probe's requests through while
// capture is paused and yields the row of every capture that belongs to it.
class ProxyCoordinator::ProbeWatcher final : public TrafficVerificationObserver {
public:
    ProbeWatcher(CaptureProbeMatcher matcher, AsyncStream<TrafficRow>::Continuation continuation)
        : matcher_(std::move(matcher)), continuation_(std::move(continuation)) {}

    // Event loops: reads only the immutable matcher.
    bool acceptsVerificationRequest(const TrafficVerificationRequest& request) override { return matcher_.matches(request); }
    bool isVerificationTransaction(TrafficStore&, const HttpTransaction& transaction) override {
        return matcher_.matches(transaction.url(), transaction.isHTTPS(), transaction.startTime(),
                                transaction.clientAddress());
    }
    void didUpdateVerificationTransaction(TrafficStore&, const HttpTransaction& transaction) override {
        continuation_.yield(TrafficRow::of(transaction));
    }
    void finish() { continuation_.finish(); }

private:
    const CaptureProbeMatcher matcher_;
    AsyncStream<TrafficRow>::Continuation continuation_;
};

// MARK: - Making

std::shared_ptr<ProxyCoordinator> ProxyCoordinator::make(ProxyConfiguration configuration,
                                                         AdvertisedHostProvider advertisedHostProvider,
                                                         ProxyServerFactory proxyServerFactory) {
    auto coordinator = std::make_shared<ProxyCoordinator>(Passkey{}, std::move(configuration),
                                                          std::move(advertisedHostProvider), std::move(proxyServerFactory));
    std::weak_ptr<ProxyCoordinator> weak = coordinator;
    coordinator->requestSender_.setConnectionProvider([weak] {
        return connectionOf(weak, [](ProxyCoordinator& c) { return c.senderConnection(); });
    });
    return coordinator;
}

ProxyCoordinator::ProxyCoordinator(Passkey, ProxyConfiguration configuration,
                                   AdvertisedHostProvider advertisedHostProvider, ProxyServerFactory proxyServerFactory)
    : recordingFeed_(std::make_shared<RecordingFeed>()),
      ruleEngines_(mapLocalEngine_, rewriteEngine_, breakpointEngine_),
      configuration_(std::move(configuration)),
      advertisedHostProvider_(std::move(advertisedHostProvider)),
      proxyServerFactory_(std::move(proxyServerFactory)) {
    trafficStore_.setRecordingObserver(recordingFeed_);
    trafficStore_.setCaptureMemoryBudget(CaptureMemoryBudget::fromEnvironment());
}

ProxyCoordinator::~ProxyCoordinator() {
    matchCountSaving_.cancel();
    if (probeWatcher_) probeWatcher_->finish();
    // The server's loops reach the store and the engines: it ends first.
    proxyServer_.reset();
}

std::string ProxyCoordinator::advertisedHost(const std::string& bindAddress) {
    return AdvertisedHost::forBindAddress(bindAddress);
}

std::shared_ptr<ProxyServerControlling> ProxyCoordinator::makeProxyServer(const ProxyConfiguration& configuration,
                                                                          const ServerParts& parts) {
    return std::make_shared<EngineProxyServer>(configuration, parts);
}

// MARK: - Lifecycle

Task<ProxyEndpoint> ProxyCoordinator::start() {
    VYRE_ASSERT_MAIN();
    auto self = shared_from_this();
    while (stopTask_) {
        auto stopping = stopTask_;
        co_await stopping->result();  // its error is the caller's
        if (stopTask_ == stopping) stopTask_.reset();
    }
    if (proxyServer_) {
        if (effectiveEndpoint_) co_return *effectiveEndpoint_;
        // A server that failed to clean up: stop it, then start afresh.
        co_await stop();
        auto endpoint = co_await start();
        co_return endpoint;
    }
    if (startTask_) {
        auto joined = startTask_;
        const auto generation = *startTaskGeneration_;
        auto endpoint = co_await joined->result();
        if (generation != lifecycleGeneration_) std::rethrow_exception(cancellation());
        co_return endpoint;
    }

    const auto generation = ++lifecycleGeneration_;
    auto task = StartOutcome::launch([self, generation] { return self->runStart(generation); });
    startTask_ = task;
    startTaskGeneration_ = generation;
    std::optional<ProxyEndpoint> endpoint;
    std::exception_ptr failure;
    try {
        endpoint = co_await task->result();
    } catch (...) {
        failure = std::current_exception();
    }
    if (startTaskGeneration_ == generation) {
        startTask_.reset();
        startTaskGeneration_.reset();
    }
    if (failure) std::rethrow_exception(failure);
    if (lifecycleGeneration_ != generation) std::rethrow_exception(cancellation());
    co_return *endpoint;
}

Task<ProxyEndpoint> ProxyCoordinator::runStart(std::uint64_t generation) {
    clearListening();
    const ProxyConfiguration started = configuration_;
    const ServerParts parts{trafficStore_, breakpointEngine_, mapLocalEngine_, rewriteEngine_, ruleEngines_.handle()};
    auto server = proxyServerFactory_(started, parts);

    std::exception_ptr failure;
    try {
        co_await server->start();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure && lifecycleGeneration_ != generation) failure = cancellation();
    const auto bound = failure ? std::nullopt : server->boundEndpoint();
    if (!failure && !bound) failure = std::make_exception_ptr(ProxyCoordinatorError::missingBoundEndpoint());

    if (!failure) {
        auto hosts = started.inspectedHosts;
        if (configuration_.inspectedHosts != hosts) {
            hosts = configuration_.inspectedHosts;
            server->setInspectedHosts(hosts);
        }
        auto active = started;
        active.inspectedHosts = std::move(hosts);
        std::optional<ProxyCertificate> certificate;
        if (auto authority = server->certificateAuthority()) {
            try {
                certificate = ProxyCertificate::of(*authority);
            } catch (const std::exception& error) {
                coordinatorLogger().warning("The proxy runs without its root certificate: " + std::string(error.what()));
            }
        }
        const auto advertisedEndpoint = advertised(*bound);
        setProxyServer(server);
        assign(Property::boundEndpoint, boundEndpoint_, bound);
        assign(Property::effectiveEndpoint, effectiveEndpoint_, std::optional(advertisedEndpoint));
        assign(Property::activeConfiguration, activeConfiguration_, std::optional(std::move(active)));
        assign(Property::certificate, certificate_, std::move(certificate));
        co_return advertisedEndpoint;
    }

    std::exception_ptr stopFailure;
    try {
        co_await server->stop();
    } catch (...) {
        stopFailure = std::current_exception();
    }
    if (!stopFailure) {
        if (lifecycleGeneration_ == generation) {
            setProxyServer(nullptr);
            clearListening();
        }
        std::rethrow_exception(failure);
    }
    // Kept, so that the next start or stop stops it again.
    setProxyServer(server);
    clearListening();
    throw ProxyCoordinatorError::cleanupFailed(catalogMessage(stopFailure));
}

Task<void> ProxyCoordinator::stop() {
    VYRE_ASSERT_MAIN();
    auto self = shared_from_this();
    if (stopTask_) {
        auto joined = stopTask_;
        co_await joined->result();
        co_return;
    }
    const auto generation = ++lifecycleGeneration_;
    auto start = startTask_;
    auto task = StopOutcome::launch([self, start] { return self->runStop(start); });
    stopTask_ = task;
    std::exception_ptr failure;
    try {
        co_await task->result();
    } catch (...) {
        failure = std::current_exception();
    }
    if (lifecycleGeneration_ == generation) {
        stopTask_.reset();
        startTask_.reset();
        startTaskGeneration_.reset();
    }
    if (failure) std::rethrow_exception(failure);
}

Task<bool> ProxyCoordinator::runStop(std::shared_ptr<StartOutcome> start) {
    if (start) {
        // Its clean-up, when it finds itself superseded, happens in there.
        try {
            co_await start->result();
        } catch (...) {
        }
    }
    if (auto server = proxyServer_) {
        std::exception_ptr failure;
        try {
            co_await server->stop();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) throw ProxyCoordinatorError::stopFailed(catalogMessage(failure));
        setProxyServer(nullptr);
    }
    clearListening();
    co_return true;
}

void ProxyCoordinator::clearListening() {
    assign(Property::boundEndpoint, boundEndpoint_, std::nullopt);
    assign(Property::effectiveEndpoint, effectiveEndpoint_, std::nullopt);
    assign(Property::activeConfiguration, activeConfiguration_, std::nullopt);
    assign(Property::certificate, certificate_, std::nullopt);
}

void ProxyCoordinator::setProxyServer(std::shared_ptr<ProxyServerControlling> server) {
    assignObservedAlways(registrar_, Property::proxyServer, proxyServer_, std::move(server));
}

void ProxyCoordinator::setConfiguration(ProxyConfiguration configuration) {
    assign(Property::configuration, configuration_, std::move(configuration));
}

ProxyEndpoint ProxyCoordinator::advertised(const ProxyEndpoint& bound) const {
    if (!ProxyConfiguration::isWildcardAddress(bound)) return bound;
    return ProxyEndpoint{advertisedHostProvider_(bound.host), bound.port};
}

RequestSender::ProxyConnection ProxyCoordinator::senderConnection() const {
    if (stopTask_ || !boundEndpoint_) throw ProxyCoordinatorError::proxyNotRunning();
    RequestSender::ProxyConnection connection;
    connection.endpoint = *boundEndpoint_;
    // Always over the loopback interface of the listener's family.
    if (ProxyConfiguration::isWildcardAddress(*boundEndpoint_))
        connection.endpoint.host = boundEndpoint_->host.find(':') != std::string::npos ? "::1" : "127.0.0.1";
    if (proxyServer_) {
        if (auto authority = proxyServer_->certificateAuthority()) connection.certificateDER = authority->caCertificateDER();
    }
    return connection;
}

const std::vector<std::string>& ProxyCoordinator::currentInspectedHosts() const {
    return proxyServer_ && activeConfiguration_ ? activeConfiguration_->inspectedHosts : configuration_.inspectedHosts;
}

std::shared_ptr<const CertificateAuthority> ProxyCoordinator::runningCertificateAuthority() const {
    return proxyServer_ ? proxyServer_->certificateAuthority() : nullptr;
}

std::pair<std::vector<TrafficBodies>, std::optional<std::int64_t>> ProxyCoordinator::bodies(std::int64_t after,
                                                                                          std::int64_t byteBudget) const {
    std::vector<TrafficBodies> page;
    std::int64_t bytes = 0;
    for (const auto& transaction : trafficStore_.transactions()) {
        if (transaction->sequenceNumber() <= after) continue;
        if (!page.empty() && bytes >= byteBudget) return {std::move(page), page.back().row.sequenceNumber};
        auto found = trafficStore_.bodies(transaction->id());
        if (!found) continue;
        bytes += found->byteCount();
        page.push_back(std::move(*found));
    }
    return {std::move(page), std::nullopt};
}

// MARK: - Listener

ProxyListener ProxyCoordinator::proxyListener() const {
    return ProxyListener{boundEndpoint_, effectiveEndpoint_, activeConfiguration_, certificate_, lifecycleGeneration_};
}

AsyncStream<ProxyListener> ProxyCoordinator::proxyListenerUpdates() {
    auto last = std::make_shared<std::optional<ProxyListener>>();
    return detail::observationStream<ProxyListener>(
        weak_from_this(),
        [last](ProxyCoordinator& coordinator, const AsyncStream<ProxyListener>::Continuation& out) {
            auto listener = coordinator.proxyListener();
            if (*last == listener) return;
            *last = listener;
            out.yield(std::move(listener));
        },
        [](ProxyCoordinator& coordinator, const std::shared_ptr<detail::Wake>& wake) {
            std::vector<ObservationToken> tokens;
            for (auto property : {Property::boundEndpoint, Property::effectiveEndpoint, Property::activeConfiguration,
                                  Property::certificate})
                tokens.push_back(coordinator.observe(property, detail::waking(wake)));
            return tokens;
        });
}

Task<ProxyEndpoint> ProxyCoordinator::startProxy(ProxyConfiguration configuration) {
    setConfiguration(std::move(configuration));
    auto endpoint = co_await start();
    co_return endpoint;
}

Task<void> ProxyCoordinator::stopProxy() {
    std::exception_ptr failure;
    try {
        co_await stop();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) coordinatorLogger().error("Couldn't stop the proxy: " + catalogMessage(failure));
}

std::optional<ProxyEndpoint> ProxyCoordinator::refreshAdvertisedEndpoint() {
    if (!boundEndpoint_) return std::nullopt;
    auto endpoint = advertised(*boundEndpoint_);
    assign(Property::effectiveEndpoint, effectiveEndpoint_, std::optional(endpoint));
    return endpoint;
}

ProxyEndpoint ProxyCoordinator::advertisedEndpoint(const ProxyEndpoint& bound) { return advertised(bound); }

void ProxyCoordinator::setInspectedHosts(std::vector<std::string> hosts) {
    configuration_.inspectedHosts = hosts;
    registrar_.notify(static_cast<ObservationRegistrar::Property>(Property::configuration));
    if (proxyServer_ && activeConfiguration_) {
        proxyServer_->setInspectedHosts(hosts);
        activeConfiguration_->inspectedHosts = std::move(hosts);
        registrar_.notify(static_cast<ObservationRegistrar::Property>(Property::activeConfiguration));
    }
}

// MARK: - Traffic and breakpoints

void ProxyCoordinator::clearTraffic() { trafficStore_.clear(); }
void ProxyCoordinator::setCapturePaused(bool paused) { trafficStore_.setPaused(paused); }
void ProxyCoordinator::setHighlightColor(std::optional<HighlightColor> color, const UUID& transactionID) {
    trafficStore_.setHighlightColor(color, transactionID);
}
void ProxyCoordinator::deleteTransactions(const std::unordered_set<UUID>& transactionIDs) {
    trafficStore_.removeTransactions(transactionIDs);
}
void ProxyCoordinator::setBreakpointsArmed(bool armed) { breakpointEngine_.setArmed(armed); }
void ProxyCoordinator::resumeInterception(const UUID& interceptionID, BreakpointInterception edited) {
    breakpointEngine_.resumeInterception(interceptionID, edited);
}
void ProxyCoordinator::resumeInterceptionUnchanged(const UUID& interceptionID) {
    breakpointEngine_.resumeInterceptionUnchanged(interceptionID);
}
void ProxyCoordinator::dropInterception(const UUID& interceptionID) { breakpointEngine_.dropInterception(interceptionID); }

AsyncStream<BreakpointQueueSnapshot> ProxyCoordinator::breakpointQueue() {
    return detail::observationStream<BreakpointQueueSnapshot>(
        weak_from_this(),
        [](ProxyCoordinator& coordinator, const AsyncStream<BreakpointQueueSnapshot>::Continuation& out) {
            out.yield(coordinator.breakpointEngine_.snapshot());
        },
        [](ProxyCoordinator& coordinator, const std::shared_ptr<detail::Wake>& wake) {
            std::vector<ObservationToken> tokens;
            tokens.push_back(coordinator.breakpointEngine_.observe(BreakpointEngine::Property::isArmed, detail::waking(wake)));
            tokens.push_back(
                coordinator.breakpointEngine_.observe(BreakpointEngine::Property::activeInterceptions, detail::waking(wake)));
            return tokens;
        });
}

Task<BreakpointQueueSnapshot> ProxyCoordinator::currentBreakpointQueue() { co_return breakpointEngine_.snapshot(); }

AsyncStream<TrafficMirrorBatch> ProxyCoordinator::trafficBatches() {
    auto lastVersion = std::make_shared<std::int64_t>(-1);
    return detail::observationStream<TrafficMirrorBatch>(
        weak_from_this(),
        [lastVersion](ProxyCoordinator& coordinator, const AsyncStream<TrafficMirrorBatch>::Continuation& out) {
            auto batch = coordinator.trafficStore_.mirrorBatch(*lastVersion);
            if (batch.version == *lastVersion) return;
            *lastVersion = batch.version;
            out.yield(std::move(batch));
        },
        [](ProxyCoordinator& coordinator, const std::shared_ptr<detail::Wake>& wake) {
            std::vector<ObservationToken> tokens;
            tokens.push_back(coordinator.trafficStore_.observe(TrafficStore::Property::updateVersion, detail::waking(wake)));
            return tokens;
        },
        trafficCoalescing);
}

Task<std::optional<TrafficBodies>> ProxyCoordinator::bodies(UUID transactionID) {
    co_return trafficStore_.bodies(transactionID);
}

Task<std::optional<std::vector<TrafficSearchMatch>>> ProxyCoordinator::searchMatches(
    std::vector<TrafficSearchCondition> conditions, std::vector<UUID> transactionIDs) {
    TrafficSearch::Subjects subjects;
    for (const auto& id : transactionIDs) {
        if (auto transaction = trafficStore_.transaction(id)) subjects.emplace_back(id, searchSubject(*transaction, conditions));
    }
    auto matches = co_await TrafficSearch::matches(std::move(conditions), std::move(subjects));
    co_return std::optional(std::move(matches));
}

Task<std::optional<std::string>> ProxyCoordinator::sendRequest(RepeatableRequest request, bool appliesRules,
                                                               UUID transactionID) {
    auto self = shared_from_this();
    auto failure = co_await requestSender_.send(std::move(request), appliesRules, transactionID);
    co_return failure;
}

AsyncStream<TrafficRow> ProxyCoordinator::watchProbe(CaptureProbeMatcher matcher) {
    VYRE_ASSERT_MAIN();
    auto [stream, continuation] = AsyncStream<TrafficRow>::make();
    if (probeWatcher_) probeWatcher_->finish();
    auto watcher = std::make_shared<ProbeWatcher>(std::move(matcher), continuation);
    probeWatcher_ = watcher;
    trafficStore_.setVerificationObserver(watcher);
    std::weak_ptr<ProxyCoordinator> weakSelf = weak_from_this();
    std::weak_ptr<ProbeWatcher> weakWatcher = watcher;
    continuation.onTermination([weakSelf, weakWatcher] {
        MainExecutor::shared().post([weakSelf, weakWatcher] {
            auto self = weakSelf.lock();
            auto watcher = weakWatcher.lock();
            // A newer watcher took over: it stays.
            if (!self || !watcher || self->probeWatcher_ != watcher) return;
            self->probeWatcher_.reset();
            self->trafficStore_.setVerificationObserver({});
        });
    });
    return std::move(stream);
}

RecordingSubscription ProxyCoordinator::recordingEvents() { return recordingFeed_->subscribe(); }

std::optional<std::int64_t> ProxyCoordinator::takenPort() const {
    // Only a port in use makes the listener try the next one.
    if (!boundEndpoint_ || !activeConfiguration_ || activeConfiguration_->port <= 0) return std::nullopt;
    if (boundEndpoint_->port == activeConfiguration_->port) return std::nullopt;
    return activeConfiguration_->port;
}

void ProxyCoordinator::recordingStateChanged(bool isRecording) {
    assign(Property::isRecordingSession, isRecordingSession_, isRecording);
}

Task<std::vector<TrafficBodies>> ProxyCoordinator::fullCapture() {
    std::vector<TrafficBodies> all;
    for (const auto& transaction : trafficStore_.transactions()) {
        if (auto found = trafficStore_.bodies(transaction->id())) all.push_back(std::move(*found));
    }
    co_return all;
}

// MARK: - Rules

Task<void> ProxyCoordinator::loadRules(UUID spaceID) {
    VYRE_ASSERT_MAIN();
    auto self = shared_from_this();
    assign(Property::activeSpaceID, activeSpaceID_, std::optional(spaceID));
    if (!ruleDatabase_) co_return;
    const auto load = ++ruleLoadGeneration_;
    const bool readsLimits = !mapLocalEngine_.matchCounts().empty();
    struct Read {
        ActiveRules rules;
        std::optional<std::unordered_set<UUID>> limitedMapLocalRuleIDs;
    };
    auto database = ruleDatabase_;
    auto readRules = [spaceID, readsLimits](Database& db) {
        Read read{RuleReads::activeRules(spaceID, db), std::nullopt};
        if (readsLimits) read.limitedMapLocalRuleIDs = RuleReads::limitedMapLocalRuleIDs(db);
        return read;
    };
    std::optional<Read> read;
    std::exception_ptr failure;
    try {
        read = co_await database->asyncRead(std::move(readRules));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        coordinatorLogger().error("Couldn't read the rules of Space " + spaceID.uuidString() + ": " + catalogMessage(failure));
        co_return;
    }
    // A later load is under way or done: its rules are the newer ones.
    if (load != ruleLoadGeneration_) co_return;

    const auto& tree = read->rules.tree;
    breakpointEngine_.setRules(std::move(read->rules.breakpoints));
    mapLocalEngine_.setRules(std::move(read->rules.mapLocal));
    rewriteEngine_.setRules(std::move(read->rules.rewrite));
    applyFolderStates(tree);
    if (read->limitedMapLocalRuleIDs) {
        const auto& limited = *read->limitedMapLocalRuleIDs;
        bool stale = false;
        for (const auto& [ruleID, count] : mapLocalEngine_.matchCounts()) stale = stale || !limited.contains(ruleID);
        if (stale) mapLocalEngine_.retainMatchCounts(limited);
    }
    setAgentRuleIDs(tree.agentRuleIDs());
    applyBreakpointScope();
}

void ProxyCoordinator::rulesChanged(const UUID& spaceID) {
    assign(Property::activeSpaceID, activeSpaceID_, std::optional(spaceID));
    spawnOnMain([self = shared_from_this(), spaceID]() -> Task<void> { co_await self->loadRules(spaceID); });
}

void ProxyCoordinator::setAttended(bool attended) {
    assign(Property::isAttended, isAttended_, attended);
    applyBreakpointScope();
}

void ProxyCoordinator::setAgentRuleIDs(std::unordered_set<UUID> ids) {
    assign(Property::agentRuleIDs, agentRuleIDs_, std::move(ids));
}

void ProxyCoordinator::applyBreakpointScope() {
    if (isAttended_) {
        breakpointEngine_.setPausingRuleIDs(std::nullopt);
        return;
    }
    breakpointEngine_.setPausingRuleIDs(agentRuleIDs_);
    const auto held = breakpointEngine_.activeInterceptions();
    for (const auto& interception : held) {
        if (!agentRuleIDs_.contains(interception.matchedRule.id))
            breakpointEngine_.resumeInterceptionUnchanged(interception.id);
    }
}

void ProxyCoordinator::setRules(std::optional<std::vector<BreakpointRule>> breakpoints,
                                std::optional<std::vector<MapLocalRule>> mapLocal,
                                std::optional<std::vector<RewriteRule>> rewrite) {
    if (breakpoints) breakpointEngine_.setRules(std::move(*breakpoints));
    if (mapLocal) mapLocalEngine_.setRules(std::move(*mapLocal));
    if (rewrite) rewriteEngine_.setRules(std::move(*rewrite));
}

void ProxyCoordinator::applyFolderStates(const std::optional<RuleTree>& tree) {
    breakpointEngine_.setInactiveRuleIDs(inactiveRuleIDs(RuleTree::Kind::breakpoint, tree));
    mapLocalEngine_.setInactiveRuleIDs(inactiveRuleIDs(RuleTree::Kind::mapLocal, tree));
    rewriteEngine_.setInactiveRuleIDs(inactiveRuleIDs(RuleTree::Kind::rewrite, tree));
}

std::unordered_set<UUID> ProxyCoordinator::inactiveRuleIDs(RuleTree::Kind kind, const std::optional<RuleTree>& tree) {
    std::unordered_set<UUID> ids;
    if (!tree) return ids;
    for (const auto& applied : tree->appliedRules(kind)) {
        if (!applied.isActive) ids.insert(applied.id);
    }
    return ids;
}

// MARK: - Match counts

AsyncStream<CoreClient::MatchCounts> ProxyCoordinator::mapLocalMatchCounts() {
    return detail::observationStream<MatchCounts>(
        weak_from_this(),
        [](ProxyCoordinator& coordinator, const AsyncStream<MatchCounts>::Continuation& out) {
            out.yield(coordinator.mapLocalEngine_.matchCounts());
        },
        [](ProxyCoordinator& coordinator, const std::shared_ptr<detail::Wake>& wake) {
            std::vector<ObservationToken> tokens;
            tokens.push_back(coordinator.mapLocalEngine_.observe(MapLocalEngine::Property::matchCounts, detail::waking(wake)));
            return tokens;
        });
}

Task<CoreClient::MatchCounts> ProxyCoordinator::currentMapLocalMatchCounts() { co_return mapLocalEngine_.matchCounts(); }

void ProxyCoordinator::resetMapLocalMatchCounts(const std::unordered_set<UUID>& ruleIDs) {
    mapLocalEngine_.resetMatchCounts(ruleIDs);
}

void ProxyCoordinator::attachMatchCountStore(MapLocalMatchCountStore store) {
    VYRE_ASSERT_MAIN();
    mapLocalEngine_.restoreMatchCounts(store.load());
    auto lastSaved = mapLocalEngine_.matchCounts();
    auto counts = std::make_shared<AsyncStream<MatchCounts>>(mapLocalMatchCounts());
    matchCountSaving_.cancel();
    matchCountSaving_ = spawnOnMain([counts, store = std::move(store), lastSaved = std::move(lastSaved)]() mutable -> Task<void> {
        for (;;) {
            auto next = co_await counts->next();
            if (!next) co_return;
            if (*next == lastSaved) continue;
            store.save(*next);
            lastSaved = std::move(*next);
        }
    });
}

}  // namespace vyre
