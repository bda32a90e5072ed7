#pragma once

// The main-thread facade over the workspace stores: the proxy configuration
// and the active Space, the Spaces with their themes and order, the rules of
// a Space with their tree, folders, file bindings and schemas, and the muted
// hosts. Reads go to the manager's own database; every write is one storage
// command sent through the manager's route: to the route's remote handler
// when one is installed (the app's side of the storage channel), else to the
// manager's own executor. Inside the core no handler is ever installed.
// Captures are written through captureStore(), which shares the route.
//
// Main thread only, and asynchronous: the database refuses blocking calls on
// the main executor, so each operation awaits its work, which runs on a
// worker thread (a forwarded command waits for the core there too).
//
// Three kinds of write. Best effort: every failure is swallowed (the store
// that ran the command has logged it). Reported: the failure is thrown, the
// reply dropped. Reported with a result: the reply must be of the expected
// case, else StoreUnavailable "Vyre's core answered a write with something
// else.". Reads named load... that have no result to lose log a failure and
// give a fallback; the rule lists, which callers change and write back,
// throw instead, so that a failed read is never written back as no rules.
//
//     auto manager = std::make_shared<PersistenceManager>(pool);
//     auto rules = co_await manager->loadBreakpointRules(spaceID);
//     rules.push_back(rule);
//     co_await manager->replaceBreakpointRules(rules, spaceID);

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "Platform/Database/DatabasePool.hpp"
#include "Platform/Foundation/Async.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "ProxyEngine/Proxy/ProxyConfiguration.hpp"
#include "VyreDatabase/Schema/SyncMetadatabase.hpp"
#include "VyreFoundation/Spaces/Space.hpp"
#include "VyreFoundation/Trees/RuleTree.hpp"
#include "VyrePersistence/Capture/CaptureStore.hpp"
#include "VyrePersistence/Commands/StoreRoute.hpp"
#include "VyrePersistence/Configuration/ConfigurationStore.hpp"
#include "VyrePersistence/Executor/StoreExecutor.hpp"
#include "VyrePersistence/Rules/RuleStore.hpp"
#include "VyrePersistence/Spaces/SpaceStore.hpp"

namespace vyre {

class PersistenceManager {
public:
    // Reads and writes nothing: a database without the default Space stays
    // without it until a command creates it.
    explicit PersistenceManager(std::shared_ptr<DatabasePool> database,
                                std::shared_ptr<const SyncMetadatabase> sync = SyncMetadatabase::standard());
    // A manager over a new migrated database in the temporary folder that
    // holds the default Space (never removed by the manager). Fails with
    // "Temporary SQLite database initialization failed: <error>".
    static Task<std::shared_ptr<PersistenceManager>> makeTemporary();

    PersistenceManager(const PersistenceManager&) = delete;
    PersistenceManager& operator=(const PersistenceManager&) = delete;

    const std::shared_ptr<DatabasePool>& database() const { return database_; }
    const CaptureStore& captureStore() const { return captureStore_; }
    // The rule store over the manager's own database, for a change that reads
    // and writes in one write transaction of the caller's (asyncWrite): such a
    // change never goes through the route.
    const RuleStore& ruleStore() const { return ruleStore_; }
    const std::shared_ptr<StoreRoute>& route() const { return route_; }
    std::optional<StoreRoute::RemoteHandler> remoteHandler() const;
    void setRemoteHandler(std::optional<StoreRoute::RemoteHandler> handler);

    // --- Reads ----------------------------------------------------------------
    // The defaults on a failure (logged by the configuration store).
    Task<ProxyConfiguration> loadConfiguration() const;
    Task<UUID> loadActiveSpaceId() const;
    // None on a failure (logged).
    Task<std::vector<Space>> loadSpaces() const;
    Task<std::vector<Space>> spaces() const;
    Task<std::unordered_map<UUID, Blob>> loadSpaceThemes() const;
    Task<std::unordered_map<UUID, Blob>> spaceThemes() const;
    Task<RuleTree> loadRuleTree(UUID space) const;
    // Each kind in tree order. A failure is logged ("Failed to load
    // breakpoint rules: ...") and thrown.
    Task<std::vector<BreakpointRule>> loadBreakpointRules(UUID space) const;
    Task<std::vector<MapLocalRule>> loadMapLocalRules(UUID space) const;
    Task<std::vector<RewriteRule>> loadRewriteRules(UUID space) const;
    Task<std::vector<BreakpointRule>> breakpointRules(UUID space) const;
    Task<std::vector<MapLocalRule>> mapLocalRules(UUID space) const;
    Task<std::vector<RewriteRule>> rewriteRules(UUID space) const;
    Task<std::optional<std::string>> mapLocalFileBinding(UUID rule, UUID space) const;
    Task<std::unordered_map<UUID, Blob>> mapLocalSchemas(UUID space) const;
    Task<std::optional<Blob>> mapLocalSchema(UUID rule) const;
    // None on a failure (logged by the rule store).
    Task<std::vector<RuleDigest>> loadRuleDigests(UUID space) const;
    Task<std::unordered_map<UUID, std::int64_t>> countRulesBySpace() const;
    Task<std::set<std::string>> loadMutedHosts(UUID space) const;

    // --- Best-effort writes -------------------------------------------------
    Task<void> saveConfiguration(ProxyConfiguration configuration) const;
    Task<void> saveActiveSpaceId(UUID spaceID) const;
    Task<void> saveSpace(Space space) const;
    Task<void> saveSpaceTheme(std::optional<SharedBytes> themeData, UUID space) const;
    Task<void> deleteSpace(UUID spaceID) const;
    Task<void> ensureDefaultSpace() const;
    Task<void> normalizeWorkspaceSortOrders() const;
    Task<void> prepareRuleOrder() const;
    Task<void> saveBreakpointRules(std::vector<BreakpointRule> rules, UUID space) const;
    Task<void> saveMapLocalRules(std::vector<MapLocalRule> rules, UUID space) const;
    Task<void> saveRewriteRules(std::vector<RewriteRule> rules, UUID space) const;
    Task<void> saveMutedHosts(std::set<std::string> hosts, UUID space) const;

    // --- Reported writes ------------------------------------------------------
    Task<void> persistConfiguration(ProxyConfiguration configuration) const;
    Task<void> persistActiveSpaceId(UUID spaceID) const;
    Task<void> createRuleFolder(UUID id, std::string name, std::optional<UUID> parentFolderID, bool isAgentFolder,
                                UUID space) const;
    Task<void> moveRuleTreeItem(RuleTree::Item item, std::optional<UUID> toFolder, std::int64_t index, UUID space) const;
    Task<void> placeRules(std::vector<RulePlacement> placements, UUID space) const;
    Task<void> renameRuleFolder(UUID id, std::string name, UUID space) const;
    Task<void> setRuleFolderEnabled(UUID id, bool isEnabled, UUID space) const;
    Task<void> deleteRuleFolder(UUID id, UUID space) const;
    Task<void> setMapLocalSchemas(std::map<UUID, std::optional<SharedBytes>> schemas, UUID space) const;
    Task<void> persistMutedHosts(std::set<std::string> hosts, UUID space) const;

    // --- Reported writes with a result ----------------------------------------
    Task<Space> saveSpaceMetadata(Space space) const;
    Task<Space> saveSpaceThemeData(SharedBytes themeData, UUID space) const;
    Task<Space> createPersonalSpace(Space space, SharedBytes themeData) const;
    Task<std::optional<SharedBytes>> saveSpaceThemeCommand(std::optional<SharedBytes> themeData, UUID space) const;
    Task<std::vector<Space>> deletePersonalSpace(UUID spaceID) const;
    Task<std::vector<Space>> reorderSpacePreferences(std::vector<UUID> spaceIDs) const;
    Task<std::vector<BreakpointRule>> replaceBreakpointRules(std::vector<BreakpointRule> rules, UUID space) const;
    Task<std::vector<MapLocalRule>> replaceMapLocalRules(std::vector<MapLocalRule> rules, UUID space) const;
    Task<MapLocalRule> setMapLocalFileBinding(std::optional<std::string> path, UUID rule, UUID space) const;
    Task<std::vector<RewriteRule>> replaceRewriteRules(std::vector<RewriteRule> rules, UUID space) const;

    // The one road of every write: the route's handler or the executor, on a
    // worker; a `failed` reply is thrown as its error.
    Task<StoreReply> send(StoreCommand command) const;

private:
    Task<void> sendBestEffort(StoreCommand command) const;

    ConfigurationStore configurationStore_;
    RuleStore ruleStore_;
    SpaceStore spaceStore_;
    CaptureStore captureStore_;
    std::shared_ptr<DatabasePool> database_;
    StoreExecutor executor_;
    std::shared_ptr<StoreRoute> route_;
};

}  // namespace vyre
