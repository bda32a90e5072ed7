#include "VyreCoreKit/Remote/RemoteCoreClient.hpp"

#include <asio/error.hpp>
#include <unistd.h>

#include <system_error>
#include <utility>

#include "Platform/Foundation/MainExecutor.hpp"
#include "VyreCoreKit/Coordinator/ProxyCoordinator.hpp"
#include "VyreCoreKit/Wire/PayloadFrameCoder.hpp"
#include "VyreFoundation/Client/UnavailableCoreClient.hpp"
#include "VyreMCPProtocol/Socket/UnixSocket.hpp"

namespace vyre {

namespace {
using ConnectError = RemoteCoreClient::ConnectError;

std::vector<UUID> asList(const std::unordered_set<UUID>& ids) { return {ids.begin(), ids.end()}; }
}  // namespace

RemoteCoreClient::RemoteCoreClient(Passkey, std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}

RemoteCoreClient::~RemoteCoreClient() { channel_->close(); }

// MARK: - Connecting

Task<std::shared_ptr<RemoteCoreClient>> RemoteCoreClient::connect(std::string socketPath, std::string appVersion,
                                                                  SleepClock::Duration handshakeTimeout,
                                                                  std::int64_t revision,
                                                                  std::shared_ptr<SleepClock> clock) {
    VYRE_ASSERT_MAIN();
    int fd = -1;
    try {
        fd = UnixSocket::connect(socketPath);
    } catch (const UnixSocket::Failure&) {
        throw ConnectError(ConnectError::Kind::unreachable);
    }
    auto channel = std::make_shared<Channel>(fd);
    MCPWire::Hello hello;
    hello.role = MCPWire::Role::app;
    hello.bridgeVersion = std::move(appVersion);
    hello.pid = static_cast<std::int32_t>(::getpid());
    channel->send(MCPWire::Message(hello).frame());
    auto client = std::make_shared<RemoteCoreClient>(Passkey{}, channel);

    const auto deadline = clock->now() + handshakeTimeout;
    TaskHandle timeout = spawnOnMain([clock, deadline, channel]() -> Task<void> {
        co_await clock->sleep(deadline);
        channel->close();
    });
    auto fail = [&](ConnectError error) {
        timeout.cancel();
        channel->close();
        return error;
    };

    auto awaitAnswer = [client](Resumer<std::optional<MCPWire::Message>> resumer) {
        client->handshake_.emplace(std::move(resumer));
        client->startReader();
    };
    std::optional<MCPWire::Message> answer =
        co_await suspendUntilResumed<std::optional<MCPWire::Message>>(std::move(awaitAnswer));
    if (const auto* reject = answer ? answer->as<MCPWire::Reject>() : nullptr) {
        throw fail(ConnectError(ConnectError::Kind::refused, reject->reason));
    }
    if (!answer || !answer->as<MCPWire::Welcome>()) throw fail(ConnectError(ConnectError::Kind::noWelcome));
CoreRequest request{CoreRequest::Hello{revision}};

    std::optional<CoreReply> confirmed = co_await client->ask(std::move(request));
    const auto* core = confirmed ? std::get_if<CoreReply::Hello>(&confirmed->value) : nullptr;
    if (!core || core->revision != revision) throw fail(ConnectError(ConnectError::Kind::incompatible));

    if (!client->isClosed_) {
        auto awaitListener = [client](Resumer<void> resumer) {
            client->firstListener_.emplace(std::move(resumer));
            client->listenerSubscription_ = client->post({CoreRequest::SubscribeProxyListener{}});
        };
        co_await suspendUntilResumed<void>(std::move(awaitListener));
    }
    timeout.cancel();
    if (client->isClosed_) throw ConnectError(ConnectError::Kind::noWelcome);
    co_return client;
}

void RemoteCoreClient::startReader() {
    if (readerStarted_) return;
    readerStarted_ = true;
    std::weak_ptr<RemoteCoreClient> weak = weak_from_this();
    spawnOnMain([weak, channel = channel_]() -> Task<void> {
        while (true) {
            std::optional<WireFrame> frame = co_await channel->messages().next();
            if (!frame) break;
            auto client = weak.lock();
            if (!client) co_return;
            client->receive(std::move(*frame));
        }
        if (auto client = weak.lock()) client->disconnected();
    });
}

// MARK: - Requests and routing

std::int64_t RemoteCoreClient::post(CoreRequest request) {
    const std::int64_t id = nextID_++;
    WireFrame frame;
    try {
        frame = PayloadFrameCoder::encode(CoreEnvelope::makeRequest(id, std::move(request)));
    } catch (...) {
        return id;  // the id is spent; nothing is written
    }
    channel_->send(frame);
    return id;
}

Task<std::optional<CoreReply>> RemoteCoreClient::ask(CoreRequest request) {
    VYRE_ASSERT_MAIN();
    if (isClosed_) co_return std::nullopt;
    const std::int64_t id = nextID_++;
    WireFrame frame;
    try {
        frame = PayloadFrameCoder::encode(CoreEnvelope::makeRequest(id, std::move(request)));
    } catch (...) {
        co_return std::nullopt;  // never sent, so no reply will come
    }
    auto self = shared_from_this();
    auto enlist = [self, id, frame = std::move(frame)](Resumer<std::optional<CoreReply>> resumer) {
        self->pending_.emplace(id, std::move(resumer));
        self->channel_->send(frame);
    };
    co_return co_await suspendUntilResumed<std::optional<CoreReply>>(std::move(enlist));
}

void RemoteCoreClient::close() { channel_->close(); }

Task<void> RemoteCoreClient::closed() {
    const std::shared_ptr<Channel> channel = channel_;
    co_await channel->closed();
}

namespace {
template <class Table, class T>
void deliver(Table& table, std::int64_t id, T value) {
    if (auto found = table.find(id); found != table.end()) found->second.yield(std::move(value));
}
}  // namespace

void RemoteCoreClient::receive(WireFrame frame) {
    if (handshake_) {
        auto resumer = std::move(*handshake_);
        handshake_.reset();
        resumer.resume(MCPWire::Message::fromFrame(frame));
        return;
    }
    std::optional<CoreEnvelope> envelope;
    try {
        envelope = PayloadFrameCoder::decodeCoreEnvelope(frame);
    } catch (...) {
        return;
    }
    if (!envelope || !envelope->id) return;
    const std::int64_t id = *envelope->id;
    if (envelope->type == CoreProtocol::replyType) {
        auto asker = pending_.find(id);
        if (asker == pending_.end()) return;
        auto resumer = std::move(asker->second);
        pending_.erase(asker);
        resumer.resume(std::move(envelope->reply));
        return;
    }
    if (envelope->type != CoreProtocol::eventType || !envelope->event) return;
    using E = CoreEvent;
    auto& event = envelope->event->value;
    if (auto* traffic = std::get_if<E::Traffic>(&event)) {
        deliver(trafficSubscribers_, id, std::move(traffic->batch));
    } else if (auto* queue = std::get_if<E::BreakpointQueue>(&event)) {
        deliver(queueSubscribers_, id, std::move(queue->snapshot));
    } else if (auto* counts = std::get_if<E::MapLocalMatchCounts>(&event)) {
        deliver(matchCountSubscribers_, id, std::move(counts->counts));
    } else if (auto* listener = std::get_if<E::ProxyListenerChanged>(&event)) {
        if (listenerSubscription_ != id) return;
        if (refreshesInFlight_ == 0) setProxyListener(std::move(listener->listener));
        if (firstListener_) std::exchange(firstListener_, std::nullopt)->resume();
    } else if (auto* recording = std::get_if<E::Recording>(&event)) {
        deliver(recordingSubscribers_, id, std::move(recording->event));
    } else if (auto* probe = std::get_if<E::Probe>(&event)) {
        deliver(probeSubscribers_, id, std::move(probe->row));
    } else if (auto* call = std::get_if<E::ToolCall>(&event)) {
        if (toolCallSubscription_ == id && toolHandler_) runToolCall(std::move(call->call));
    } else if (auto* clients = std::get_if<E::MCPClients>(&event)) {
        deliver(clientSubscribers_, id, std::move(clients->clients));
    } else if (auto* activity = std::get_if<E::MCPActivity>(&event)) {
        deliver(activitySubscribers_, id, std::move(activity->entries));
    } else if (auto* sync = std::get_if<E::Sync>(&event)) {
        deliver(syncSubscribers_, id, std::move(sync->state));
    }
}

namespace {
template <class Table>
void finishAll(Table& table) {
    auto taken = std::exchange(table, {});
    for (auto& [id, continuation] : taken) continuation.finish();
}
}  // namespace

void RemoteCoreClient::disconnected() {
    if (isClosed_) return;
    auto self = shared_from_this();
    isClosed_ = true;
    channel_->close();
    if (handshake_) std::exchange(handshake_, std::nullopt)->resume(std::nullopt);
    if (firstListener_) std::exchange(firstListener_, std::nullopt)->resume();
    if (proxyListener_.bound) setProxyListener(stoppedListener());
    for (auto& [id, resumer] : std::exchange(pending_, {})) resumer.resume(std::nullopt);
    finishAll(trafficSubscribers_);
    finishAll(queueSubscribers_);
    finishAll(matchCountSubscribers_);
    finishAll(recordingSubscribers_);
    finishAll(probeSubscribers_);
    finishAll(clientSubscribers_);
    finishAll(activitySubscribers_);
    finishAll(syncSubscribers_);
    if (auto callback = std::exchange(onDisconnect, nullptr)) callback();
}

void RemoteCoreClient::setProxyListener(ProxyListener listener) {
    assignObserved(registrar_, Property::proxyListener, proxyListener_, std::move(listener));
}

ProxyListener RemoteCoreClient::stoppedListener() const {
    ProxyListener stopped;
    stopped.generation = proxyListener_.generation + 1;  // wraps at the top
    return stopped;
}

// MARK: - Streams

template <class T>
AsyncStream<T> RemoteCoreClient::subscribe(CoreRequest request, Subscribers<T> RemoteCoreClient::*table,
                                           bool endsSubscription, std::int64_t* subscriptionID) {
    auto [stream, continuation] = AsyncStream<T>::make();
    if (isClosed_) {
        continuation.finish();
        return std::move(stream);
    }
    const std::int64_t id = post(std::move(request));
    if (subscriptionID) *subscriptionID = id;
    if (endsSubscription) {
        std::weak_ptr<RemoteCoreClient> weak = weak_from_this();
        continuation.onTermination([weak, table, id] {
            MainExecutor::shared().post([weak, table, id] {
                auto client = weak.lock();
                if (!client || !((*client).*table).erase(id)) return;
                client->post({CoreRequest::Unsubscribe{id}});
            });
        });
    }
    ((*this).*table).emplace(id, continuation);
    return std::move(stream);
}

AsyncStream<BreakpointQueueSnapshot> RemoteCoreClient::breakpointQueue() {
    return subscribe<BreakpointQueueSnapshot>({CoreRequest::SubscribeBreakpointQueue{}}, &RemoteCoreClient::queueSubscribers_, false);
}
AsyncStream<CoreClient::MatchCounts> RemoteCoreClient::mapLocalMatchCounts() {
    return subscribe<MatchCounts>({CoreRequest::SubscribeMapLocalMatchCounts{}}, &RemoteCoreClient::matchCountSubscribers_, false);
}
AsyncStream<TrafficMirrorBatch> RemoteCoreClient::trafficBatches() {
    return subscribe<TrafficMirrorBatch>({CoreRequest::SubscribeTraffic{}}, &RemoteCoreClient::trafficSubscribers_, false);
}
AsyncStream<std::vector<ConnectedClient>> RemoteCoreClient::mcpClients() {
    return subscribe<std::vector<ConnectedClient>>({CoreRequest::SubscribeMCPClients{}}, &RemoteCoreClient::clientSubscribers_, false);
}
AsyncStream<std::vector<MCPActivityLog::Entry>> RemoteCoreClient::mcpActivity() {
    return subscribe<std::vector<MCPActivityLog::Entry>>({CoreRequest::SubscribeMCPActivity{}}, &RemoteCoreClient::activitySubscribers_, false);
}
AsyncStream<TrafficRow> RemoteCoreClient::watchProbe(CaptureProbeMatcher matcher) {
    return subscribe<TrafficRow>({CoreRequest::WatchProbe{std::move(matcher)}}, &RemoteCoreClient::probeSubscribers_, true);
}
AsyncStream<SpacesSync> RemoteCoreClient::syncStates() {
    return subscribe<SpacesSync>({CoreRequest::SubscribeSync{}}, &RemoteCoreClient::syncSubscribers_, true);
}

RecordingSubscription RemoteCoreClient::recordingEvents() {
    if (isClosed_) return RecordingSubscription::finished();
    std::int64_t id = 0;
    auto events = subscribe<RecordingEvent>({CoreRequest::SubscribeRecording{}}, &RemoteCoreClient::recordingSubscribers_, true, &id);
    std::weak_ptr<RemoteCoreClient> weak = weak_from_this();
    auto end = [weak, id]() -> Task<void> {
        auto client = weak.lock();
        if (!client || !client->recordingSubscribers_.contains(id)) co_return;
        CoreRequest request{CoreRequest::Unsubscribe{id}};
        co_await client->ask(std::move(request));
        auto entry = client->recordingSubscribers_.find(id);
        if (entry == client->recordingSubscribers_.end()) co_return;
        auto continuation = entry->second;
        client->recordingSubscribers_.erase(entry);
        continuation.finish();
    };
    return RecordingSubscription{std::move(events), std::move(end)};
}

// MARK: - Proxy

Task<ProxyEndpoint> RemoteCoreClient::startProxy(ProxyConfiguration configuration) {
    CoreRequest request{CoreRequest::StartProxy{std::move(configuration)}};
    std::optional<CoreReply> answer = co_await ask(std::move(request));
    if (answer) {
        if (auto* started = std::get_if<CoreReply::ProxyStarted>(&answer->value)) {
            setProxyListener(std::move(started->listener));
            co_return started->endpoint;
        }
        if (const auto* failed = std::get_if<CoreReply::Failed>(&answer->value)) {
            if (failed->failure.isCancellation()) throw std::system_error(asio::error::operation_aborted);
            throw CoreFailure(failed->failure.message(), failed->failure.description(), false,
                              failed->failure.isExplained());
        }
    }
    throw CoreUnavailable();
}

Task<void> RemoteCoreClient::stopProxy() {
    CoreRequest request{CoreRequest::StopProxy{}};
    std::optional<CoreReply> answer = co_await ask(std::move(request));
    if (answer) {
        if (auto* listener = std::get_if<CoreReply::Listener>(&answer->value)) {
            setProxyListener(std::move(listener->listener));
            co_return;
        }
        if (const auto* failed = std::get_if<CoreReply::Failed>(&answer->value)) throw failed->failure;
    }
    setProxyListener(stoppedListener());
}

ProxyEndpoint RemoteCoreClient::advertisedEndpoint(const ProxyEndpoint& bound) {
    if (!ProxyConfiguration::isWildcardAddress(bound)) return bound;
    return ProxyEndpoint{ProxyCoordinator::advertisedHost(bound.host), bound.port};
}

std::optional<ProxyEndpoint> RemoteCoreClient::refreshAdvertisedEndpoint() {
    if (!proxyListener_.bound) return std::nullopt;
    const ProxyEndpoint advertised = advertisedEndpoint(*proxyListener_.bound);
    auto listener = proxyListener_;
    listener.advertised = advertised;
    setProxyListener(std::move(listener));
    ++refreshesInFlight_;
    spawnOnMain([self = shared_from_this()]() -> Task<void> {
        CoreRequest request{CoreRequest::RefreshAdvertisedEndpoint{}};
        std::optional<CoreReply> answer = co_await self->ask(std::move(request));
        --self->refreshesInFlight_;
        if (!answer) co_return;
        if (auto* listener = std::get_if<CoreReply::Listener>(&answer->value)) {
            self->setProxyListener(std::move(listener->listener));
        }
    });
    return advertised;
}

// MARK: - Posted

void RemoteCoreClient::setInspectedHosts(std::vector<std::string> hosts) {
    post({CoreRequest::SetInspectedHosts{std::move(hosts)}});
}
void RemoteCoreClient::clearTraffic() { post({CoreRequest::ClearTraffic{}}); }
void RemoteCoreClient::setCapturePaused(bool paused) { post({CoreRequest::SetCapturePaused{paused}}); }
void RemoteCoreClient::setHighlightColor(std::optional<HighlightColor> color, const UUID& transactionID) {
    post({CoreRequest::SetHighlightColor{color, transactionID}});
}
void RemoteCoreClient::deleteTransactions(const std::unordered_set<UUID>& transactionIDs) {
    post({CoreRequest::DeleteTransactions{asList(transactionIDs)}});
}
void RemoteCoreClient::setBreakpointsArmed(bool armed) { post({CoreRequest::SetBreakpointsArmed{armed}}); }
void RemoteCoreClient::resumeInterception(const UUID& interceptionID, BreakpointInterception edited) {
    post({CoreRequest::ResumeInterception{interceptionID, std::move(edited)}});
}
void RemoteCoreClient::resumeInterceptionUnchanged(const UUID& interceptionID) {
    post({CoreRequest::ResumeInterceptionUnchanged{interceptionID}});
}
void RemoteCoreClient::dropInterception(const UUID& interceptionID) { post({CoreRequest::DropInterception{interceptionID}}); }
void RemoteCoreClient::rulesChanged(const UUID& spaceID) { post({CoreRequest::RulesChanged{spaceID}}); }
void RemoteCoreClient::resetMapLocalMatchCounts(const std::unordered_set<UUID>& ruleIDs) {
    post({CoreRequest::ResetMapLocalMatchCounts{asList(ruleIDs)}});
}
void RemoteCoreClient::recordingStateChanged(bool isRecording) { post({CoreRequest::RecordingStateChanged{isRecording}}); }

// MARK: - Asked

Task<BreakpointQueueSnapshot> RemoteCoreClient::currentBreakpointQueue() {
    CoreRequest request{CoreRequest::CurrentBreakpointQueue{}};
    std::optional<CoreReply> answer = co_await ask(std::move(request));
    if (auto* queue = answer ? std::get_if<CoreReply::BreakpointQueue>(&answer->value) : nullptr) {
        co_return std::move(queue->snapshot);
    }
    co_return BreakpointQueueSnapshot{};
}

Task<CoreClient::MatchCounts> RemoteCoreClient::currentMapLocalMatchCounts() {
    CoreRequest request{CoreRequest::CurrentMapLocalMatchCounts{}};
    std::optional<CoreReply> answer = co_await ask(std::move(request));
    if (auto* counts = answer ? std::get_if<CoreReply::MapLocalMatchCounts>(&answer->value) : nullptr) {
        co_return std::move(counts->counts);
    }
    co_return MatchCounts{};
}

Task<std::optional<TrafficBodies>> RemoteCoreClient::bodies(UUID transactionID) {
    CoreRequest request{CoreRequest::Bodies{transactionID}};
    std::optional<CoreReply> answer = co_await ask(std::move(request));
    if (auto* bodies = answer ? std::get_if<CoreReply::Bodies>(&answer->value) : nullptr) co_return std::move(bodies->bodies);
    co_return std::nullopt;
}

Task<std::optional<std::vector<TrafficSearchMatch>>> RemoteCoreClient::searchMatches(
    std::vector<TrafficSearchCondition> conditions, std::vector<UUID> transactionIDs) {
    CoreRequest request{CoreRequest::SearchMatches{std::move(conditions), std::move(transactionIDs)}};
    std::optional<CoreReply> answer = co_await ask(std::move(request));
    if (auto* matches = answer ? std::get_if<CoreReply::SearchMatches>(&answer->value) : nullptr) {
        co_return std::move(matches->matches);
    }
    co_return std::nullopt;
}

Task<std::optional<std::string>> RemoteCoreClient::sendRequest(RepeatableRequest repeatable, bool appliesRules,
                                                               UUID transactionID) {
    CoreRequest request{CoreRequest::SendRequest{std::move(repeatable), appliesRules, transactionID}};
    std::optional<CoreReply> answer = co_await ask(std::move(request));
    if (auto* result = answer ? std::get_if<CoreReply::SendResult>(&answer->value) : nullptr) {
        co_return std::move(result->failure);
    }
    co_return std::string(sendFailureText);
}

Task<std::vector<TrafficBodies>> RemoteCoreClient::fullCapture() {
    std::vector<TrafficBodies> all;
    std::int64_t cursor = CoreProtocol::firstCapturePageCursor;
    while (true) {
        CoreRequest request{CoreRequest::CapturePage{cursor}};
        std::optional<CoreReply> answer = co_await ask(std::move(request));
        auto* page = answer ? std::get_if<CoreReply::CapturePage>(&answer->value) : nullptr;
        if (!page) co_return all;
        for (auto& bodies : page->transactions) all.push_back(std::move(bodies));
        if (!page->next) co_return all;
        cursor = *page->next;
    }
}

// MARK: - Tool calls

void RemoteCoreClient::serveToolCalls(ToolHandler handler) {
    toolHandler_ = std::move(handler);
    if (!toolCallSubscription_ && !isClosed_) toolCallSubscription_ = post({CoreRequest::ServeToolCalls{}});
}

void RemoteCoreClient::runToolCall(CoreToolCall call) {
    spawnOnMain([self = shared_from_this(), handler = toolHandler_, call = std::move(call)]() -> Task<void> {
        const std::int64_t number = call.call;
        ToolResult result = co_await handler(call);
        self->post({CoreRequest::ToolResult{number, CoreToolAnswer{std::move(result.texts), result.isError}}});
    });
}

// MARK: - Sync and sharing

Task<bool> RemoteCoreClient::sync(CoreSyncCommand command) {
    CoreRequest request{CoreRequest::Sync{std::move(command)}};
    std::optional<CoreReply> answer = co_await ask(std::move(request));
    const auto* flag = answer ? std::get_if<CoreReply::Flag>(&answer->value) : nullptr;
    co_return flag && flag->value;
}

Task<void> RemoteCoreClient::setSyncFollowed(bool follows) {
    CoreRequest request{CoreRequest::SyncFollowed{follows}};
    co_await ask(std::move(request));
}

Task<std::optional<SyncClient>> RemoteCoreClient::syncClient() {
    CoreRequest request{CoreRequest::SyncAvailable{}};
    std::optional<CoreReply> answer = co_await ask(std::move(request));
    const auto* flag = answer ? std::get_if<CoreReply::Flag>(&answer->value) : nullptr;
    if (!flag || !flag->value) co_return std::nullopt;
    std::weak_ptr<RemoteCoreClient> weak = weak_from_this();
    auto command = [weak](CoreSyncCommand command) -> Task<bool> {
        auto client = weak.lock();
        if (!client) co_return false;
        co_return co_await client->sync(std::move(command));
    };
    SyncClient sync;
    sync.states = [weak]() -> Task<AsyncStream<SpacesSync>> {
        if (auto client = weak.lock()) co_return client->syncStates();
        auto [stream, continuation] = AsyncStream<SpacesSync>::make();
        continuation.finish();
        co_return std::move(stream);
    };
    sync.setEnabled = [command](bool enabled) { return command({CoreSyncCommand::SetEnabled{enabled}}); };
    sync.syncNow = [command] { return command({CoreSyncCommand::SyncNow{}}); };
    sync.fetchRemoteChanges = [command] { return command({CoreSyncCommand::FetchRemoteChanges{}}); };
    sync.refreshAccountStatus = [weak]() -> Task<void> {
        auto client = weak.lock();
        if (!client) co_return;
        CoreRequest request{CoreRequest::Sync{{CoreSyncCommand::RefreshAccountStatus{}}}};
        co_await client->ask(std::move(request));
    };
    sync.refreshSharing = [command] { return command({CoreSyncCommand::RefreshSharing{}}); };
    sync.dismissAccountChange = [weak] {
        if (auto client = weak.lock()) client->post({CoreRequest::Sync{{CoreSyncCommand::DismissAccountChange{}}}});
    };
    sync.dismissError = [weak] {
        if (auto client = weak.lock()) client->post({CoreRequest::Sync{{CoreSyncCommand::DismissError{}}}});
    };
    co_return sync;
}

Task<CoreReply> RemoteCoreClient::sharing(CoreSharingCommand command) {
    CoreRequest request{CoreRequest::Sharing{std::move(command)}};
    std::optional<CoreReply> answer = co_await ask(std::move(request));
    if (!answer) throw CoreUnavailable();
    if (const auto* failed = std::get_if<CoreReply::Failed>(&answer->value)) throw failed->failure;
    co_return std::move(*answer);
}

Task<std::optional<SpaceSharingClient>> RemoteCoreClient::sharingClient() {
    CoreRequest request{CoreRequest::SharingAvailable{}};
    std::optional<CoreReply> answer = co_await ask(std::move(request));
    const auto* flag = answer ? std::get_if<CoreReply::Flag>(&answer->value) : nullptr;
    if (!flag || !flag->value) co_return std::nullopt;
    std::weak_ptr<RemoteCoreClient> weak = weak_from_this();
    auto send = [weak](CoreSharingCommand command) -> Task<CoreReply> {
        auto client = weak.lock();
        if (!client) throw CoreUnavailable();
        co_return co_await client->sharing(std::move(command));
    };
    using S = CoreSharingCommand;
    SpaceSharingClient sharing;
    sharing.spaceIDs = [send]() -> Task<std::vector<UUID>> {
        CoreSharingCommand request{S::SpaceIDs{}};
        CoreReply reply = co_await send(std::move(request));
        if (auto* ids = std::get_if<CoreReply::SharingSpaceIDs>(&reply.value)) co_return std::move(ids->ids);
        throw CoreUnavailable();
    };
    sharing.context = [send](UUID space) -> Task<std::optional<SpaceSharingContext>> {
        CoreSharingCommand request{S::Context{space}};
        CoreReply reply = co_await send(std::move(request));
        auto* context = std::get_if<CoreReply::SharingContext>(&reply.value);
        if (!context) throw CoreUnavailable();
        if (!context->context) co_return std::nullopt;
        co_return SpaceSharingContext{std::move(context->context->record), std::move(context->context->projection)};
    };
    sharing.prepareForSharing = [send]() -> Task<void> {
        CoreSharingCommand command{S::Prepare{}};
        co_await send(std::move(command));
    };
    sharing.createShare = [send](SpaceRecord space) -> Task<SharedBytes> {
        CoreSharingCommand request{S::CreateShare{std::move(space)}};
        CoreReply reply = co_await send(std::move(request));
        auto* share = std::get_if<CoreReply::Share>(&reply.value);
        if (!share || !share->shareArchive) throw CoreUnavailable();
        if (share->shareArchive->empty()) throw CloudShareArchive::Unreadable();
        co_return std::move(*share->shareArchive);
    };
    sharing.existingShare = [send](UUID space) -> Task<std::optional<SharedBytes>> {
        CoreSharingCommand request{S::ExistingShare{space}};
        CoreReply reply = co_await send(std::move(request));
        auto* share = std::get_if<CoreReply::Share>(&reply.value);
        if (!share) throw CoreUnavailable();
        if (share->shareArchive && share->shareArchive->empty()) throw CloudShareArchive::Unreadable();
        co_return std::move(share->shareArchive);
    };
    sharing.acceptShare = [send](SharedBytes metadata) -> Task<void> {
        CoreSharingCommand command{S::AcceptShare{std::move(metadata)}};
        co_await send(std::move(command));
    };
    sharing.stopSharing = [send](SpaceRecord space) -> Task<void> {
        CoreSharingCommand command{S::StopSharing{std::move(space)}};
        co_await send(std::move(command));
    };
    sharing.refreshAfterSharing = [send]() -> Task<void> {
        CoreSharingCommand command{S::RefreshAfterSharing{}};
        co_await send(std::move(command));
    };
    co_return sharing;
}

}  // namespace vyre
