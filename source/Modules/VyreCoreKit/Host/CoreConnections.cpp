#include "VyreCoreKit/Host/CoreConnections.hpp"

#include <utility>

#include "VyreCoreKit/AppSession/CoreAppSession.hpp"
#include "VyreCoreKit/Storage/StoreService.hpp"
#include "VyrePersistence/Executor/StoreExecutor.hpp"

namespace vyre {
namespace {

// The host's seam over a CoreAppSession.
class HostedAppSession final : public CoreHost::AppSession {
public:
    explicit HostedAppSession(std::shared_ptr<CoreAppSession> session) : session_(std::move(session)) {}

    Task<void> run(AsyncStream<WireFrame> frames) override { co_await session_->run(std::move(frames)); }

    Task<std::optional<ToolResult>> callTool(std::string tool, JSONValue arguments, ToolClient client) override {
        co_return co_await session_->callTool(std::move(tool), std::move(arguments), std::move(client));
    }
    bool takesToolCalls() const override { return session_->servesToolCalls(); }

private:
    std::shared_ptr<CoreAppSession> session_;
};

}  // namespace

CoreHost::AppSessionFactory CoreConnections::appSessions(std::shared_ptr<ProxyCoordinator> coordinator,
                                                         std::shared_ptr<const std::weak_ptr<CoreHost>> host,
                                                         std::shared_ptr<CoreSync> sync) {
    return [coordinator = std::move(coordinator), host = std::move(host), sync](std::function<void(WireFrame)> send) {
        CoreAppSession::Parts parts;
        parts.send = std::move(send);
        if (sync) {
            parts.sync = sync->syncClient();
            parts.sharing = sync->sharingClient();
            parts.syncFollowed = [sync](bool follows) { return sync->setFollowed(follows); };
        }
        if (auto owner = host->lock()) {
            parts.activity = owner->activity();
            // Weak: the session may outlive the host.
            std::weak_ptr<CoreHost> weak = owner;
            parts.clients = [weak]() -> Task<AsyncStream<std::vector<ConnectedClient>>> {
                if (auto owner = weak.lock()) co_return owner->clientRoster();
                auto [stream, continuation] = AsyncStream<std::vector<ConnectedClient>>::make();
                continuation.finish();
                co_return std::move(stream);
            };
        }
        std::shared_ptr<CoreHost::AppSession> session =
            std::make_shared<HostedAppSession>(CoreAppSession::make(coordinator, std::move(parts)));
        return session;
    };
}

MCPSocketServer::StoreHandler CoreConnections::store(std::shared_ptr<CoreDatabase> database,
                                                    std::shared_ptr<const SyncMetadatabase> metadatabase) {
    auto service = std::make_shared<StoreService>(
        [database = std::move(database)] { return database->writer(); },
        [metadatabase = std::move(metadatabase)](std::shared_ptr<DatabasePool> writer) -> StoreService::Runner {
            StoreExecutor executor(std::move(writer), StagedSnapshots::make(), metadatabase);
            return [executor = std::move(executor)](const StoreCommand& command) { return executor.execute(command); };
        });
    return [service](WireFrame frame) { return service->handle(frame); };
}

}  // namespace vyre
