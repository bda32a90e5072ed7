#pragma once

// What the core serves on the app's two connections, in the shapes the host
// takes: a CoreAppSession for each app connection, and the storage service
// running the app's storage commands against the core's database writer.
//
//     auto host = std::make_shared<std::weak_ptr<CoreHost>>();
//     services.appSessions = CoreConnections::appSessions(coordinator, host);
//     services.store = CoreConnections::store(database);
//     *host = CoreHost::make(std::move(services), coordinator);

#include <memory>

#include "VyreCoreKit/Host/CoreDatabase.hpp"
#include "VyreCoreKit/Host/CoreHost.hpp"
#include "VyreCoreKit/Host/CoreSync.hpp"
#include "VyreMCPServer/Server/MCPSocketServer.hpp"

namespace vyre {

class ProxyCoordinator;

namespace CoreConnections {

// Each session gets the host's client roster and activity log. `host` is
// read when a connection arrives, so it may be filled after the host is
// made; while it is empty (or the host is gone) a session gets neither.
// With the core's sync, each session runs the app's sync and sharing
// commands on its clients and tells it whether the app follows sync.
CoreHost::AppSessionFactory appSessions(std::shared_ptr<ProxyCoordinator> coordinator,
                                        std::shared_ptr<const std::weak_ptr<CoreHost>> host,
                                        std::shared_ptr<CoreSync> sync = nullptr);

// One storage service for every storage connection: the database opens on
// the first command, and one store executor (with its staging table) then
// runs every command, reading the Spaces' sync state and shares through
// `metadatabase` (the one the database opens with).
MCPSocketServer::StoreHandler store(std::shared_ptr<CoreDatabase> database,
                                    std::shared_ptr<const SyncMetadatabase> metadatabase = SyncMetadatabase::standard());

}  // namespace CoreConnections
}  // namespace vyre
