#include "VyreMCPBridge/Connection/VyreAppConnection.hpp"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "Platform/Foundation/WorkerPool.hpp"
#include "VyreMCPProtocol/Socket/PeerCredentials.hpp"
#include "VyreMCPProtocol/Socket/UnixSocket.hpp"

namespace vyre {

namespace {

using namespace std::chrono_literals;

// A "timeout_seconds" that is a whole number above zero.
std::optional<std::int64_t> wholeTimeoutSeconds(const JSONValue& arguments) {
    const JSONObject* object = arguments.objectValue();
    const JSONValue* value = object ? object->find("timeout_seconds") : nullptr;
    if (!value) return std::nullopt;
    auto seconds = value->intValue();
    if (!seconds || *seconds <= 0) return std::nullopt;
    return seconds;
}

// Seconds as a duration; beyond a century the wait is a century, so a huge
// "timeout_seconds" cannot wrap the clock round into an immediate time-out.
VyreAppConnection::Duration secondsDuration(std::int64_t seconds) {
    constexpr std::int64_t century = 100LL * 365 * 24 * 3600;
    return std::chrono::seconds(std::min(seconds, century));
}

}  // namespace

std::shared_ptr<VyreAppConnection> VyreAppConnection::make(Options options, asio::any_io_executor executor,
                                                           std::shared_ptr<SleepClock> clock) {
    if (!executor) executor = WorkerPool::shared().executor();
    return std::make_shared<VyreAppConnection>(std::move(options), std::move(executor), std::move(clock));
}

VyreAppConnection::VyreAppConnection(Options options, asio::any_io_executor executor,
                                     std::shared_ptr<SleepClock> clock)
    : options_(std::move(options)),
      strand_(asio::make_strand(std::move(executor))),
      clock_(std::move(clock)),
      client_(options_.client) {}

// MARK: - Public operations, each hopping onto the strand

namespace {

template <class T>
Task<T> hop(asio::strand<asio::any_io_executor> strand, Task<T> body) {
    co_return co_await asio::co_spawn(strand, std::move(body), asio::use_awaitable);
}

}  // namespace

Task<void> VyreAppConnection::setClient(std::optional<ClientIdentity> client) {
    auto body = [](std::shared_ptr<VyreAppConnection> self, std::optional<ClientIdentity> client) -> Task<void> {
        self->client_ = std::move(client);
        co_return;
    };
    co_await hop(strand_, body(shared_from_this(), std::move(client)));
}

Task<ToolAccess> VyreAppConnection::access() {
    auto body = [](std::shared_ptr<VyreAppConnection> self) -> Task<ToolAccess> { co_return self->access_; };
    co_return co_await hop(strand_, body(shared_from_this()));
}

Task<VyreAppConnection::State> VyreAppConnection::state() {
    auto body = [](std::shared_ptr<VyreAppConnection> self) -> Task<State> { co_return self->state_; };
    co_return co_await hop(strand_, body(shared_from_this()));
}

Task<bool> VyreAppConnection::isReachable() {
    const State current = co_await state();
    co_return !std::holds_alternative<Disconnected>(current);
}

Task<std::optional<std::string>> VyreAppConnection::unreachableReason() {
    auto body = [](std::shared_ptr<VyreAppConnection> self) -> Task<std::optional<std::string>> {
        if (!std::holds_alternative<Disconnected>(self->state_)) co_return std::nullopt;
        co_return self->lastingReason();
    };
    co_return co_await hop(strand_, body(shared_from_this()));
}

Task<AsyncStream<ToolAccess>> VyreAppConnection::accessUpdates() {
    // Wrapped: a value crossing executors must have a default state.
    using Wrapped = std::optional<AsyncStream<ToolAccess>>;
    auto body = [](std::shared_ptr<VyreAppConnection> self) -> Task<Wrapped> {
        auto [stream, continuation] = AsyncStream<ToolAccess>::make();
        const auto id = self->nextObserver_++;
        self->accessObservers_.emplace(id, continuation);
        std::weak_ptr<VyreAppConnection> weak = self;
        continuation.onTermination([strand = self->strand_, weak, id] {
            asio::post(strand, [weak, id] {
                if (auto self = weak.lock()) self->accessObservers_.erase(id);
            });
        });
        co_return Wrapped(std::move(stream));
    };
    Wrapped stream = co_await hop(strand_, body(shared_from_this()));
    co_return std::move(*stream);
}

Task<void> VyreAppConnection::ensureConnected() {
    auto body = [](std::shared_ptr<VyreAppConnection> self) -> Task<void> { co_await self->ensureConnectedHere(); };
    co_await hop(strand_, body(shared_from_this()));
}

Task<void> VyreAppConnection::launchIfNeeded() {
    auto body = [](std::shared_ptr<VyreAppConnection> self) -> Task<void> { co_await self->launchIfNeededHere(); };
    co_await hop(strand_, body(shared_from_this()));
}

Task<ToolResult> VyreAppConnection::call(std::string tool, JSONValue arguments, ToolProgressReporter progress,
                                         ToolTextSink pieces) {
    auto body = [](std::shared_ptr<VyreAppConnection> self, std::string tool, JSONValue arguments,
                   ToolProgressReporter progress, ToolTextSink pieces) -> Task<ToolResult> {
        ToolResult first = co_await self->callOnce(tool, arguments, progress, pieces);
        if (!first.requiresApp) co_return first;
        co_return co_await self->retryWhenAppNeeded(std::move(tool), std::move(arguments), std::move(first),
                                                     std::move(pieces), std::move(progress));
    };
    co_return co_await hop(strand_, body(shared_from_this(), std::move(tool), std::move(arguments), std::move(progress),
                                         std::move(pieces)));
}

// MARK: - Shared tasks

std::shared_ptr<VyreAppConnection::SharedTask> VyreAppConnection::startShared(std::function<Task<void>()> body) {
    auto task = std::make_shared<SharedTask>();
    spawn(strand_, [task, body = std::move(body)]() -> Task<void> {
        try {
            co_await body();
        } catch (const std::exception&) {
            // Connection attempts and launches report through the state.
        }
        task->done = true;
        auto waiters = std::move(task->waiters);
        for (const auto& waiter : waiters) waiter.resume();
    });
    return task;
}

Task<void> VyreAppConnection::awaitTask(std::shared_ptr<SharedTask> task) {
    if (task->done) co_return;
    auto wait = [task](Resumer<void> resumer) { task->waiters.push_back(std::move(resumer)); };
    co_await suspendUntilResumed<void>(std::move(wait));
}

// MARK: - Connecting

Task<void> VyreAppConnection::connectStep() {
    if (connecting_) {
        auto running = connecting_;
        co_await awaitTask(running);
        co_return;
    }
    auto self = shared_from_this();
    auto task = startShared([self] { return self->openConnection(); });
    connecting_ = task;
    co_await awaitTask(task);
    if (connecting_ == task) connecting_.reset();
}

Task<void> VyreAppConnection::ensureConnectedHere() {
    if (std::holds_alternative<Connected>(state_)) co_return;
    co_await connectStep();
}

Task<void> VyreAppConnection::openConnection() {
    int fd = -1;
    try {
        fd = UnixSocket::connect(options_.socketPath);
        socketFailure_.reset();
    } catch (const UnixSocket::Failure& failure) {
        state_ = Disconnected{};
        // No socket there, or nobody answering on it: a core started there would serve.
        const bool nobody = failure.code() == ENOENT || failure.code() == ECONNREFUSED || failure.code() == EAGAIN;
        socketFailure_.reset();
        if (!nobody) {
            socketFailure_ = "Vyre's core socket " + options_.socketPath + " can't be reached: " +
                             std::strerror(failure.code()) +
                             ". Choose a path in a folder of your own (VYRE_CORE_SOCKET sets it), or mend the "
                             "permissions of the folders on the way.";
        }
        co_return;
    }
    // Whoever listens at the path gets every call: only a core of our own
    // user may (a path in a shared folder could belong to anyone).
    const auto peer = PeerCredentials::of(fd);
    if (!peer || !peer->isOwnUser()) {
        ::close(fd);
        state_ = Disconnected{};
        co_return;
    }

    auto channel = std::make_shared<Channel>(fd);
    spawn(strand_, readFrames(weak_from_this(), channel));

    MCPWire::Hello hello;
    hello.wire = options_.wireVersion;
    hello.role = options_.role;
    hello.bridgeVersion = options_.bridgeVersion;
    hello.client = client_;
    hello.pid = static_cast<std::int32_t>(::getpid());
    channel->send(MCPWire::Message(std::move(hello)).frame());

    const auto attempt = ++attempts_;
    auto timer = [](std::weak_ptr<VyreAppConnection> weak, std::shared_ptr<SleepClock> clock,
                    std::uint64_t attempt) -> Task<void> {
        try {
            co_await clock->sleep(clock->now() + handshakeTimeout);
        } catch (const asio::system_error&) {
            co_return;  // the handshake ended first
        }
        auto self = weak.lock();
        if (self && self->handshake_ && self->handshake_->attempt == attempt) self->finishHandshake();
    };
    TaskHandle timeout = spawn(strand_, timer(weak_from_this(), clock_, attempt));

    auto wait = [this, attempt, channel](Resumer<void> resumer) {
        handshake_ = Handshake{attempt, channel, std::move(resumer)};
    };
    co_await suspendUntilResumed<void>(std::move(wait));
    timeout.cancel();
    if (std::holds_alternative<Disconnected>(state_)) channel->close();
}

void VyreAppConnection::finishHandshake() {
    if (!handshake_) return;
    auto resumer = std::move(handshake_->resumer);
    handshake_.reset();
    resumer.resume();
}

Task<void> VyreAppConnection::readFrames(std::weak_ptr<VyreAppConnection> weak, std::shared_ptr<Channel> channel) {
    while (auto frame = co_await channel->messages().next()) {
        auto self = weak.lock();
        if (!self) continue;
        if (auto message = MCPWire::Message::fromFrame(*frame)) self->receive(*message, channel);
    }
    if (auto self = weak.lock()) self->channelClosed(channel);
}

void VyreAppConnection::receive(const MCPWire::Message& message, const std::shared_ptr<Channel>& channel) {
    if (const auto* welcome = message.as<MCPWire::Welcome>()) {
        state_ = Connected{channel};
        setAccess(welcome->access);
        finishHandshake();
    } else if (const auto* access = message.as<MCPWire::Access>()) {
        setAccess(access->access);
    } else if (const auto* reject = message.as<MCPWire::Reject>()) {
        state_ = Rejected{reject->reason};
        finishHandshake();
    } else if (const auto* result = message.as<MCPWire::Result>()) {
        auto entry = pending_.find(result->id);
        if (entry == pending_.end()) return;
        auto resumer = std::move(entry->second.resumer);
        ToolResult answer = result->result;
        if (answer.parted && !entry->second.pieces) {
            answer.texts.push_back(std::move(entry->second.joined));
            answer.parted = false;
        }
        pending_.erase(entry);
        resumer.resume(std::move(answer));
    } else if (const auto* part = message.as<MCPWire::Part>()) {
        auto entry = pending_.find(part->id);
        if (entry == pending_.end() || entry->second.channel != channel) return;
        // An answer that comes is alive: its time-out starts again.
        entry->second.deadline = clock_->now() + options_.timeout;
        if (entry->second.pieces) {
            entry->second.pieces(part->text);
        } else {
            entry->second.joined += part->text;
        }
    } else if (const auto* progress = message.as<MCPWire::Progress>()) {
        auto entry = pending_.find(progress->id);
        if (entry == pending_.end() || !entry->second.progress || entry->second.channel != channel) return;
        // A call that reports is alive: its time-out starts again.
        entry->second.deadline = clock_->now() + options_.timeout;
        entry->second.progress(progress->progress);
    }
}

bool VyreAppConnection::isConnectedTo(const std::shared_ptr<Channel>& channel) const {
    const auto* connected = std::get_if<Connected>(&state_);
    return connected && connected->channel == channel;
}

void VyreAppConnection::channelClosed(const std::shared_ptr<Channel>& channel) {
    channel->close();
    if (isConnectedTo(channel)) {
        state_ = Disconnected{};
        if (access_ != ToolAccess::none) setAccess(ToolAccess::none);
    }
    if (handshake_ && handshake_->channel == channel) finishHandshake();
    // Only the calls sent on this connection are lost; calls on a newer one
    // may still be answered (and may already have acted).
    std::vector<Resumer<ToolResult>> failed;
    for (auto entry = pending_.begin(); entry != pending_.end();) {
        if (entry->second.channel == channel) {
            failed.push_back(std::move(entry->second.resumer));
            entry = pending_.erase(entry);
        } else {
            ++entry;
        }
    }
    for (const auto& resumer : failed) resumer.resume(ToolResult::error(std::string(closedText)));
}

void VyreAppConnection::setAccess(ToolAccess access) {
    access_ = access;
    for (const auto& [id, observer] : accessObservers_) observer.yield(access);
}

// MARK: - Launching

Task<void> VyreAppConnection::launchIfNeededHere() {
    co_await ensureConnectedHere();
    if (!std::holds_alternative<Disconnected>(state_) || !options_.launchApp) co_return;
    // A core started there would not be reached either.
    if (socketFailure_) co_return;
    if (launching_) {
        auto running = launching_;
        co_await awaitTask(running);
        co_return;
    }
    const auto now = clock_->now();
    if (lastLaunch_ && now - *lastLaunch_ < launchThrottle) co_return;
    lastLaunch_ = now;
    auto self = shared_from_this();
    auto task = startShared([self] { return self->launchAndWait(self->options_.launchApp); });
    launching_ = task;
    co_await awaitTask(task);
    if (launching_ == task) launching_.reset();
}

Task<void> VyreAppConnection::launchAndWait(LaunchClosure launch) {
    const bool launched = co_await launch();
    if (!launched) co_return;
    const auto deadline = clock_->now() + options_.launchWait;
    for (;;) {
        if (!(clock_->now() < deadline)) co_return;
        co_await pause(250ms);
        if (std::holds_alternative<Connected>(state_)) co_return;
        co_await connectStep();
        if (!std::holds_alternative<Disconnected>(state_)) co_return;
    }
}

namespace {

// Why the core cannot be reached, with the MCP switch on, while the next
// launch is `untilNextLaunch` away (none or less: the next call starts it);
// `log` is where the core that was started logs.
std::string notAnsweringText(VyreAppConnection::Duration untilNextLaunch, const std::optional<std::string>& log) {
    std::string text = "Vyre's core was started moments ago and did not answer. ";
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(untilNextLaunch).count();
    if (seconds > 0) {
        text += "The next try to start it is in " + std::to_string(seconds) + (seconds == 1 ? " second" : " seconds") +
                ": retry this tool call then.";
    } else {
        text += "The next try to start it is now: retry this tool call.";
    }
    if (log) text += " The core's log may say why: " + *log;
    return text;
}

}  // namespace

std::optional<std::string> VyreAppConnection::lastingReason() const {
    if (socketFailure_) return socketFailure_;
    // Only a launch this connection made tells of this process's starts.
    if (!lastLaunch_ || !options_.startFailure) return std::nullopt;
    return options_.startFailure();
}

std::string VyreAppConnection::unreachableMessage() const {
    if (auto reason = lastingReason()) return *reason;
    // With the switch off, or no launch to speak of, the switch is what to turn on.
    if (!lastLaunch_ || !options_.isMCPEnabled || !options_.isMCPEnabled()) return std::string(unreachableText);
    const auto log = options_.coreLog ? options_.coreLog() : std::nullopt;
    return notAnsweringText(*lastLaunch_ + launchThrottle - clock_->now(), log);
}

Task<void> VyreAppConnection::pause(Duration duration) {
    try {
        co_await clock_->sleep(clock_->now() + duration);
    } catch (const asio::system_error&) {
        // A cancelled sleep ends early; the caller's loop goes on.
    }
}

// MARK: - Calls

Task<ToolResult> VyreAppConnection::callOnce(std::string tool, JSONValue arguments, ToolProgressReporter progress,
                                             ToolTextSink pieces) {
    if (!std::holds_alternative<Connected>(state_)) co_await launchIfNeededHere();
    if (std::holds_alternative<Disconnected>(state_)) co_return ToolResult::error(unreachableMessage());
    if (const auto* rejected = std::get_if<Rejected>(&state_)) co_return ToolResult::error(rejected->reason);

    auto channel = std::get<Connected>(state_).channel;
    const std::int64_t id = nextID_++;
    const Duration timeout = callTimeout(tool, arguments, options_.timeout);
    const bool wantsProgress = progress != nullptr;
    // Every call takes a long answer's last text in parts.
    channel->send(MCPWire::Message(MCPWire::Call{id, tool, std::move(arguments), wantsProgress, true}).frame());

    auto timer = [](std::weak_ptr<VyreAppConnection> weak, std::shared_ptr<SleepClock> clock, std::int64_t id,
                    std::string tool, Duration timeout) -> Task<void> {
        auto until = clock->now() + timeout;
        for (;;) {
            try {
                co_await clock->sleep(until);
            } catch (const asio::system_error&) {
                co_return;  // answered first
            }
            auto self = weak.lock();
            if (!self) co_return;
            auto entry = self->pending_.find(id);
            if (entry == self->pending_.end()) co_return;
            // Progress came meanwhile: wait on until its deadline.
            if (entry->second.deadline > self->clock_->now()) {
                until = entry->second.deadline;
                continue;
            }
            auto resumer = std::move(entry->second.resumer);
            self->pending_.erase(entry);
            resumer.resume(ToolResult::error("Vyre did not answer " + tool + " within " + secondsText(timeout) +
                                             ". Try again."));
            co_return;
        }
    };
    const Instant deadline = clock_->now() + timeout;
    TaskHandle timeoutTask = spawn(strand_, timer(weak_from_this(), clock_, id, tool, timeout));

    auto wait = [this, id, channel, deadline, progress = std::move(progress),
                 pieces = std::move(pieces)](Resumer<ToolResult> resumer) mutable {
        pending_.emplace(id, PendingCall{std::move(resumer), channel, std::move(progress), deadline, std::move(pieces), {}});
    };
    ToolResult result = co_await suspendUntilResumed<ToolResult>(std::move(wait));
    timeoutTask.cancel();
    co_return result;
}

Task<ToolResult> VyreAppConnection::retryWhenAppNeeded(std::string tool, JSONValue arguments, ToolResult first,
                                                       ToolTextSink pieces, ToolProgressReporter progress) {
    if (!options_.openApp) co_return first;
    const auto now = clock_->now();
    if (lastAppOpen_ && now - *lastAppOpen_ < launchThrottle) {
        if (!lastAppOpenWorked_) co_return first;
    } else {
        lastAppOpen_ = now;
        const bool opened = co_await options_.openApp();
        lastAppOpenWorked_ = opened;
        if (!opened) co_return first;
    }
    const auto deadline = clock_->now() + options_.launchWait;
    for (;;) {
        if (!(clock_->now() < deadline)) co_return first;
        co_await pause(500ms);
        ToolResult again = co_await callOnce(tool, arguments, progress, pieces);
        if (!again.requiresApp) co_return again;
    }
}

VyreAppConnection::Duration VyreAppConnection::callTimeout(std::string_view tool, const JSONValue& arguments,
                                                           Duration defaultTimeout) {
    const auto whole = wholeTimeoutSeconds(arguments);
    // A send waits for the user's approval first: one call covers both, or
    // an agent that retries sends twice.
    if (tool == "replay_transaction" || tool == "send_request") {
        const Duration replay = 60s + secondsDuration(whole.value_or(30)) + 5s;
        return std::max(defaultTimeout, replay);
    }
    if (whole) return std::max(defaultTimeout, secondsDuration(*whole) + 5s);
    return defaultTimeout;
}

std::string VyreAppConnection::secondsText(Duration duration) {
    const double seconds = std::chrono::duration<double>(duration).count();
    char buffer[64];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, seconds).ptr;
    std::string text(buffer, end);
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text + " seconds";
}

}  // namespace vyre
