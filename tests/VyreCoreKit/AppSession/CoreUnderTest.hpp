#pragma once

// A core assembled in the test: the coordinator over the real proxy server,
// the MCP socket server on a socket of its own that admits this test program
// as the app and its storage channel, an app session per app connection, and
// the storage service. Tool calls of AI clients go to the newest session.

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <filesystem>
#include <memory>
#include <vector>

#include "../Coordinator/CoordinatorTestSupport.hpp"
#include "VyreCoreKit/AppSession/CoreAppSession.hpp"
#include "VyreCoreKit/Host/CoreSnapshots.hpp"
#include "VyreCoreKit/Remote/RemoteCoreClient.hpp"
#include "VyreCoreKit/Storage/StoreService.hpp"
#include "VyreMCPServer/Server/MCPSocketServer.hpp"

namespace vyre::testing {

class ScratchFolder {
public:
    ScratchFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vyre-appsession-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

struct CoreUnderTest {
    ScratchFolder folder;
    std::string socketPath = (folder.path() / "core.sock").string();
    std::shared_ptr<ProxyCoordinator> coordinator;
    std::shared_ptr<MCPActivityLog> activity = std::make_shared<MCPActivityLog>();
    std::shared_ptr<std::vector<std::shared_ptr<CoreAppSession>>> sessions =
        std::make_shared<std::vector<std::shared_ptr<CoreAppSession>>>();
    std::unique_ptr<MCPSocketServer> server;
    CoreAppSession::Parts sessionParts;

    // `listed`: whether this test program may connect as the app.
    explicit CoreUnderTest(std::optional<StoreService::MakeRunner> store = std::nullopt,
                           std::function<std::shared_ptr<DatabasePool>()> open = nullptr, bool listed = true) {
        auto configuration = ProxyConfiguration::coreDefault();
        configuration.bindAddress = "127.0.0.1";
        configuration.port = 0;
        configuration.inspectedHosts = {"127.0.0.1"};
        coordinator = ProxyCoordinator::make(configuration);
        sessionParts.activity = activity;

        auto sessions = this->sessions;
        AppForwarding forwarding;
        forwarding.call = [sessions](std::string tool, JSONValue arguments, ToolClient client)
            -> Task<std::optional<ToolResult>> {
            auto offer = [sessions, tool = std::move(tool), arguments = std::move(arguments),
                          client = std::move(client)]() mutable -> Task<std::optional<ToolResult>> {
                if (sessions->empty()) co_return std::nullopt;
                auto session = sessions->back();
                co_return co_await session->callTool(std::move(tool), std::move(arguments), std::move(client));
            };
            co_return co_await asio::co_spawn(MainExecutor::shared().executor(), std::move(offer), asio::use_awaitable);
        };
        forwarding.runsInCore = [](std::string) -> Task<bool> { co_return false; };

        // Weak: the server's threads may drop the last copy of this closure.
        std::weak_ptr<ProxyCoordinator> core = coordinator;
        auto parts = &sessionParts;
        auto appSession = [core, sessions, parts](AsyncStream<WireFrame> frames, std::function<void(WireFrame)> send,
                                                  std::function<bool()>) {
            auto stream = std::make_shared<AsyncStream<WireFrame>>(std::move(frames));
            MainExecutor::shared().post([core, sessions, parts, stream, send = std::move(send)] {
                auto coordinator = core.lock();
                if (!coordinator) return;
                CoreAppSession::Parts sessionParts = *parts;
                sessionParts.send = send;
                auto session = CoreAppSession::make(coordinator, std::move(sessionParts));
                sessions->push_back(session);
                spawnOnMain([session, sessions, stream]() -> Task<void> {
                    co_await session->run(std::move(*stream));
                    std::erase(*sessions, session);
                });
            });
        };
        MCPSocketServer::StoreHandler storeHandler;
        if (store) {
            auto service = std::make_shared<StoreService>(std::move(open), std::move(*store));
            storeHandler = [service](WireFrame frame) { return service->handle(frame); };
        }
        std::optional<PeerSignature> signature;
        if (listed) signature = PeerSignature{{std::filesystem::canonical("/proc/self/exe")}};
        server = std::make_unique<MCPSocketServer>(
            socketPath, "1.0 (1)",
            MCPToolbox{std::make_shared<CoreSnapshots>(coordinator, "1.0 (1)"), nullptr, std::chrono::milliseconds(10),
                       forwarding},
            MCPWire::version, true, std::move(signature), appSession, storeHandler);
        server->start();
    }

    ~CoreUnderTest() {
        server->stop();
        server.reset();
        await([&] { return coordinator->stop(); });
        // The server's threads let go of the coordinator; it must end on the main thread.
        EXPECT_TRUE(mainExecutor().runUntil([&] { return coordinator.use_count() == 1; }));
        coordinator.reset();
        mainExecutor().drain();
    }

    std::shared_ptr<RemoteCoreClient> connectApp(std::int64_t revision = CoreProtocol::revision) {
        return await([&] {
            return RemoteCoreClient::connect(socketPath, "1.0", std::chrono::seconds(10), revision);
        });
    }

    std::string proxyOption() const {
        return " -x 127.0.0.1:" + std::to_string(coordinator->boundEndpoint()->port) + " ";
    }
};

}  // namespace vyre::testing
