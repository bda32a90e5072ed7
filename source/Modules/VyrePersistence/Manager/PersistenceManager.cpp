#include "VyrePersistence/Manager/PersistenceManager.hpp"

#include <stdexcept>

#include "Platform/Foundation/WorkerPool.hpp"
#include "VyreDatabase/Schema/VyreDatabase.hpp"
#include "VyrePersistence/Internal/StoreLog.hpp"
#include "VyrePersistence/Rules/Internal/RuleKinds.hpp"

namespace vyre {

namespace {

using C = StoreCommand;
using R = StoreReply;

// Blocking store work, awaited from the main thread.
template <class F>
auto offMain(F work) {
    return runOn(WorkerPool::shared().executor(), std::move(work));
}

// A rule list as callers read it before changing and writing it back: a
// failure is logged and thrown, never read as no rules.
template <class Rule, class Read>
auto ruleList(Read read) {
    return offMain([read = std::move(read)] {
        return persistence::logged(rulestore::logger(), rulestore::KindOf<Rule>::loadFailure, read);
    });
}

// Sends the command; the reply must be of `Case`, whose `member` is the result.
template <class Case, class T>
Task<T> expecting(const PersistenceManager& manager, StoreCommand command, T Case::*member) {
    const StoreReply reply = co_await manager.send(std::move(command));
    if (const auto* value = std::get_if<Case>(&reply.value)) co_return value->*member;
    throw StoreUnavailable(std::string(StoreUnavailable::unexpectedReply));
}

Task<void> reported(const PersistenceManager& manager, StoreCommand command) {
    co_await manager.send(std::move(command));
}

}  // namespace

PersistenceManager::PersistenceManager(std::shared_ptr<DatabasePool> database, std::shared_ptr<const SyncMetadatabase> sync)
    : configurationStore_(database),
      ruleStore_(database, sync),
      spaceStore_(database, sync),
      captureStore_(database, std::make_shared<StoreRoute>()),
      database_(database),
      executor_(std::move(database), StagedSnapshots::make(), std::move(sync)),
      route_(captureStore_.route()) {}

Task<std::shared_ptr<PersistenceManager>> PersistenceManager::makeTemporary() {
    auto open = [] {
        try {
            return VyreDatabase::openTemporaryDatabase();
        } catch (...) {
            throw std::runtime_error("Temporary SQLite database initialization failed: " +
                                     persistence::errorText(std::current_exception()));
        }
    };
    auto pool = co_await offMain(std::move(open));
    auto manager = std::make_shared<PersistenceManager>(std::move(pool));
    co_await manager->ensureDefaultSpace();
    co_return manager;
}

std::optional<StoreRoute::RemoteHandler> PersistenceManager::remoteHandler() const {
    const auto handler = route_->remote();
    return handler ? std::optional(*handler) : std::nullopt;
}

void PersistenceManager::setRemoteHandler(std::optional<StoreRoute::RemoteHandler> handler) {
    route_->setRemote(std::move(handler));
}

Task<StoreReply> PersistenceManager::send(StoreCommand command) const {
    auto run = [handler = route_->remote(), executor = executor_, command = std::move(command)] {
        return handler ? (*handler)(command) : executor.execute(command);
    };
    const StoreReply reply = co_await offMain(std::move(run));
    if (const StoreFailure* failure = reply.failure()) failure->raise();
    co_return reply;
}

Task<void> PersistenceManager::sendBestEffort(StoreCommand command) const {
    try {
        co_await send(std::move(command));
    } catch (const std::logic_error&) {
        throw;
    } catch (...) {
        // Best effort: where the command ran, its store has logged it.
    }
}

// --- Reads ------------------------------------------------------------------

Task<ProxyConfiguration> PersistenceManager::loadConfiguration() const {
    return offMain([store = configurationStore_] { return store.loadConfiguration(); });
}
Task<UUID> PersistenceManager::loadActiveSpaceId() const {
    return offMain([store = configurationStore_] { return store.loadActiveSpaceId(); });
}
Task<std::vector<Space>> PersistenceManager::loadSpaces() const {
    return offMain([store = spaceStore_] { return store.loadSpaces(); });
}
Task<std::vector<Space>> PersistenceManager::spaces() const {
    return offMain([store = spaceStore_] { return store.spaces(); });
}
Task<std::unordered_map<UUID, Blob>> PersistenceManager::loadSpaceThemes() const {
    return offMain([store = spaceStore_] { return store.loadSpaceThemes(); });
}
Task<std::unordered_map<UUID, Blob>> PersistenceManager::spaceThemes() const {
    return offMain([store = spaceStore_] { return store.spaceThemes(); });
}
Task<RuleTree> PersistenceManager::loadRuleTree(UUID space) const {
    return offMain([store = ruleStore_, space] { return store.ruleTree(space); });
}
Task<std::vector<BreakpointRule>> PersistenceManager::loadBreakpointRules(UUID space) const {
    return ruleList<BreakpointRule>([store = ruleStore_, space] { return store.breakpointRules(space); });
}
Task<std::vector<MapLocalRule>> PersistenceManager::loadMapLocalRules(UUID space) const {
    return ruleList<MapLocalRule>([store = ruleStore_, space] { return store.mapLocalRules(space); });
}
Task<std::vector<RewriteRule>> PersistenceManager::loadRewriteRules(UUID space) const {
    return ruleList<RewriteRule>([store = ruleStore_, space] { return store.rewriteRules(space); });
}
Task<std::vector<BreakpointRule>> PersistenceManager::breakpointRules(UUID space) const {
    return offMain([store = ruleStore_, space] { return store.breakpointRules(space); });
}
Task<std::vector<MapLocalRule>> PersistenceManager::mapLocalRules(UUID space) const {
    return offMain([store = ruleStore_, space] { return store.mapLocalRules(space); });
}
Task<std::vector<RewriteRule>> PersistenceManager::rewriteRules(UUID space) const {
    return offMain([store = ruleStore_, space] { return store.rewriteRules(space); });
}
Task<std::optional<std::string>> PersistenceManager::mapLocalFileBinding(UUID rule, UUID space) const {
    return offMain([store = ruleStore_, rule, space] { return store.mapLocalFileBinding(rule, space); });
}
Task<std::unordered_map<UUID, Blob>> PersistenceManager::mapLocalSchemas(UUID space) const {
    return offMain([store = ruleStore_, space] { return store.mapLocalSchemas(space); });
}
Task<std::optional<Blob>> PersistenceManager::mapLocalSchema(UUID rule) const {
    return offMain([store = ruleStore_, rule] { return store.mapLocalSchema(rule); });
}
Task<std::vector<RuleDigest>> PersistenceManager::loadRuleDigests(UUID space) const {
    return offMain([store = ruleStore_, space] { return store.loadRuleDigests(space); });
}
Task<std::unordered_map<UUID, std::int64_t>> PersistenceManager::countRulesBySpace() const {
    return offMain([store = ruleStore_] { return store.countRulesBySpace(); });
}
Task<std::set<std::string>> PersistenceManager::loadMutedHosts(UUID space) const {
    return offMain([store = ruleStore_, space] { return store.loadMutedHosts(space); });
}

// --- Best-effort writes -------------------------------------------------------

Task<void> PersistenceManager::saveConfiguration(ProxyConfiguration configuration) const {
    return sendBestEffort({C::SaveConfiguration{std::move(configuration)}});
}
Task<void> PersistenceManager::saveActiveSpaceId(UUID spaceID) const { return sendBestEffort({C::SaveActiveSpaceId{spaceID}}); }
Task<void> PersistenceManager::saveSpace(Space space) const { return sendBestEffort({C::SaveSpace{std::move(space)}}); }
Task<void> PersistenceManager::saveSpaceTheme(std::optional<SharedBytes> themeData, UUID space) const {
    return sendBestEffort({C::SaveSpaceTheme{std::move(themeData), space}});
}
Task<void> PersistenceManager::deleteSpace(UUID spaceID) const { return sendBestEffort({C::DeleteSpace{spaceID}}); }
Task<void> PersistenceManager::ensureDefaultSpace() const { return sendBestEffort({C::EnsureDefaultSpace{}}); }
Task<void> PersistenceManager::normalizeWorkspaceSortOrders() const {
    return sendBestEffort({C::NormalizeWorkspaceSortOrders{}});
}
Task<void> PersistenceManager::prepareRuleOrder() const { return sendBestEffort({C::PrepareRuleOrder{}}); }
Task<void> PersistenceManager::saveBreakpointRules(std::vector<BreakpointRule> rules, UUID space) const {
    return sendBestEffort({C::SaveBreakpointRules{std::move(rules), space}});
}
Task<void> PersistenceManager::saveMapLocalRules(std::vector<MapLocalRule> rules, UUID space) const {
    return sendBestEffort({C::SaveMapLocalRules{std::move(rules), space}});
}
Task<void> PersistenceManager::saveRewriteRules(std::vector<RewriteRule> rules, UUID space) const {
    return sendBestEffort({C::SaveRewriteRules{std::move(rules), space}});
}
Task<void> PersistenceManager::saveMutedHosts(std::set<std::string> hosts, UUID space) const {
    return sendBestEffort({C::SaveMutedHosts{std::move(hosts), space}});
}

// --- Reported writes --------------------------------------------------------------

Task<void> PersistenceManager::persistConfiguration(ProxyConfiguration configuration) const {
    return reported(*this, {C::PersistConfiguration{std::move(configuration)}});
}
Task<void> PersistenceManager::persistActiveSpaceId(UUID spaceID) const {
    return reported(*this, {C::PersistActiveSpaceId{spaceID}});
}
Task<void> PersistenceManager::createRuleFolder(UUID id, std::string name, std::optional<UUID> parentFolderID,
                                                bool isAgentFolder, UUID space) const {
    return reported(*this, {C::CreateRuleFolder{id, std::move(name), parentFolderID, isAgentFolder, space}});
}
Task<void> PersistenceManager::moveRuleTreeItem(RuleTree::Item item, std::optional<UUID> toFolder, std::int64_t index,
                                                UUID space) const {
    return reported(*this, {C::MoveRuleTreeItem{item, toFolder, index, space}});
}
Task<void> PersistenceManager::placeRules(std::vector<RulePlacement> placements, UUID space) const {
    return reported(*this, {C::PlaceRules{std::move(placements), space}});
}
Task<void> PersistenceManager::renameRuleFolder(UUID id, std::string name, UUID space) const {
    return reported(*this, {C::RenameRuleFolder{id, std::move(name), space}});
}
Task<void> PersistenceManager::setRuleFolderEnabled(UUID id, bool isEnabled, UUID space) const {
    return reported(*this, {C::SetRuleFolderEnabled{id, isEnabled, space}});
}
Task<void> PersistenceManager::deleteRuleFolder(UUID id, UUID space) const {
    return reported(*this, {C::DeleteRuleFolder{id, space}});
}
Task<void> PersistenceManager::setMapLocalSchemas(std::map<UUID, std::optional<SharedBytes>> schemas, UUID space) const {
    return reported(*this, {C::SetMapLocalSchemas{std::move(schemas), space}});
}
Task<void> PersistenceManager::persistMutedHosts(std::set<std::string> hosts, UUID space) const {
    return reported(*this, {C::PersistMutedHosts{std::move(hosts), space}});
}

// --- Reported writes with a result --------------------------------------------------

Task<Space> PersistenceManager::saveSpaceMetadata(Space space) const {
    return expecting(*this, {C::SaveSpaceMetadata{std::move(space)}}, &R::SpaceValue::space);
}
Task<Space> PersistenceManager::saveSpaceThemeData(SharedBytes themeData, UUID space) const {
    return expecting(*this, {C::SaveSpaceThemeData{std::move(themeData), space}}, &R::SpaceValue::space);
}
Task<Space> PersistenceManager::createPersonalSpace(Space space, SharedBytes themeData) const {
    return expecting(*this, {C::CreatePersonalSpace{std::move(space), std::move(themeData)}}, &R::SpaceValue::space);
}
Task<std::optional<SharedBytes>> PersistenceManager::saveSpaceThemeCommand(std::optional<SharedBytes> themeData,
                                                                           UUID space) const {
    return expecting(*this, {C::SaveSpaceThemeCommand{std::move(themeData), space}}, &R::Theme::themeData);
}
Task<std::vector<Space>> PersistenceManager::deletePersonalSpace(UUID spaceID) const {
    return expecting(*this, {C::DeletePersonalSpace{spaceID}}, &R::Spaces::spaces);
}
Task<std::vector<Space>> PersistenceManager::reorderSpacePreferences(std::vector<UUID> spaceIDs) const {
    return expecting(*this, {C::ReorderSpacePreferences{std::move(spaceIDs)}}, &R::Spaces::spaces);
}
Task<std::vector<BreakpointRule>> PersistenceManager::replaceBreakpointRules(std::vector<BreakpointRule> rules,
                                                                             UUID space) const {
    return expecting(*this, {C::ReplaceBreakpointRules{std::move(rules), space}}, &R::BreakpointRules::rules);
}
Task<std::vector<MapLocalRule>> PersistenceManager::replaceMapLocalRules(std::vector<MapLocalRule> rules, UUID space) const {
    return expecting(*this, {C::ReplaceMapLocalRules{std::move(rules), space}}, &R::MapLocalRules::rules);
}
Task<MapLocalRule> PersistenceManager::setMapLocalFileBinding(std::optional<std::string> path, UUID rule, UUID space) const {
    return expecting(*this, {C::SetMapLocalFileBinding{std::move(path), rule, space}}, &R::MapLocalRuleValue::rule);
}
Task<std::vector<RewriteRule>> PersistenceManager::replaceRewriteRules(std::vector<RewriteRule> rules, UUID space) const {
    return expecting(*this, {C::ReplaceRewriteRules{std::move(rules), space}}, &R::RewriteRules::rules);
}

}  // namespace vyre
