#include "VyreMCPServer/Server/MCPSocketServer.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <thread>

#include "Platform/Foundation/Async.hpp"
#include "Platform/Foundation/FileDescriptor.hpp"
#include "Platform/Foundation/Files.hpp"
#include "Platform/Foundation/Logger.hpp"
#include "Platform/Foundation/WorkerPool.hpp"
#include "Platform/Channels/Core/BlockingTaskPool.hpp"
#include "VyreMCPProtocol/Socket/UnixSocket.hpp"

namespace vyre {

namespace detail {

// What every conversation shares with the server; it outlives the server
// while conversations and calls still run.
struct SocketServerState {
    std::string appVersion;
    MCPToolbox toolbox;
    std::int64_t wireVersion = MCPWire::version;
    std::optional<PeerSignature> appSignature;
    MCPSocketServer::AppSession appSession;
    MCPSocketServer::StoreHandler store;
    MCPSocketServer::CallObserver onCall;
    std::shared_ptr<Registry> registry = Registry::make();
    // For what blocks: the app peer's check, the storage closure.
    BlockingTaskPool blocking{4};

    std::mutex switchMutex;
    bool acceptsAgents = false;

    bool agentsAccepted() {
        std::lock_guard lock(switchMutex);
        return acceptsAgents;
    }
};

// The listening socket and the thread that accepts on it. Every read event
// drains what is pending; destruction wakes the thread, joins it and closes
// the socket.
class SocketListener {
public:
    SocketListener(FileDescriptor socket, std::function<void(FileDescriptor)> onAccept)
        : socket_(std::move(socket)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (!wake_) throw std::system_error(errno, std::generic_category(), "eventfd");
        thread_ = std::thread([this, onAccept = std::move(onAccept)] { run(onAccept); });
    }
    ~SocketListener() {
        std::uint64_t one = 1;
        [[maybe_unused]] auto ignored = ::write(wake_.get(), &one, sizeof one);
        thread_.join();
    }
    SocketListener(const SocketListener&) = delete;
    SocketListener& operator=(const SocketListener&) = delete;

private:
    void run(const std::function<void(FileDescriptor)>& onAccept) {
        ::pthread_setname_np(::pthread_self(), "vyre.mcp.accept");
        for (;;) {
            pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            while (auto fd = UnixSocket::accept(socket_.get())) {
                try {
                    onAccept(FileDescriptor(*fd));
                } catch (const std::exception& e) {
                    // That peer goes unserved (its descriptor closes); the
                    // socket and every other peer stay.
                    static const Logger log("MCPSocketServer");
                    log.error(std::string("A core socket connection could not be served: ") + e.what());
                }
            }
        }
    }

    FileDescriptor socket_;
    FileDescriptor wake_;
    std::thread thread_;
};

}  // namespace detail

namespace {

using State = std::shared_ptr<detail::SocketServerState>;

// What one conversation knows about its peer.
struct Conversation {
    std::shared_ptr<WireChannel> channel;
    PeerCredentials peer;
    std::optional<UUID> clientID = std::nullopt;  // once admitted
    ToolClient client = std::nullopt;
    std::optional<AsyncStream<WireFrame>::Continuation> appFrames = std::nullopt;
    bool storeMode = false;
};

void reject(WireChannel& channel, std::string_view reason) {
    channel.send(MCPWire::Message(MCPWire::Reject{std::string(reason)}).frame());
    channel.close();
}

bool isAgent(MCPWire::Role role) { return role == MCPWire::Role::mcp || role == MCPWire::Role::cli; }

// Runs `work` on the server's blocking pool and resumes with its value.
template <class T, class Work>
Task<T> offTheLoop(const State& state, Work work) {
    auto start = [state, work = std::move(work)](Resumer<T> resumer) mutable {
        state->blocking.submit([work = std::move(work), resumer]() mutable {
            try {
                resumer.resume(work());
            } catch (...) {
                resumer.fail(std::current_exception());
            }
        });
    };
    co_return co_await suspendUntilResumed<T>(std::move(start));
}

// Checks a hello and admits the peer or rejects it; false when the
// conversation is over.
Task<bool> admit(const State& state, Conversation& conversation, MCPWire::Hello hello) {
    WireChannel& channel = *conversation.channel;
    if (hello.wire != state->wireVersion) {
        reject(channel, MCPSocketServer::outOfDateText);
        co_return false;
    }
    if (isAgent(hello.role) && !state->agentsAccepted()) {
        reject(channel, MCPSocketServer::switchedOffText);
        co_return false;
    }
    if (!isAgent(hello.role)) {
        const int fd = channel.readFD();
        auto check = [state, fd] { return state->appSignature && state->appSignature->isSatisfied(fd); };
        const bool isTheApp = co_await offTheLoop<bool>(state, std::move(check));
        if (!isTheApp) {
            reject(channel, MCPSocketServer::appOnlyText);
            co_return false;
        }
    }

    ToolClient client = admittedIdentity(hello.role, hello.client);
    const UUID id = state->registry->admit(conversation.channel, hello.role, client, conversation.peer.pid,
                                           state->wireVersion, state->appVersion);
    // The switch may have turned off while this agent was being admitted.
    if (isAgent(hello.role) && !state->agentsAccepted()) {
        state->registry->remove(id);
        co_return false;
    }
    conversation.clientID = id;
    conversation.client = std::move(client);
    if (hello.role == MCPWire::Role::app && state->appSession) {
        auto [frames, continuation] = AsyncStream<WireFrame>::make();
        conversation.appFrames = continuation;
        auto channel = conversation.channel;
        state->appSession(
            std::move(frames), [channel](WireFrame frame) { channel->send(frame); },
            [channel] { return channel->inputOpen(); });
    } else if (hello.role == MCPWire::Role::store) {
        conversation.storeMode = true;
    }
    co_return true;
}

// The result frame of a call; an answer too large for the wire becomes an
// error the client can act on, so no call goes unanswered.
void sendResult(WireChannel& channel, std::int64_t id, ToolResult result) {
    if (channel.send(MCPWire::Message(MCPWire::Result{id, std::move(result)}).frame())) return;
    channel.send(MCPWire::Message(MCPWire::Result{id, ToolResult::error("Vyre's answer is larger than the core socket "
                                                                        "carries (512 MiB). Ask for less, for example "
                                                                        "with a smaller limit.")})
                     .frame());
}

// The last text of a call's answer goes to the agent in parts as it is made,
// at the pace the agent reads it: a few mebibytes ahead at most, and an agent
// that reads none of it for half a minute ends the answer.
constexpr std::size_t kPartBytes = 1u << 20;
constexpr std::size_t kPartsAhead = 4u << 20;
constexpr std::chrono::seconds kPartsStall{30};

ToolTextSink partsTo(std::shared_ptr<WireChannel> channel, std::int64_t id) {
    return [channel = std::move(channel), id](std::string_view piece) {
        for (std::size_t at = 0; at < piece.size(); at += kPartBytes) {
            channel->send(MCPWire::Message(MCPWire::Part{id, std::string(piece.substr(at, kPartBytes))}).frame());
            if (!channel->waitForRoom(kPartsAhead, kPartsStall)) {
                throw ToolFailure("Vyre stopped answering: the client took none of the answer for 30 seconds.");
            }
        }
    };
}

void startCall(const State& state, std::shared_ptr<WireChannel> channel, MCPWire::Call call, ToolClient client) {
    spawn(WorkerPool::shared().executor(),
          [state, channel = std::move(channel), call = std::move(call), client = std::move(client)]() -> Task<void> {
              MCPToolbox toolbox = state->toolbox;
              if (call.progress) {
                  toolbox.progress = [channel, id = call.id](ToolProgress progress) {
                      channel->send(MCPWire::Message(MCPWire::Progress{id, std::move(progress)}).frame());
                  };
              }
              if (call.parts) toolbox.parts = partsTo(channel, call.id);
              ToolResult result = co_await MCPToolbox::call(std::move(toolbox), call.tool, call.arguments, client);
              const bool failed = result.isError;
              const bool needsApp = result.requiresApp;
              // Counted before the answer leaves, so whoever reads the answer finds the call counted.
              if (!needsApp && state->onCall) state->onCall(call.tool, client, failed);
              sendResult(*channel, call.id, std::move(result));
          });
}

// One frame; the next is read when this returns.
Task<void> handle(const State& state, Conversation& conversation, WireFrame frame) {
    if (conversation.appFrames) {
        conversation.appFrames->yield(std::move(frame));
        co_return;
    }
    if (conversation.storeMode) {
        if (!state->store) co_return;
        auto answerFrame = [state, frame = std::move(frame)]() mutable { return state->store(std::move(frame)); };
        const auto answer = co_await offTheLoop<std::optional<WireFrame>>(state, std::move(answerFrame));
        if (answer) conversation.channel->send(*answer);
        co_return;
    }
    const auto message = MCPWire::Message::fromFrame(frame);
    if (!message) co_return;
    if (const auto* hello = message->as<MCPWire::Hello>()) {
        // A repeated hello of an admitted peer changes nothing.
        if (conversation.clientID) co_return;
        const bool admitted = co_await admit(state, conversation, *hello);
        if (!admitted) conversation.channel.reset();
    } else if (const auto* call = message->as<MCPWire::Call>()) {
        if (!conversation.clientID) co_return;
        state->registry->recordCall(*conversation.clientID);
        startCall(state, conversation.channel, *call, conversation.client);
    }
}

Task<void> serve(State state, std::shared_ptr<WireChannel> channel, PeerCredentials peer) {
    Conversation conversation{channel, peer};
    try {
        while (conversation.channel) {
            auto frame = co_await channel->messages().next();
            if (!frame) break;
            co_await handle(state, conversation, std::move(*frame));
        }
    } catch (const std::exception&) {
        // A closure that failed ends the connection; the peer sees it close.
    }
    if (conversation.appFrames) conversation.appFrames->finish();
    if (conversation.clientID) state->registry->remove(*conversation.clientID);
    channel->close();
}

void accept(const State& state, FileDescriptor socket) {
    // Only our own user may reach the core at all; a peer of another user
    // gets nothing and is not read from.
    const auto peer = PeerCredentials::of(socket.get());
    if (!peer || !peer->isOwnUser()) return;
    auto channel = std::make_shared<WireChannel>(socket.release());
    spawn(WorkerPool::shared().executor(), [state, channel, peer = *peer]() -> Task<void> {
        co_await serve(state, channel, peer);
    });
}

// The socket file at `path`; nothing when none is there.
std::optional<detail::BoundSocket> socketFileAt(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return std::nullopt;
    return detail::BoundSocket{info.st_dev, info.st_ino};
}

}  // namespace

MCPSocketServer::MCPSocketServer(std::string path, std::string appVersion, MCPToolbox toolbox, std::int64_t wireVersion,
                                 bool acceptsAgents, std::optional<PeerSignature> appSignature, AppSession appSession,
                                 StoreHandler store, CallObserver onCall)
    : path_(std::move(path)), state_(std::make_shared<detail::SocketServerState>()) {
    state_->appVersion = std::move(appVersion);
    state_->toolbox = std::move(toolbox);
    state_->wireVersion = wireVersion;
    state_->acceptsAgents = acceptsAgents;
    state_->appSignature = std::move(appSignature);
    state_->appSession = std::move(appSession);
    state_->store = std::move(store);
    state_->onCall = std::move(onCall);
}

MCPSocketServer::~MCPSocketServer() {
    bool listening;
    {
        std::lock_guard lock(listenerMutex_);
        listening = listener_ != nullptr;
    }
    if (listening) stop();
}

void MCPSocketServer::start() {
    const auto folder = std::filesystem::path(path_).parent_path();
    if (!folder.empty()) createPrivateDirectories(folder);
    {
        // A second start replaces this server's own socket, which still answers.
        std::lock_guard lock(listenerMutex_);
        if (bound_ && socketFileAt(path_) == bound_) ::unlink(path_.c_str());
    }
    FileDescriptor socket(UnixSocket::listen(path_));
    // Nobody else binds here while the core holds the path's lock.
    const auto bound = socketFileAt(path_);
    auto listener = std::make_unique<detail::SocketListener>(
        std::move(socket), [state = state_](FileDescriptor accepted) { accept(state, std::move(accepted)); });
    std::unique_ptr<detail::SocketListener> replaced;
    {
        std::lock_guard lock(listenerMutex_);
        replaced = std::exchange(listener_, std::move(listener));
        bound_ = bound;
    }
}

void MCPSocketServer::stop() {
    std::unique_ptr<detail::SocketListener> stopped;
    std::optional<detail::BoundSocket> bound;
    {
        std::lock_guard lock(listenerMutex_);
        stopped = std::move(listener_);
        bound = std::exchange(bound_, std::nullopt);
    }
    stopped.reset();
    // Only its own socket: a path some other server bound since is that server's.
    if (bound && socketFileAt(path_) == bound) ::unlink(path_.c_str());
    state_->registry->closeAll();
}

void MCPSocketServer::setAcceptsAgents(bool accepts) {
    bool was;
    {
        std::lock_guard lock(state_->switchMutex);
        was = std::exchange(state_->acceptsAgents, accepts);
    }
    if (was && !accepts) state_->registry->closeAgentChannels();
}

void MCPSocketServer::setAccess(ToolAccess access) { state_->registry->setAccess(access); }

std::vector<ConnectedClient> MCPSocketServer::clients() const { return state_->registry->clients(); }

AsyncStream<std::vector<ConnectedClient>> MCPSocketServer::clientUpdates() { return state_->registry->observe(); }

}  // namespace vyre
