#include "VyreFoundation/Client/UnavailableCoreClient.hpp"

#include "Platform/Foundation/Logger.hpp"
#include "VyreFoundation/Localization/StringCatalog.hpp"

namespace vyre {

namespace {

constexpr std::string_view kCoreUnavailable = "Vyre's core isn't running. Try again.";

void dropped(std::string_view operation) {
    static const Logger logger("CoreClient");
    logger.critical("No core in this view's environment; dropped " + std::string(operation));
}

// A stream that has already ended: its reader stops at once.
template <class T>
AsyncStream<T> finishedStream() {
    auto [stream, continuation] = AsyncStream<T>::make();
    continuation.finish();
    return std::move(stream);
}

}  // namespace

CoreUnavailable::CoreUnavailable() : english_(kCoreUnavailable) {}

std::string CoreUnavailable::message(const Locale& locale) const { return StringCatalog::localized(kCoreUnavailable, locale); }

Task<ProxyEndpoint> UnavailableCoreClient::startProxy(ProxyConfiguration) {
    dropped("startProxy(with:)");
    throw CoreUnavailable();
    co_return ProxyEndpoint{};
}

Task<void> UnavailableCoreClient::stopProxy() {
    dropped("stopProxy()");
    co_return;
}

std::optional<ProxyEndpoint> UnavailableCoreClient::refreshAdvertisedEndpoint() {
    dropped("refreshAdvertisedEndpoint()");
    return std::nullopt;
}

void UnavailableCoreClient::setInspectedHosts(std::vector<std::string>) { dropped("setInspectedHosts(_:)"); }
void UnavailableCoreClient::clearTraffic() { dropped("clearTraffic()"); }
void UnavailableCoreClient::setCapturePaused(bool) { dropped("setCapturePaused(_:)"); }
void UnavailableCoreClient::setHighlightColor(std::optional<HighlightColor>, const UUID&) {
    dropped("setHighlightColor(_:forTransaction:)");
}
void UnavailableCoreClient::deleteTransactions(const std::unordered_set<UUID>&) { dropped("deleteTransactions(_:)"); }
void UnavailableCoreClient::setBreakpointsArmed(bool) { dropped("setBreakpointsArmed(_:)"); }
void UnavailableCoreClient::resumeInterception(const UUID&, BreakpointInterception) { dropped("resumeInterception(_:with:)"); }
void UnavailableCoreClient::resumeInterceptionUnchanged(const UUID&) { dropped("resumeInterceptionUnchanged(_:)"); }
void UnavailableCoreClient::dropInterception(const UUID&) { dropped("dropInterception(_:)"); }

AsyncStream<BreakpointQueueSnapshot> UnavailableCoreClient::breakpointQueue() {
    dropped("breakpointQueue()");
    return finishedStream<BreakpointQueueSnapshot>();
}

Task<BreakpointQueueSnapshot> UnavailableCoreClient::currentBreakpointQueue() {
    dropped("currentBreakpointQueue()");
    co_return BreakpointQueueSnapshot{};
}

void UnavailableCoreClient::rulesChanged(const UUID&) { dropped("rulesChanged(inSpace:)"); }

AsyncStream<CoreClient::MatchCounts> UnavailableCoreClient::mapLocalMatchCounts() {
    dropped("mapLocalMatchCounts()");
    return finishedStream<MatchCounts>();
}

Task<CoreClient::MatchCounts> UnavailableCoreClient::currentMapLocalMatchCounts() {
    dropped("currentMapLocalMatchCounts()");
    co_return MatchCounts{};
}

void UnavailableCoreClient::resetMapLocalMatchCounts(const std::unordered_set<UUID>&) {
    dropped("resetMapLocalMatchCounts(_:)");
}

AsyncStream<TrafficMirrorBatch> UnavailableCoreClient::trafficBatches() {
    dropped("trafficBatches()");
    return finishedStream<TrafficMirrorBatch>();
}

Task<std::optional<TrafficBodies>> UnavailableCoreClient::bodies(UUID) {
    dropped("bodies(for:)");
    co_return std::nullopt;
}

Task<std::optional<std::vector<TrafficSearchMatch>>> UnavailableCoreClient::searchMatches(std::vector<TrafficSearchCondition>,
                                                                                          std::vector<UUID>) {
    dropped("searchMatches(_:in:)");
    co_return std::nullopt;
}

Task<std::optional<std::string>> UnavailableCoreClient::sendRequest(RepeatableRequest, bool, UUID) {
    dropped("sendRequest(_:appliesRules:transactionID:)");
    co_return std::string(sendFailure);
}

AsyncStream<TrafficRow> UnavailableCoreClient::watchProbe(CaptureProbeMatcher) {
    dropped("watchProbe(_:)");
    return finishedStream<TrafficRow>();
}

RecordingSubscription UnavailableCoreClient::recordingEvents() {
    dropped("recordingEvents()");
    return RecordingSubscription::finished();
}

void UnavailableCoreClient::recordingStateChanged(bool) { dropped("recordingStateChanged(_:)"); }

Task<std::vector<TrafficBodies>> UnavailableCoreClient::fullCapture() {
    dropped("fullCapture()");
    co_return std::vector<TrafficBodies>{};
}

Task<std::optional<std::string>> sendRequest(CoreClient& client, RepeatableRequest request) {
    co_return co_await client.sendRequest(std::move(request), true, UUID::timeOrdered());
}

std::shared_ptr<CoreClient> CoreClientEnvironment::coreClient() {
    if (!client_) client_ = std::make_shared<UnavailableCoreClient>();
    return client_;
}

}  // namespace vyre
