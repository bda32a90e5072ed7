#include "VyreCoreKit/AppSession/CoreAppSession.hpp"

#include <algorithm>
#include <exception>
#include <unordered_set>
#include <utility>

#include "Platform/Foundation/MainExecutor.hpp"
#include "VyreCoreKit/Wire/PayloadFrameCoder.hpp"
#include "VyreFoundation/Client/UnavailableCoreClient.hpp"

namespace vyre {

// Marks a pump's end for whoever waits for it (an ended recording).
struct CoreAppSession::Completion {
    bool finished = false;
    std::vector<Resumer<void>> waiters;

    void finish() {
        finished = true;
        for (auto& waiter : std::exchange(waiters, {})) waiter.resume();
    }
    static Task<void> wait(std::shared_ptr<Completion> completion) {
        if (completion->finished) co_return;
        auto enlist = [completion](Resumer<void> resumer) { completion->waiters.push_back(std::move(resumer)); };
        co_await suspendUntilResumed<void>(std::move(enlist));
    }
};

namespace {

void sendEnvelope(const CoreAppSession::Send& send, const CoreEnvelope& envelope) {
    WireFrame frame;
    try {
        frame = PayloadFrameCoder::encode(envelope);
    } catch (...) {
        return;  // a message that cannot be written is dropped
    }
    send(std::move(frame));
}

// Reads a stream and sends each element as one event under `id`. Holds no
// reference to the session.
template <class T, class Wrap>
Task<void> pumpEvents(std::function<Task<AsyncStream<T>>()> source, std::int64_t id, CoreAppSession::Send send,
                      Wrap wrap, std::shared_ptr<void> completion, std::function<void()> finished) {
    struct AtEnd {
        std::function<void()> action;
        ~AtEnd() { action(); }
    } atEnd{std::move(finished)};
    (void)completion;
    // A task spawned on the main thread runs at once up to its first wait;
    // the subscription's `done` goes out after this returns, and must come
    // before its first event.
    const auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);
    AsyncStream<T> stream = co_await source();
    while (true) {
        std::optional<T> element = co_await stream.next();
        if (!element) break;
        CoreEvent event{wrap(std::move(*element))};
        sendEnvelope(send, CoreEnvelope::makeEvent(id, std::move(event)));
    }
}

std::unordered_set<UUID> asSet(const std::vector<UUID>& ids) { return {ids.begin(), ids.end()}; }

}  // namespace

std::shared_ptr<CoreAppSession> CoreAppSession::make(std::shared_ptr<ProxyCoordinator> core, Parts parts) {
    return std::make_shared<CoreAppSession>(Passkey{}, std::move(core), std::move(parts));
}

std::shared_ptr<CoreAppSession> CoreAppSession::bare(std::shared_ptr<ProxyCoordinator> core, Send send) {
    Parts parts;
    parts.send = std::move(send);
    return make(std::move(core), std::move(parts));
}

std::function<void(AsyncStream<WireFrame>, CoreAppSession::Send)> CoreAppSession::handlerMaker(
    std::shared_ptr<ProxyCoordinator> core) {
    return [core](AsyncStream<WireFrame> frames, Send send) {
        auto shared = std::make_shared<AsyncStream<WireFrame>>(std::move(frames));
        MainExecutor::shared().post([core, shared, send = std::move(send)]() mutable {
            auto session = bare(core, std::move(send));
            spawnOnMain([session, shared]() -> Task<void> { co_await session->run(std::move(*shared)); });
        });
    };
}

CoreAppSession::CoreAppSession(Passkey, std::shared_ptr<ProxyCoordinator> core, Parts parts)
    : core_(std::move(core)), parts_(std::move(parts)) {
    if (!parts_.toolCallTimeLimit) parts_.toolCallTimeLimit = standardToolCallTimeLimit;
    if (!parts_.clock) parts_.clock = SleepClock::continuous();
}

SleepClock::Duration CoreAppSession::standardToolCallTimeLimit(const std::string&, const JSONValue& arguments) {
    std::int64_t own = 30;
    if (const JSONValue* given = arguments["timeout_seconds"]) {
        if (auto seconds = given->intValue()) own = std::clamp<std::int64_t>(*seconds, 0, 120);
    }
    return std::chrono::seconds(60 + own);
}

// MARK: - Serving the connection

Task<void> CoreAppSession::run(AsyncStream<WireFrame> frames) {
    VYRE_ASSERT_MAIN();
    auto self = shared_from_this();
    while (true) {
        std::optional<WireFrame> frame = co_await frames.next();
        if (!frame) break;
        std::optional<CoreEnvelope> envelope;
        try {
            envelope = PayloadFrameCoder::decodeCoreEnvelope(*frame);
        } catch (...) {
            continue;
        }
        if (!envelope || envelope->type != CoreProtocol::requestType || !envelope->id || !envelope->request) continue;
        handle(std::move(*envelope->request), *envelope->id);
    }
    co_await end();
}

void CoreAppSession::reply(CoreReply reply, std::int64_t id) {
    sendEnvelope(parts_.send, CoreEnvelope::makeReply(id, std::move(reply)));
}

void CoreAppSession::handle(CoreRequest request, std::int64_t id) {
    VYRE_ASSERT_MAIN();
    using R = CoreRequest;
    auto& value = request.value;
    if (std::holds_alternative<R::Hello>(value)) {
        reply({CoreReply::Hello{CoreProtocol::revision}}, id);
    } else if (auto* start = std::get_if<R::StartProxy>(&value)) {
        startProxy(std::move(start->configuration), id);
    } else if (std::holds_alternative<R::StopProxy>(value)) {
        stopProxy(id);
    } else if (std::holds_alternative<R::RefreshAdvertisedEndpoint>(value)) {
        core_->refreshAdvertisedEndpoint();
        reply({CoreReply::Listener{core_->proxyListener()}}, id);
    } else if (auto* hosts = std::get_if<R::SetInspectedHosts>(&value)) {
        core_->setInspectedHosts(std::move(hosts->hosts));
        reply({CoreReply::Done{}}, id);
    } else if (std::holds_alternative<R::ClearTraffic>(value)) {
        core_->trafficStore().clear();
        reply({CoreReply::Done{}}, id);
    } else if (auto* paused = std::get_if<R::SetCapturePaused>(&value)) {
        core_->trafficStore().setPaused(paused->paused);
        reply({CoreReply::Done{}}, id);
    } else if (auto* color = std::get_if<R::SetHighlightColor>(&value)) {
        core_->trafficStore().setHighlightColor(color->color, color->transaction);
        reply({CoreReply::Done{}}, id);
    } else if (auto* remove = std::get_if<R::DeleteTransactions>(&value)) {
        core_->trafficStore().removeTransactions(asSet(remove->ids));
        reply({CoreReply::Done{}}, id);
    } else if (auto* armed = std::get_if<R::SetBreakpointsArmed>(&value)) {
        core_->breakpointEngine().setArmed(armed->armed);
        reply({CoreReply::Done{}}, id);
    } else if (auto* resume = std::get_if<R::ResumeInterception>(&value)) {
        core_->breakpointEngine().resumeInterception(resume->interception, std::move(resume->edited));
        reply({CoreReply::Done{}}, id);
    } else if (auto* unchanged = std::get_if<R::ResumeInterceptionUnchanged>(&value)) {
        core_->breakpointEngine().resumeInterceptionUnchanged(unchanged->interception);
        reply({CoreReply::Done{}}, id);
    } else if (auto* drop = std::get_if<R::DropInterception>(&value)) {
        core_->breakpointEngine().dropInterception(drop->interception);
        reply({CoreReply::Done{}}, id);
    } else if (auto* rules = std::get_if<R::RulesChanged>(&value)) {
        core_->rulesChanged(rules->space);
        reply({CoreReply::Done{}}, id);
    } else if (std::holds_alternative<R::CurrentMapLocalMatchCounts>(value)) {
        reply({CoreReply::MapLocalMatchCounts{core_->mapLocalEngine().matchCounts()}}, id);
    } else if (auto* reset = std::get_if<R::ResetMapLocalMatchCounts>(&value)) {
        core_->mapLocalEngine().resetMatchCounts(asSet(reset->rules));
        reply({CoreReply::Done{}}, id);
    } else if (auto* bodies = std::get_if<R::Bodies>(&value)) {
        spawnOnMain([self = shared_from_this(), id, transaction = bodies->transaction]() -> Task<void> {
            std::optional<TrafficBodies> found = co_await self->core_->bodies(transaction);
            self->reply({CoreReply::Bodies{std::move(found)}}, id);
        });
    } else if (auto* search = std::get_if<R::SearchMatches>(&value)) {
        spawnOnMain([self = shared_from_this(), id, conditions = std::move(search->conditions),
                     ids = std::move(search->ids)]() mutable -> Task<void> {
            auto matches = co_await self->core_->searchMatches(std::move(conditions), std::move(ids));
            self->reply({CoreReply::SearchMatches{std::move(matches)}}, id);
        });
    } else if (std::holds_alternative<R::CurrentBreakpointQueue>(value)) {
        reply({CoreReply::BreakpointQueue{core_->breakpointEngine().snapshot()}}, id);
    } else if (auto* send = std::get_if<R::SendRequest>(&value)) {
        spawnOnMain([self = shared_from_this(), id, send = std::move(*send)]() mutable -> Task<void> {
            auto outcome = co_await self->core_->sendRequest(std::move(send.request), send.appliesRules, send.transactionID);
            self->reply({CoreReply::SendResult{std::move(outcome)}}, id);
        });
    } else if (auto* unsubscribe = std::get_if<R::Unsubscribe>(&value)) {
        this->unsubscribe(unsubscribe->subscription, id);
    } else if (auto* page = std::get_if<R::CapturePage>(&value)) {
        auto [transactions, next] = core_->bodies(page->after, CoreProtocol::capturePageByteBudget);
        reply({CoreReply::CapturePage{std::move(transactions), next}}, id);
    } else if (auto* recording = std::get_if<R::RecordingStateChanged>(&value)) {
        core_->recordingStateChanged(recording->isRecording);
        reply({CoreReply::Done{}}, id);
    } else if (std::holds_alternative<R::ServeToolCalls>(value)) {
        toolCallSubscription_ = id;
        reply({CoreReply::Done{}}, id);
    } else if (auto* result = std::get_if<R::ToolResult>(&value)) {
        answerToolCall(result->call, result->answer.result());
    } else if (std::holds_alternative<R::SyncAvailable>(value)) {
        reply({CoreReply::Flag{parts_.sync.has_value()}}, id);
    } else if (auto* sync = std::get_if<R::Sync>(&value)) {
        if (!parts_.sync) reply({CoreReply::Done{}}, id);
        else runSync(std::move(sync->command), id);
    } else if (auto* followed = std::get_if<R::SyncFollowed>(&value)) {
        followsSync_ = followed->follows;
        spawnOnMain([self = shared_from_this(), id, follows = followed->follows]() -> Task<void> {
            if (self->parts_.syncFollowed) co_await self->parts_.syncFollowed(follows);
            self->reply({CoreReply::Done{}}, id);
        });
    } else if (std::holds_alternative<R::SharingAvailable>(value)) {
        reply({CoreReply::Flag{parts_.sharing.has_value()}}, id);
    } else if (auto* sharing = std::get_if<R::Sharing>(&value)) {
        if (!parts_.sharing) reply(CoreReply::failed(std::make_exception_ptr(CoreUnavailable())), id);
        else runSharing(std::move(sharing->command), id);
    } else {
        subscribe(id, request);
    }
}

// MARK: - Proxy

void CoreAppSession::startProxy(ProxyConfiguration configuration, std::int64_t id) {
    spawnOnMain([self = shared_from_this(), id, configuration = std::move(configuration)]() mutable -> Task<void> {
        const bool wasBound = self->core_->proxyListener().bound.has_value();
        self->core_->setConfiguration(std::move(configuration));
        std::optional<ProxyEndpoint> endpoint;
        std::exception_ptr error;
        try {
            endpoint = co_await self->core_->start();
        } catch (...) {
            error = std::current_exception();
        }
        if (error) {
            self->reply(CoreReply::failed(error), id);
            co_return;
        }
        if (!wasBound) self->ownsProxy_ = true;
        self->reply({CoreReply::ProxyStarted{*endpoint, self->core_->proxyListener()}}, id);
    });
}

void CoreAppSession::stopProxy(std::int64_t id) {
    spawnOnMain([self = shared_from_this(), id]() -> Task<void> {
        std::exception_ptr error;
        try {
            co_await self->core_->stop();
        } catch (...) {
            error = std::current_exception();
        }
        if (error) {
            self->reply(CoreReply::failed(error), id);
            co_return;
        }
        self->ownsProxy_ = false;
        self->reply({CoreReply::Listener{self->core_->proxyListener()}}, id);
    });
}

// MARK: - Subscriptions

template <class T, class Wrap>
void CoreAppSession::startPump(std::int64_t id, std::function<Task<AsyncStream<T>>()> source, Wrap wrap) {
    // An id the app reuses ends the pump it named before.
    if (auto old = subscriptions_.find(id); old != subscriptions_.end()) old->second.task.cancel();
    auto done = std::make_shared<Completion>();
    auto finished = [done] { done->finish(); };
    Pump pump;
    pump.done = done;
    pump.task = spawnOnMain(pumpEvents<T, Wrap>(std::move(source), id, parts_.send, std::move(wrap), nullptr, finished));
    subscriptions_[id] = std::move(pump);
}

namespace {
template <class T>
std::function<Task<AsyncStream<T>>()> ready(std::shared_ptr<AsyncStream<T>> stream) {
    return [stream]() -> Task<AsyncStream<T>> { co_return std::move(*stream); };
}
template <class T, class Make>
std::function<Task<AsyncStream<T>>()> later(Make make) {
    return [make = std::move(make)]() -> Task<AsyncStream<T>> { co_return make(); };
}
}  // namespace

void CoreAppSession::subscribe(std::int64_t id, const CoreRequest& request) {
    using R = CoreRequest;
    using E = CoreEvent;
    const auto& value = request.value;
    auto core = core_;
    if (std::holds_alternative<R::SubscribeTraffic>(value)) {
        startPump<TrafficMirrorBatch>(id, later<TrafficMirrorBatch>([core] { return core->trafficBatches(); }),
                                      [](TrafficMirrorBatch b) { return E::Case{E::Traffic{std::move(b)}}; });
    } else if (std::holds_alternative<R::SubscribeBreakpointQueue>(value)) {
        startPump<BreakpointQueueSnapshot>(
            id, later<BreakpointQueueSnapshot>([core] { return core->breakpointQueue(); }),
            [](BreakpointQueueSnapshot s) { return E::Case{E::BreakpointQueue{std::move(s)}}; });
    } else if (std::holds_alternative<R::SubscribeMapLocalMatchCounts>(value)) {
        using Counts = MapLocalEngine::MatchCounts;
        startPump<Counts>(id, later<Counts>([core] { return core->mapLocalMatchCounts(); }),
                          [](Counts c) { return E::Case{E::MapLocalMatchCounts{std::move(c)}}; });
    } else if (std::holds_alternative<R::SubscribeProxyListener>(value)) {
        startPump<ProxyListener>(id, later<ProxyListener>([core] { return core->proxyListenerUpdates(); }),
                                 [](ProxyListener l) { return E::Case{E::ProxyListenerChanged{std::move(l)}}; });
    } else if (const auto* probe = std::get_if<R::WatchProbe>(&value)) {
        auto stream = std::make_shared<AsyncStream<TrafficRow>>(core->watchProbe(probe->matcher));
        startPump<TrafficRow>(id, ready(stream), [](TrafficRow r) { return E::Case{E::Probe{std::move(r)}}; });
    } else if (std::holds_alternative<R::SubscribeRecording>(value)) {
        RecordingSubscription subscription = core->recordingFeed()->subscribe();
        recordings_[id] = subscription.end;
        auto stream = std::make_shared<AsyncStream<RecordingEvent>>(std::move(subscription.events));
        startPump<RecordingEvent>(id, ready(stream), [](RecordingEvent e) { return E::Case{E::Recording{std::move(e)}}; });
    } else if (std::holds_alternative<R::SubscribeMCPClients>(value)) {
        using Roster = std::vector<ConnectedClient>;
        auto clients = parts_.clients;
        auto source = [clients]() -> Task<AsyncStream<Roster>> {
            if (clients) co_return co_await clients();
            auto [stream, continuation] = AsyncStream<Roster>::make();
            continuation.finish();
            co_return std::move(stream);
        };
        startPump<Roster>(id, source, [](Roster r) { return E::Case{E::MCPClients{std::move(r)}}; });
    } else if (std::holds_alternative<R::SubscribeMCPActivity>(value)) {
        if (parts_.activity) {
            using Entries = std::vector<MCPActivityLog::Entry>;
            auto stream = std::make_shared<AsyncStream<Entries>>(parts_.activity->updates());
            startPump<Entries>(id, ready(stream), [](Entries e) { return E::Case{E::MCPActivity{std::move(e)}}; });
        }
    } else if (std::holds_alternative<R::SubscribeSync>(value)) {
        if (parts_.sync) {
            auto states = parts_.sync->states;
            startPump<SpacesSync>(id, states, [](SpacesSync s) { return E::Case{E::Sync{std::move(s)}}; });
        }
    } else {
        return;  // every request is handled above
    }
    reply({CoreReply::Done{}}, id);
}

void CoreAppSession::unsubscribe(std::int64_t subscription, std::int64_t id) {
    if (auto recording = recordings_.find(subscription); recording != recordings_.end()) {
        auto endRecording = std::move(recording->second);
        recordings_.erase(recording);
        std::shared_ptr<Completion> pumpDone;
        if (auto pump = subscriptions_.find(subscription); pump != subscriptions_.end()) {
            pumpDone = pump->second.done;
            subscriptions_.erase(pump);
        }
        spawnOnMain([self = shared_from_this(), id, endRecording = std::move(endRecording), pumpDone]() -> Task<void> {
            co_await endRecording();
            if (pumpDone) co_await Completion::wait(pumpDone);
            self->reply({CoreReply::Done{}}, id);
        });
        return;
    }
    if (auto pump = subscriptions_.find(subscription); pump != subscriptions_.end()) {
        pump->second.task.cancel();
        subscriptions_.erase(pump);
    }
    reply({CoreReply::Done{}}, id);
}

// MARK: - Sync and sharing

void CoreAppSession::runSync(CoreSyncCommand command, std::int64_t id) {
    spawnOnMain([self = shared_from_this(), id, command = std::move(command)]() -> Task<void> {
        using S = CoreSyncCommand;
        const SyncClient& sync = *self->parts_.sync;
        CoreReply answer{CoreReply::Done{}};
        if (const auto* enabled = std::get_if<S::SetEnabled>(&command.value)) {
            const bool value = co_await sync.setEnabled(enabled->enabled);
            answer = {CoreReply::Flag{value}};
        } else if (std::holds_alternative<S::SyncNow>(command.value)) {
            const bool value = co_await sync.syncNow();
            answer = {CoreReply::Flag{value}};
        } else if (std::holds_alternative<S::FetchRemoteChanges>(command.value)) {
            const bool value = co_await sync.fetchRemoteChanges();
            answer = {CoreReply::Flag{value}};
        } else if (std::holds_alternative<S::RefreshAccountStatus>(command.value)) {
            co_await sync.refreshAccountStatus();
        } else if (std::holds_alternative<S::RefreshSharing>(command.value)) {
            const bool value = co_await sync.refreshSharing();
            answer = {CoreReply::Flag{value}};
        } else if (std::holds_alternative<S::DismissAccountChange>(command.value)) {
            sync.dismissAccountChange();
        } else if (std::holds_alternative<S::DismissError>(command.value)) {
            sync.dismissError();
        }
        self->reply(std::move(answer), id);
    });
}

namespace {
Task<CoreReply> sharingAnswer(const SpaceSharingClient& sharing, CoreSharingCommand command) {
    using S = CoreSharingCommand;
    if (std::holds_alternative<S::SpaceIDs>(command.value)) {
        std::vector<UUID> ids = co_await sharing.spaceIDs();
        co_return CoreReply{CoreReply::SharingSpaceIDs{std::move(ids)}};
    }
    if (const auto* context = std::get_if<S::Context>(&command.value)) {
        std::optional<SpaceSharingContext> found = co_await sharing.context(context->space);
        std::optional<CoreSharingContext> carried;
        if (found) carried = CoreSharingContext{std::move(found->record), std::move(found->projection)};
        co_return CoreReply{CoreReply::SharingContext{std::move(carried)}};
    }
    if (std::holds_alternative<S::Prepare>(command.value)) {
        co_await sharing.prepareForSharing();
    } else if (auto* create = std::get_if<S::CreateShare>(&command.value)) {
        SharedBytes share = co_await sharing.createShare(std::move(create->record));
        co_return CoreReply{CoreReply::Share{std::move(share)}};
    } else if (const auto* existing = std::get_if<S::ExistingShare>(&command.value)) {
        std::optional<SharedBytes> share = co_await sharing.existingShare(existing->space);
        co_return CoreReply{CoreReply::Share{std::move(share)}};
    } else if (auto* accept = std::get_if<S::AcceptShare>(&command.value)) {
        if (accept->shareMetadataArchive.empty()) throw CloudShareArchive::Unreadable();
        co_await sharing.acceptShare(std::move(accept->shareMetadataArchive));
    } else if (auto* stop = std::get_if<S::StopSharing>(&command.value)) {
        co_await sharing.stopSharing(std::move(stop->record));
    } else if (std::holds_alternative<S::RefreshAfterSharing>(command.value)) {
        co_await sharing.refreshAfterSharing();
    }
    co_return CoreReply{CoreReply::Done{}};
}
}  // namespace

void CoreAppSession::runSharing(CoreSharingCommand command, std::int64_t id) {
    spawnOnMain([self = shared_from_this(), id, command = std::move(command)]() mutable -> Task<void> {
        std::optional<CoreReply> answer;
        std::exception_ptr error;
        try {
            answer = co_await sharingAnswer(*self->parts_.sharing, std::move(command));
        } catch (...) {
            error = std::current_exception();
        }
        if (error) answer = CoreReply::failed(error);
        self->reply(std::move(*answer), id);
    });
}

// MARK: - Tool calls

Task<std::optional<ToolResult>> CoreAppSession::callTool(std::string tool, JSONValue arguments,
                                                         std::optional<ClientIdentity> client) {
    VYRE_ASSERT_MAIN();
    if (!toolCallSubscription_ || isEnded_) co_return std::nullopt;
    const std::int64_t call = nextToolCall_++;
    const auto limit = parts_.toolCallTimeLimit(tool, arguments);
    WireFrame frame;
    try {
        CoreEvent event{CoreEvent::ToolCall{CoreToolCall{call, std::move(tool), std::move(arguments), std::move(client)}}};
        frame = PayloadFrameCoder::encode(CoreEnvelope::makeEvent(*toolCallSubscription_, std::move(event)));
    } catch (...) {
        co_return ToolResult::error(std::string(unsendableCallText));
    }
    auto self = shared_from_this();
    auto enlist = [self, call, limit, frame = std::move(frame)](Resumer<std::optional<ToolResult>> resumer) mutable {
        WaitingCall waiting{std::move(resumer), {}};
        std::weak_ptr<CoreAppSession> weak = self;
        auto clock = self->parts_.clock;
        const auto deadline = clock->now() + limit;
        waiting.timer = spawnOnMain([weak, clock, deadline, call]() -> Task<void> {
            co_await clock->sleep(deadline);
            if (auto session = weak.lock()) session->answerToolCall(call, ToolResult::error(std::string(appTimedOutText)));
        });
        self->toolCalls_.emplace(call, std::move(waiting));
        self->parts_.send(std::move(frame));
    };
    co_return co_await suspendUntilResumed<std::optional<ToolResult>>(std::move(enlist));
}

void CoreAppSession::answerToolCall(std::int64_t call, ToolResult result) {
    auto waiting = toolCalls_.find(call);
    if (waiting == toolCalls_.end()) return;
    WaitingCall taken = std::move(waiting->second);
    toolCalls_.erase(waiting);
    taken.timer.cancel();
    taken.resumer.resume(std::move(result));
}

// MARK: - End

Task<void> CoreAppSession::end() {
    auto self = shared_from_this();
    for (auto& [id, pump] : subscriptions_) pump.task.cancel();
    for (auto& [id, endRecording] : recordings_) co_await endRecording();
    if (ownsProxy_ && core_->proxyListener().bound) {
        try {
            co_await core_->stop();
        } catch (...) {
        }
    }
    if (followsSync_ && parts_.syncFollowed) co_await parts_.syncFollowed(false);
    isEnded_ = true;
    auto waiting = std::exchange(toolCalls_, {});
    for (auto& [call, entry] : waiting) {
        entry.timer.cancel();
        entry.resumer.resume(ToolResult::error(std::string(appClosedText)));
    }
}

}  // namespace vyre
