#include "VyreCoreKit/LiveControl/CoreLiveControl.hpp"

#include <algorithm>
#include <set>
#include <type_traits>

#include "Clients/WorkspaceStoreClient/Sources/WorkspaceStoreClient.hpp"
#include "Platform/Foundation/Text.hpp"
#include "ProxyEngine/Proxy/InspectedHosts.hpp"
#include "VyreCoreKit/Coordinator/ProxyCoordinator.hpp"
#include "VyreCoreKit/Internal/MainThread.hpp"
#include "VyreCoreKit/Recording/CaptureRecorder.hpp"
#include "VyreCoreKit/Sending/ReplaySend.hpp"
#include "VyreCoreKit/Sending/SavedRequestVariables.hpp"
#include "VyreDatabase/Records/ConfigurationRecord.hpp"
#include "VyreDatabase/Records/SpaceRecords.hpp"
#include "VyreDatabase/Stores/CollectionStore.hpp"
#include "VyreDatabase/Stores/RuleReads.hpp"
#include "VyreFoundation/Client/UnavailableCoreClient.hpp"
#include "VyreFoundation/Localization/CatalogError.hpp"
#include "VyreFoundation/Requests/OrderedRequestHeader.hpp"
#include "VyreFoundation/Spaces/Space.hpp"
#include "VyreMCPProtocol/Preferences/VyrePreferences.hpp"
#include "VyreCoreKit/LiveControl/RuleImport.hpp"
#include "VyrePersistence/Configuration/ConfigurationStore.hpp"
#include "VyrePersistence/Manager/PersistenceManager.hpp"

namespace vyre {

namespace {

constexpr auto kAgentResumeDelay = 60.0;  // seconds; the breakpoint watchdog's

struct ActiveSpace {
    UUID id;
    std::string name;
};

// The configured active Space (the default Space without a configuration
// row) and its name ("Space" without a row), inside the caller's read.
ActiveSpace activeSpace(Database& db) {
    const auto configuration = findRecord<ConfigurationRecord>(db, std::int64_t{1});
    const UUID id = configuration ? configuration->activeSpaceId : Space::defaultID;
    const auto space = findRecord<SpaceRecord>(db, id);
    return {id, space ? space->name : std::string("Space")};
}

bool allowsEditing(SpaceAccess access) {
    switch (access) {
        case SpaceAccess::personal:
        case SpaceAccess::owner:
        case SpaceAccess::editor:
        case SpaceAccess::setupIncomplete: return true;
        case SpaceAccess::viewer:
        case SpaceAccess::unavailable: return false;
    }
    return false;
}

std::string unknownRuleText(const UUID& id) {
    return "No rule in the active Space has id " + id.uuidString() + ". Call list_rules for current ids.";
}

std::string unknownCollectionText(const UUID& id) {
    return "No collection in the active Space has id " + id.uuidString() + ". Call list_requests for current ids.";
}

std::string unknownRequestText(const UUID& id) {
    return "No saved request in the active Space has id " + id.uuidString() + ". Call list_requests for current ids.";
}

// The text an AI client receives for a failed Collections write.
std::string collectionWriteMessage(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const ControlFailure& failure) {
        return failure.message;
    } catch (const WorkspaceWriteError& failure) {
        return failure.value() == WorkspaceWriteError::Case::unknownRequest ? unknownRequestText(failure.id())
                                                                            : unknownCollectionText(failure.id());
    } catch (const CollectionsError& failure) {
        return catalogMessage(failure);
    } catch (const std::exception& failure) {
        return "Vyre couldn't save the change: " + catalogMessage(failure);
    }
}

std::string headersData(const SavedRequestRecord& record) {
    std::vector<OrderedRequestHeader> headers;
    headers.reserve(record.headers.size());
    for (const auto& header : record.headers) headers.push_back({header.name, header.value});
    try {
        return encodeJSON(headers);
    } catch (const std::exception& error) {
        throw ControlFailure("Vyre couldn't save the request's headers: " + catalogMessage(error));
    }
}

// Saved headers read leniently: a deleted row whose headers do not read is
// still answered, without them.
SavedRequestRecord deletedRecord(const SavedRequest& row) {
    try {
        return RequestLibraryReads::record(row);
    } catch (const std::exception&) {
        SavedRequest withoutHeaders = row;
        withoutHeaders.headersData = Blob(std::string("[]"));
        return RequestLibraryReads::record(withoutHeaders);
    }
}

// The Space's three lists as stored, inside the caller's transaction.
RuleLists storedLists(const UUID& spaceID, Database& db) {
    const RuleTree tree = RuleReads::ruleTree(spaceID, db);
    return {RuleReads::breakpointRules(spaceID, db, tree), RuleReads::mapLocalRules(spaceID, db, tree),
            RuleReads::rewriteRules(spaceID, db, tree)};
}

// Makes each kind's list the Space's rules of that kind, inside the caller's write.
void replaceRules(const RuleStore& store, const RuleLists& lists, const std::set<RuleTree::Kind>& kinds,
                  const UUID& spaceID, Database& db) {
    for (const auto kind : kinds) {
        switch (kind) {
            case RuleTree::Kind::breakpoint: store.replaceBreakpointRules(lists.breakpoints, spaceID, db); break;
            case RuleTree::Kind::mapLocal: store.replaceMapLocalRules(lists.mapLocal, spaceID, db); break;
            case RuleTree::Kind::rewrite: store.replaceRewriteRules(lists.rewrite, spaceID, db); break;
        }
    }
}

// Reads the lists, edits them and writes back the kinds the edit names in one
// write transaction of the workspace writer. A replace deletes what its list
// lacks, so lists read in an earlier transaction would delete the rows the
// sync engine applied in between (and send those deletions).
template <class Edit>
auto changeRuleLists(const PersistenceManager& persistence, UUID spaceID, Edit edit) {
    auto body = [store = persistence.ruleStore(), spaceID, edit = std::move(edit)](Database& db) {
        RuleLists lists = storedLists(spaceID, db);
        auto [kinds, result] = edit(lists);
        replaceRules(store, lists, kinds, spaceID, db);
        return result;
    };
    return persistence.database()->asyncWrite(std::move(body));
}

// detail::onMainThread for results that have no default value (co_spawn needs one).
template <class T, class F>
Task<T> onMain(F work) {
    if constexpr (std::is_void_v<T>) {
        co_await detail::onMainThread(std::move(work));
    } else if constexpr (std::is_default_constructible_v<T>) {
        co_return co_await detail::onMainThread(std::move(work));
    } else {
        auto wrapped = [work = std::move(work)]() mutable -> Task<std::optional<T>> {
            T value = co_await work();
            co_return std::optional<T>(std::move(value));
        };
        std::optional<T> result = co_await detail::onMainThread(std::move(wrapped));
        co_return std::move(*result);
    }
}

}  // namespace

CoreLiveControl::CoreLiveControl(std::shared_ptr<ProxyCoordinator> coordinator, std::shared_ptr<MCPActivityLog> activity,
                                 MCPSwitches switches, std::shared_ptr<MCPNetworkApproval> approval,
                                 Accessors accessors, std::optional<CoreSpaceAccess> spaceAccess,
                                 std::shared_ptr<SleepClock> clock)
    : coordinator_(std::move(coordinator)),
      activity_(std::move(activity)),
      switches_(std::move(switches)),
      approval_(std::move(approval)),
      accessors_(std::move(accessors)),
      spaceAccess_(std::move(spaceAccess)),
      clock_(std::move(clock)) {}

std::string CoreLiveControl::displayName(const ToolClient& client) {
    return client ? clientDisplayName(client->name) : std::string("AI client");
}

void CoreLiveControl::record(const ToolClient& client, std::string action, std::optional<std::string> failure) {
    VYRE_ASSERT_MAIN();
    activity_->append(displayName(client), std::move(action), std::move(failure), Date::now());
}

template <class T, class Operation>
Task<T> CoreLiveControl::changing(ToolClient client, std::string action, Operation operation) {
    auto work = [this, client = std::move(client), action = std::move(action),
                 operation = std::move(operation)]() mutable -> Task<T> {
        std::string failure;
        try {
            if constexpr (std::is_void_v<T>) {
                co_await operation();
                record(client, std::move(action), std::nullopt);
                co_return;
            } else {
                T value = co_await operation();
                record(client, std::move(action), std::nullopt);
                co_return value;
            }
        } catch (const ControlFailure& error) {
            failure = error.message;
        } catch (const std::exception& error) {
            // Never let a call go without its entry.
            failure = catalogMessage(error);
        }
        record(client, std::move(action), failure);
        throw ControlFailure(std::move(failure));
    };
    co_return co_await onMain<T>(std::move(work));
}

std::shared_ptr<DatabasePool> CoreLiveControl::database() const {
    return accessors_.database ? accessors_.database() : nullptr;
}

Task<std::shared_ptr<PersistenceManager>> CoreLiveControl::writes() const {
    if (!accessors_.writes) co_return nullptr;
    std::shared_ptr<PersistenceManager> persistence = co_await accessors_.writes();
    co_return persistence;
}

Task<std::shared_ptr<PersistenceManager>> CoreLiveControl::requireWrites() const {
    std::shared_ptr<PersistenceManager> persistence = co_await writes();
    if (!persistence) throw ControlFailure(std::string(needsAppText));
    co_return persistence;
}

Task<std::string> CoreLiveControl::spaceName(UUID spaceID, const PersistenceManager& persistence) const {
    const std::vector<Space> spaces = co_await persistence.loadSpaces();
    for (const auto& space : spaces) {
        if (space.id == spaceID) co_return space.name;
    }
    co_return std::string("Space");
}

Task<SpaceAccess> CoreLiveControl::checkWriteAccess(UUID spaceID, std::string name, std::string subject) const {
    if (!spaceAccess_) co_return SpaceAccess::personal;
    const SpaceAccess access = co_await spaceAccess_->access(spaceID);
    if (!allowsEditing(access))
        throw ControlFailure("The Space " + curlyQuoted(name) + " is read-only for you, so Vyre can't change its " +
                             subject + ".");
    co_return access;
}

Task<void> CoreLiveControl::settleWrite(UUID spaceID, SpaceAccess access) const {
    if (access == SpaceAccess::personal || !spaceAccess_) co_return;
    const WorkspaceMutationSettlement settlement = co_await spaceAccess_->settle(spaceID);
    const auto* synchronized = std::get_if<WorkspaceMutationSettlement::Synchronized>(&settlement.value);
    if (!synchronized || allowsEditing(synchronized->access)) co_return;
    co_await coordinator_->loadRules(spaceID);
    if (synchronized->access == SpaceAccess::viewer)
        throw ControlFailure("The shared Space became read-only for you, so the change wasn't kept.");
    throw ControlFailure("The shared Space is unavailable, so the change wasn't kept.");
}

Task<bool> CoreLiveControl::canEdit(UUID spaceID) const {
    if (!spaceAccess_) co_return true;
    const SpaceAccess access = co_await spaceAccess_->access(spaceID);
    co_return allowsEditing(access);
}

// --- MCP switches and the proxy ----------------------------------------------

// A switch that reads off because the preferences file cannot be read is
// no choice of the user's: that file is what to mend.
bool CoreLiveControl::readSwitch(const std::function<bool()>& read) const {
    if (read && read()) return true;
    if (auto damage = switches_.damage ? switches_.damage() : std::nullopt) throw ControlFailure(std::move(*damage));
    return false;
}

Task<bool> CoreLiveControl::allowsControl() {
    auto read = [this] { return readSwitch(switches_.allowsControl); };
    co_return co_await runOn(MainExecutor::shared().executor(), std::move(read));
}

Task<bool> CoreLiveControl::offersFullTools() {
    auto read = [this] { return readSwitch(switches_.offersFullTools); };
    co_return co_await runOn(MainExecutor::shared().executor(), std::move(read));
}

Task<std::string> CoreLiveControl::startProxy(ToolClient client) {
    auto operation = [this]() -> Task<std::string> {
        ProxyConfiguration configuration = ProxyConfiguration::coreDefault();
        if (accessors_.configuration) configuration = co_await accessors_.configuration();
        coordinator_->setConfiguration(std::move(configuration));
        std::string failure;
        try {
            const ProxyEndpoint endpoint = co_await coordinator_->start();
            co_return endpoint.displayString();
        } catch (const std::exception& error) {
            failure = "Vyre couldn't start the proxy: " + catalogMessage(error);
        }
        throw ControlFailure(std::move(failure));
    };
    co_return co_await changing<std::string>(std::move(client), "Start the proxy", std::move(operation));
}

Task<void> CoreLiveControl::stopProxy(ToolClient client) {
    auto operation = [this]() -> Task<void> {
        std::string failure;
        try {
            co_await coordinator_->stop();
            co_return;
        } catch (const std::exception& error) {
            failure = "Vyre couldn't stop the proxy: " + catalogMessage(error);
        }
        throw ControlFailure(std::move(failure));
    };
    co_await changing<void>(std::move(client), "Stop the proxy", std::move(operation));
}

Task<void> CoreLiveControl::setCapturePaused(bool paused, ToolClient client) {
    auto operation = [this, paused]() -> Task<void> {
        coordinator_->setCapturePaused(paused);
        co_return;
    };
    co_await changing<void>(std::move(client), paused ? "Pause capture" : "Resume capture", std::move(operation));
}

Task<std::vector<std::string>> CoreLiveControl::inspectedHosts() {
    auto read = [this]() -> Task<std::vector<std::string>> {
        if (const auto& active = coordinator_->activeConfiguration()) co_return active->inspectedHosts;
        if (!accessors_.configuration) co_return ProxyConfiguration::coreDefault().inspectedHosts;
        const ProxyConfiguration stored = co_await accessors_.configuration();
        co_return stored.inspectedHosts;
    };
    co_return co_await detail::onMainThread(std::move(read));
}

Task<std::vector<std::string>> CoreLiveControl::inspectHost(std::string host, ToolClient client) {
    // The inspected hosts are the app's to keep; where no app is open and the
    // core owns the workspace, nobody else could add one, so the core does.
    auto operation = [this, host]() -> Task<std::vector<std::string>> {
        const std::shared_ptr<PersistenceManager> persistence = co_await requireWrites();
        // Read and written in one transaction, so two calls never lose a host.
        auto add = [host](Database& db) {
            const auto row = ConfigurationStore::row(db);
            ProxyConfiguration configuration = row ? row->configuration() : ProxyConfiguration::coreDefault();
            auto& hosts = configuration.inspectedHosts;
            const auto listed = InspectedHosts::normalizedHosts(hosts);
            if (std::ranges::find(listed, host) == listed.end()) {
                hosts.push_back(host);
                ConfigurationStore::writeConfiguration(configuration, db);
            }
            return hosts;
        };
        std::vector<std::string> hosts;
        std::string failure;
        try {
            hosts = co_await persistence->database()->asyncWrite(std::move(add));
        } catch (const std::exception& error) {
            failure = "Vyre couldn't save the inspected hosts: " + catalogMessage(error);
        }
        if (!failure.empty()) throw ControlFailure(std::move(failure));
        coordinator_->setInspectedHosts(hosts);
        co_return hosts;
    };
    co_return co_await changing<std::vector<std::string>>(std::move(client), "Inspect " + host, std::move(operation));
}

// --- Breakpoints -----------------------------------------------------------------

Task<void> CoreLiveControl::setBreakpointsArmed(bool armed, ToolClient client) {
    auto operation = [this, armed]() -> Task<void> {
        coordinator_->setBreakpointsArmed(armed);
        co_return;
    };
    co_await changing<void>(std::move(client), armed ? "Arm breakpoints" : "Disarm breakpoints", std::move(operation));
}

Task<std::vector<PausedBreakpoint>> CoreLiveControl::pausedBreakpoints() {
    auto read = [this] {
        std::vector<BreakpointInterception> paused = coordinator_->breakpointEngine().activeInterceptions();
        std::stable_sort(paused.begin(), paused.end(),
                         [](const auto& a, const auto& b) { return a.createdAt < b.createdAt; });
        const auto& agentRules = coordinator_->agentRuleIDs();
        std::vector<PausedBreakpoint> listed;
        listed.reserve(paused.size());
        for (auto& interception : paused) {
            std::optional<Date> resumeAt;
            if (agentRules.contains(interception.matchedRule.id))
                resumeAt = interception.createdAt.addingSeconds(kAgentResumeDelay);
            listed.push_back({std::move(interception), resumeAt});
        }
        return listed;
    };
    co_return co_await runOn(MainExecutor::shared().executor(), std::move(read));
}

Task<void> CoreLiveControl::resolveBreakpoint(BreakpointDecision decision, ToolClient client) {
    auto work = [this, decision = std::move(decision), client = std::move(client)]() mutable -> Task<void> {
        const UUID id = decision.interceptionID();
        const auto& paused = coordinator_->breakpointEngine().activeInterceptions();
        const auto found = std::find_if(paused.begin(), paused.end(), [&](const auto& each) { return each.id == id; });
        const bool isPaused = found != paused.end();
        const std::string label = isPaused ? std::string(found->phase == BreakpointPhase::request ? "request" : "response") +
                                                 " " + found->method + " " + found->url
                                           : "breakpoint " + id.uuidString();
        std::string verb = "Drop";
        if (std::holds_alternative<BreakpointDecision::ResumeOriginal>(decision.value)) verb = "Forward";
        if (std::holds_alternative<BreakpointDecision::Resume>(decision.value)) verb = "Forward edited";
        auto operation = [this, isPaused, id, decision = std::move(decision)]() -> Task<void> {
            if (!isPaused)
                throw ControlFailure("No breakpoint with id " + id.uuidString() + " is paused anymore. Call list_paused.");
            if (std::holds_alternative<BreakpointDecision::ResumeOriginal>(decision.value)) {
                coordinator_->resumeInterceptionUnchanged(id);
            } else if (const auto* resume = std::get_if<BreakpointDecision::Resume>(&decision.value)) {
                coordinator_->resumeInterception(resume->interception.id, resume->interception);
            } else {
                coordinator_->dropInterception(id);
            }
            co_return;
        };
        co_await changing<void>(std::move(client), verb + " paused " + label, std::move(operation));
    };
    co_await detail::onMainThread(std::move(work));
}

// --- Sending -----------------------------------------------------------------------

std::string CoreLiveControl::requestLabel(const std::string& method, const URL& url) {
    URLComponents components(url);
    components.percentEncodedQuery.reset();
    components.percentEncodedUser.reset();
    components.percentEncodedPassword.reset();
    const auto text = components.string();
    return method + " " + (text ? *text : url.absoluteString());
}

Task<ReplayOutcome> CoreLiveControl::send(ReplayRequest request, ToolClient client) {
    auto work = [this, request = std::move(request), client = std::move(client)]() mutable -> Task<ReplayOutcome> {
        const std::string label = requestLabel(request.method, request.url);
        const bool isSaved = request.source.kind == ReplayRequest::Source::Kind::savedRequest;
        const std::string action = (isSaved ? "Send " : "Replay ") + label;
        MCPNetworkApproval::Prompt prompt;
        prompt.client = displayName(client);
        prompt.host = ReplaySend::sentHost(request, coordinator_->rewriteEngine());
        prompt.request = label;
        prompt.appliesRules = request.appliesRules;
        auto operation = [this, request = std::move(request), prompt = std::move(prompt)]() -> Task<ReplayOutcome> {
            if (!coordinator_->boundEndpoint())
                throw ControlFailure("Vyre's proxy isn't running. Call start_proxy, then try again.");
            ReplayOutcome outcome;
            outcome.approval = co_await approval_->authorize(prompt);
            // Before the send: a snapshot taken while it is in flight hides them too.
            sendSecrets_->record(request.transactionID, co_await secretsOf(request));
            outcome.completed = co_await ReplaySend::run(request, ReplaySend::sender(*coordinator_), clock_);
            if (!outcome.completed) co_return outcome;
            const auto db = database();
            if (!db) co_return outcome;
            const bool captures = co_await SavedRequestVariables::hasCaptures(request, db);
            if (!captures) co_return outcome;
            const std::shared_ptr<PersistenceManager> persistence = co_await writes();
            if (!persistence) co_return outcome;
            const UUID spaceID = co_await persistence->loadActiveSpaceId();
            const WorkspaceStoreClient store = WorkspaceStoreClient::live(persistence->database());
            SavedRequestVariables::CapturedVariableStore storeValues =
                [store](VariableSend::Outcome found, std::string requestName, std::optional<UUID> space,
                        double capturedAt, std::function<UUID()> makeID) {
                    return store.storeCapturedVariables(found, std::move(requestName), space, capturedAt,
                                                        std::move(makeID));
                };
            const auto captured = co_await SavedRequestVariables::captureVariables(
                request, outcome.completed, spaceID, *coordinator_, persistence->database(), std::move(storeValues), clock_);
            outcome.savedVariables = captured.names;
            co_return outcome;
        };
        co_return co_await changing<ReplayOutcome>(std::move(client), action, std::move(operation));
    };
    co_return co_await detail::onMainThread(std::move(work));
}

Task<std::vector<std::string>> CoreLiveControl::secretsOf(const ReplayRequest& request) const {
    if (const auto replayed = request.source.transactionID()) co_return sendSecrets_->values(*replayed);
    const auto db = database();
    if (!db) co_return std::vector<std::string>{};
    // Unread, the secrets could not be hidden: the send fails instead.
    auto read = [](Database& connection) { return activeSpace(connection).id; };
    const UUID spaceID = co_await db->asyncRead(std::move(read));
    auto values = co_await SavedRequestVariables::secretValues(request.source.id, spaceID, db);
    co_return values;
}

Task<SavedRequestRecord> CoreLiveControl::resolvingVariables(SavedRequestRecord record) {
    auto work = [this, record = std::move(record)]() mutable -> Task<SavedRequestRecord> {
        const auto db = database();
        if (!db) co_return record;
        std::optional<UUID> spaceID;
        try {
            auto read = [](Database& connection) { return activeSpace(connection).id; };
            spaceID = co_await db->asyncRead(std::move(read));
        } catch (const std::exception&) {
        }
        if (!spaceID) co_return record;
        SavedRequestRecord resolved = co_await SavedRequestVariables::resolvingVariables(record, *spaceID, db);
        co_return resolved;
    };
    co_return co_await detail::onMainThread(std::move(work));
}

// --- Rules -------------------------------------------------------------------------

Task<RuleInventory> CoreLiveControl::ruleInventory() {
    auto work = [this]() -> Task<RuleInventory> {
        RuleInventory inventory;
        inventory.breakpointsArmed = coordinator_->breakpointEngine().isArmed();
        const auto db = database();
        if (!db) co_return inventory;
        struct Read {
            std::string spaceName;
            ActiveRules rules;
        };
        std::optional<Read> read;
        try {
            auto body = [](Database& connection) {
                const ActiveSpace space = activeSpace(connection);
                return Read{space.name, RuleReads::activeRules(space.id, connection)};
            };
            read = co_await db->asyncRead(std::move(body));
        } catch (const std::exception&) {
        }
        if (!read) co_return inventory;
        auto listing = RuleTreeReads::folderListing(read->rules.tree);
        inventory.canEdit = co_await canEdit(read->rules.spaceID);
        inventory.spaceName = read->spaceName;
        inventory.breakpoints = read->rules.breakpoints;
        inventory.mapLocal = read->rules.mapLocal;
        inventory.rewrite = read->rules.rewrite;
        const auto& agentRules = read->rules.tree.agentRuleIDs();
        inventory.agentRuleIDs = std::set<UUID>(agentRules.begin(), agentRules.end());
        inventory.inactiveRuleIDs = RuleTreeReads::inactiveRuleIDs(read->rules.tree);
        inventory.folders = std::move(listing.folders);
        inventory.ruleFolderIDs = std::move(listing.ruleFolderIDs);
        for (const auto& [id, count] : coordinator_->mapLocalEngine().matchCounts()) inventory.mapLocalMatchCounts[id] = count;
        co_return inventory;
    };
    co_return co_await detail::onMainThread(std::move(work));
}

Task<AnyRule> CoreLiveControl::applyRuleChange(ChangeStep change, bool placeInAgentFolder) {
    const std::shared_ptr<PersistenceManager> persistence = co_await requireWrites();
    const UUID spaceID = co_await persistence->loadActiveSpaceId();
    std::string name = co_await spaceName(spaceID, *persistence);
    const SpaceAccess access = co_await checkWriteAccess(spaceID, std::move(name), "rules");

    std::optional<RuleChange> changed;
    std::optional<std::string> failure;
    try {
        auto edit = [change = std::move(change)](RuleLists& lists) {
            RuleChange made = change(lists);
            return std::pair{std::set<RuleTree::Kind>{AnyRules::treeKind(made.touched)}, made};
        };
        changed = co_await changeRuleLists(*persistence, spaceID, std::move(edit));
    } catch (const ControlFailure& error) {
        failure = error.message;
    } catch (const std::exception& error) {
        failure = "Vyre couldn't save the change: " + catalogMessage(error);
    }
    if (failure) throw ControlFailure(std::move(*failure));
    co_await coordinator_->loadRules(spaceID);

    if (placeInAgentFolder) {
        const AnyRule& rule = changed->touched;
        try {
            // Read and moved in one write, so the index counts what the folder holds then.
            auto place = [store = persistence->ruleStore(), spaceID, id = rule.id()](Database& db) {
                RuleTree tree = RuleReads::ruleTree(spaceID, db);
                if (!tree.agentFolderID()) {
                    store.createRuleFolder(UUID::random(), std::string(RuleTree::agentFolderName), std::nullopt, true,
                                           spaceID, db);
                    tree = RuleReads::ruleTree(spaceID, db);
                }
                if (!tree.agentFolderID()) throw CoreUnavailable();
                const UUID agentFolder = *tree.agentFolderID();
                std::int64_t index = 0;
                for (const auto& item : tree.children(agentFolder)) {
                    if (item != RuleTree::Item::leaf(id)) ++index;
                }
                store.moveRuleTreeItem(RuleTree::Item::leaf(id), agentFolder, index, spaceID, db);
            };
            co_await persistence->database()->asyncWrite(std::move(place));
        } catch (const std::exception& error) {
            failure = "Vyre saved " + curlyQuoted(rule.name()) + " but couldn't put it in the Agent changes folder (" +
                      catalogMessage(error) + "). " +
                      "It is live at the top of the Rules list and isn't marked as yours; delete it with delete_rule "
                      "if you don't want it.";
        }
        co_await coordinator_->loadRules(spaceID);
        if (failure) throw ControlFailure(std::move(*failure));
    }
    co_await settleWrite(spaceID, access);
    co_return changed->result;
}

Task<AnyRule> CoreLiveControl::addRule(AnyRule rule, std::string action, ToolClient client) {
    auto operation = [this, rule]() -> Task<AnyRule> {
        ChangeStep append = [rule](RuleLists& lists) {
            lists.append(rule);
            return RuleChange{rule, rule};
        };
        AnyRule added = co_await applyRuleChange(std::move(append), true);
        co_return added;
    };
    co_return co_await changing<AnyRule>(std::move(client), std::move(action), std::move(operation));
}

Task<AnyRule> CoreLiveControl::createRule(AnyRule rule, ToolClient client) {
    std::string action = "Create " + AnyRules::kindName(rule) + " rule " + curlyQuoted(rule.name());
    auto work = [this, rule = std::move(rule), action = std::move(action), client = std::move(client)]() mutable
        -> Task<AnyRule> { co_return co_await addRule(std::move(rule), std::move(action), std::move(client)); };
    co_return co_await onMain<AnyRule>(std::move(work));
}

Task<MapLocalRule> CoreLiveControl::createMapLocal(UUID transactionID, MapLocalOverrides overrides, ToolClient client) {
    auto operation = [this, transactionID, overrides = std::move(overrides)]() -> Task<MapLocalRule> {
        const auto bodies = coordinator_->trafficStore().bodies(transactionID);
        if (!bodies)
            throw ControlFailure("No captured transaction has id " + transactionID.uuidString() +
                                 ". It may have been cleared; call list_transactions again.");
        const auto transaction = HttpTransaction::fromBodies(*bodies);
        MapLocalRule rule = mapLocalRule(*transaction, overrides);
        ChangeStep append = [rule](RuleLists& lists) {
            lists.append(AnyRule(rule));
            return RuleChange{AnyRule(rule), AnyRule(rule)};
        };
        co_await applyRuleChange(std::move(append), true);
        co_return rule;
    };
    co_return co_await changing<MapLocalRule>(std::move(client), "Create Map Local rule from a captured response",
                                              std::move(operation));
}

Task<std::string> CoreLiveControl::ruleLabel(UUID id) const {
    const auto db = database();
    if (!db) co_return id.uuidString();
    std::optional<AnyRule> rule;
    try {
        auto body = [id](Database& connection) {
            ActiveRules rules = RuleReads::activeRules(activeSpace(connection).id, connection);
            return RuleLists{std::move(rules.breakpoints), std::move(rules.mapLocal), std::move(rules.rewrite)}.rule(id);
        };
        rule = co_await db->asyncRead(std::move(body));
    } catch (const std::exception&) {
    }
    co_return rule ? curlyQuoted(rule->name()) : id.uuidString();
}

Task<AnyRule> CoreLiveControl::setRuleEnabled(UUID id, bool enabled, ToolClient client) {
    auto work = [this, id, enabled, client = std::move(client)]() mutable -> Task<AnyRule> {
        const std::string label = co_await ruleLabel(id);
        auto operation = [this, id, enabled]() -> Task<AnyRule> {
            ChangeStep change = [id, enabled](RuleLists& lists) {
                const auto found = lists.rule(id);
                if (!found) throw ControlFailure(unknownRuleText(id));
                const auto changed = lists.setEnabled(enabled, id);
                return RuleChange{*found, *changed};
            };
            AnyRule result = co_await applyRuleChange(std::move(change), false);
            co_return result;
        };
        co_return co_await changing<AnyRule>(std::move(client), std::string(enabled ? "Turn on" : "Turn off") +
                                                                    " rule " + label,
                                             std::move(operation));
    };
    co_return co_await onMain<AnyRule>(std::move(work));
}

Task<AnyRule> CoreLiveControl::deleteRule(UUID id, ToolClient client) {
    auto work = [this, id, client = std::move(client)]() mutable -> Task<AnyRule> {
        const std::string label = co_await ruleLabel(id);
        auto operation = [this, id]() -> Task<AnyRule> {
            ChangeStep change = [id](RuleLists& lists) {
                const auto removed = lists.remove(id);
                if (!removed) throw ControlFailure(unknownRuleText(id));
                return RuleChange{*removed, *removed};
            };
            AnyRule result = co_await applyRuleChange(std::move(change), false);
            co_return result;
        };
        co_return co_await changing<AnyRule>(std::move(client), "Delete rule " + label, std::move(operation));
    };
    co_return co_await onMain<AnyRule>(std::move(work));
}

// --- Rule folders, export and import --------------------------------------------------

template <class T>
Task<T> CoreLiveControl::applyFolderChange(FolderChange<T> change) {
    const std::shared_ptr<PersistenceManager> persistence = co_await requireWrites();
    const UUID spaceID = co_await persistence->loadActiveSpaceId();
    std::string name = co_await spaceName(spaceID, *persistence);
    const SpaceAccess access = co_await checkWriteAccess(spaceID, std::move(name), "folders");
    std::optional<T> result;
    std::optional<std::string> failure;
    try {
        RuleTree tree = co_await persistence->loadRuleTree(spaceID);
        result = co_await change(persistence, spaceID, std::move(tree));
    } catch (const ControlFailure& error) {
        failure = error.message;
    } catch (const std::exception& error) {
        failure = "Vyre couldn't change the Rules folders: " + catalogMessage(error);
    }
    co_await coordinator_->loadRules(spaceID);
    if (failure) throw ControlFailure(std::move(*failure));
    co_await settleWrite(spaceID, access);
    co_return std::move(*result);
}

Task<std::string> CoreLiveControl::folderLabel(UUID id) const {
    const auto db = database();
    if (!db) co_return id.uuidString();
    std::optional<std::string> name;
    try {
        auto body = [id](Database& connection) -> std::optional<std::string> {
            const ActiveRules rules = RuleReads::activeRules(activeSpace(connection).id, connection);
            const auto* folder = rules.tree.folder(id);
            return folder ? std::optional(folder->name) : std::nullopt;
        };
        name = co_await db->asyncRead(std::move(body));
    } catch (const std::exception&) {
    }
    co_return name ? curlyQuoted(*name) : id.uuidString();
}

Task<RuleFolderInfo> CoreLiveControl::createFolder(std::string name, std::optional<UUID> parentID, ToolClient client) {
    std::string action = "Create folder " + curlyQuoted(name);
    auto operation = [this, name = std::move(name), parentID]() -> Task<RuleFolderInfo> {
        FolderChange<RuleFolderInfo> change = [name, parentID](std::shared_ptr<PersistenceManager> persistence,
                                                              UUID spaceID, RuleTree) -> Task<RuleFolderInfo> {
            const UUID id = UUID::random();
            co_await persistence->createRuleFolder(id, name, parentID, false, spaceID);
            const RuleTree tree = co_await persistence->loadRuleTree(spaceID);
            co_return RuleTreeReads::folderInfo(tree, id);
        };
        RuleFolderInfo info = co_await applyFolderChange<RuleFolderInfo>(std::move(change));
        co_return info;
    };
    co_return co_await changing<RuleFolderInfo>(std::move(client), std::move(action), std::move(operation));
}

Task<RuleFolderInfo> CoreLiveControl::updateFolder(UUID id, std::optional<std::string> name, std::optional<bool> enabled,
                                                   ToolClient client) {
    auto work = [this, id, name = std::move(name), enabled, client = std::move(client)]() mutable -> Task<RuleFolderInfo> {
        const std::string label = co_await folderLabel(id);
        auto operation = [this, id, name, enabled]() -> Task<RuleFolderInfo> {
            FolderChange<RuleFolderInfo> change = [id, name, enabled](std::shared_ptr<PersistenceManager> persistence,
                                                                     UUID spaceID, RuleTree tree) -> Task<RuleFolderInfo> {
                const RuleFolderInfo current = RuleTreeReads::folderInfo(tree, id);
                if (name && !canonicallyEquivalent(*name, current.name))
                    co_await persistence->renameRuleFolder(id, *name, spaceID);
                if (enabled && *enabled != current.isEnabled)
                    co_await persistence->setRuleFolderEnabled(id, *enabled, spaceID);
                const RuleTree after = co_await persistence->loadRuleTree(spaceID);
                co_return RuleTreeReads::folderInfo(after, id);
            };
            RuleFolderInfo info = co_await applyFolderChange<RuleFolderInfo>(std::move(change));
            co_return info;
        };
        co_return co_await changing<RuleFolderInfo>(std::move(client), "Update folder " + label, std::move(operation));
    };
    co_return co_await detail::onMainThread(std::move(work));
}

Task<void> CoreLiveControl::moveItem(RuleTreeRef ref, std::optional<UUID> folderID, std::optional<std::int64_t> index,
                                     ToolClient client) {
    const bool isFolder = ref.kind == RuleTreeRef::Kind::folder;
    std::string action = std::string(isFolder ? "Move folder " : "Move rule ") + ref.id.uuidString();
    auto operation = [this, ref, folderID, index, isFolder]() -> Task<void> {
        FolderChange<bool> change = [ref, folderID, index, isFolder](std::shared_ptr<PersistenceManager> persistence,
                                                                    UUID spaceID, RuleTree tree) -> Task<bool> {
            const auto item = isFolder ? RuleTree::Item::folder(ref.id) : RuleTree::Item::leaf(ref.id);
            std::int64_t count = 0;
            for (const auto& sibling : tree.children(folderID)) {
                if (sibling != item) ++count;
            }
            const std::int64_t position = index ? std::min(*index, count) : count;
            co_await persistence->moveRuleTreeItem(item, folderID, position, spaceID);
            co_return true;
        };
        co_await applyFolderChange<bool>(std::move(change));
    };
    co_await changing<void>(std::move(client), std::move(action), std::move(operation));
}

Task<DeletedFolder> CoreLiveControl::deleteFolder(UUID id, bool, ToolClient client) {
    auto work = [this, id, client = std::move(client)]() mutable -> Task<DeletedFolder> {
        const std::string label = co_await folderLabel(id);
        auto operation = [this, id]() -> Task<DeletedFolder> {
            FolderChange<DeletedFolder> change = [id](std::shared_ptr<PersistenceManager> persistence, UUID spaceID,
                                                      RuleTree tree) -> Task<DeletedFolder> {
                DeletedFolder deleted{RuleTreeReads::folderInfo(tree, id), std::int64_t(tree.ruleIDs(id).size())};
                co_await persistence->deleteRuleFolder(id, spaceID);
                co_return deleted;
            };
            DeletedFolder deleted = co_await applyFolderChange<DeletedFolder>(std::move(change));
            co_return deleted;
        };
        co_return co_await changing<DeletedFolder>(std::move(client), "Delete folder " + label, std::move(operation));
    };
    co_return co_await detail::onMainThread(std::move(work));
}

Task<VyreRulesFile> CoreLiveControl::exportRules(std::optional<UUID> folderID) {
    auto work = [this, folderID]() -> Task<VyreRulesFile> {
        const auto db = database();
        if (!db) throw ControlFailure(std::string(needsAppText));
        std::optional<ActiveRules> rules;
        try {
            auto body = [](Database& connection) {
                return RuleReads::activeRules(activeSpace(connection).id, connection);
            };
            rules = co_await db->asyncRead(std::move(body));
        } catch (const std::exception&) {
        }
        if (!rules) throw ControlFailure(std::string(needsAppText));
        const RuleLists lists{rules->breakpoints, rules->mapLocal, rules->rewrite};
        auto items = RuleTreeReads::rulesFileItemsOf(rules->tree, folderID, lists);
        if (!items) throw ControlFailure("No folder in the active Space has id " + folderID->uuidString() +
                                         ". Call list_rules for current ids.");
        co_return VyreRulesFile{std::move(*items)};
    };
    co_return co_await detail::onMainThread(std::move(work));
}

Task<ImportedRules> CoreLiveControl::importChange(std::shared_ptr<PersistenceManager> persistence, UUID spaceID,
                                                  RuleTree tree, VyreRulesFile file, std::string name) {
    std::optional<UUID> agentFolder = tree.agentFolderID();
    if (!agentFolder) {
        co_await persistence->createRuleFolder(UUID::random(), std::string(RuleTree::agentFolderName), std::nullopt,
                                               true, spaceID);
        const RuleTree reread = co_await persistence->loadRuleTree(spaceID);
        agentFolder = reread.agentFolderID();
    }

    // The first failure of the import's operations, kept for the answer.
    auto failureCell = std::make_shared<std::exception_ptr>();
    const auto keep = [failureCell](std::exception_ptr error) {
        if (!*failureCell) *failureCell = std::move(error);
        return false;
    };
    RuleImport import;
    import.createFolder = [persistence, spaceID, keep](UUID id, std::string folderName,
                                                       std::optional<UUID> parentID) -> Task<bool> {
        try {
            co_await persistence->createRuleFolder(id, std::move(folderName), parentID, false, spaceID);
            co_return true;
        } catch (const std::exception&) {
            co_return keep(std::current_exception());
        }
    };
    import.setFolderEnabled = [persistence, spaceID, keep](UUID id, bool enabled) -> Task<bool> {
        try {
            co_await persistence->setRuleFolderEnabled(id, enabled, spaceID);
            co_return true;
        } catch (const std::exception&) {
            co_return keep(std::current_exception());
        }
    };
    import.changeRules = [persistence, spaceID, keep](RuleImport::ListEdit edit) -> Task<bool> {
        try {
            auto body = [edit = std::move(edit)](RuleLists& lists) { return std::pair{edit(lists), true}; };
            co_await changeRuleLists(*persistence, spaceID, std::move(body));
            co_return true;
        } catch (const std::exception&) {
            co_return keep(std::current_exception());
        }
    };
    import.itemCount = [persistence, spaceID](UUID folderID) -> Task<std::int64_t> {
        try {
            const RuleTree current = co_await persistence->loadRuleTree(spaceID);
            co_return std::int64_t(current.children(folderID).size());
        } catch (const std::exception&) {
            co_return 0;
        }
    };
    import.moveRule = [persistence, spaceID, keep](UUID ruleID, UUID folderID, std::int64_t index) -> Task<bool> {
        try {
            co_await persistence->moveRuleTreeItem(RuleTree::Item::leaf(ruleID), folderID, index, spaceID);
            co_return true;
        } catch (const std::exception&) {
            co_return keep(std::current_exception());
        }
    };
    import.placeRules = [persistence, spaceID, keep](std::vector<RulePlacement> placements) -> Task<bool> {
        try {
            co_await persistence->placeRules(std::move(placements), spaceID);
            co_return true;
        } catch (const std::exception&) {
            co_return keep(std::current_exception());
        }
    };

    const VyreRulesFile original = file;
    const std::optional<UUID> newFolder = co_await import.run(std::move(file), name, agentFolder);
    if (!newFolder) {
        if (*failureCell) std::rethrow_exception(*failureCell);
        throw CoreUnavailable();
    }
    const RuleTree after = co_await persistence->loadRuleTree(spaceID);
    ImportedRules imported;
    imported.folder = RuleTreeReads::folderInfo(after, *newFolder);
    imported.ruleCount = original.ruleCount();
    for (const auto& rule : original.allRules()) {
        if (const auto* mapLocal = rule.as<MapLocalRule>(); mapLocal && mapLocal->responseSource == ResponseSource::localFile)
            imported.localFileRules.push_back(mapLocal->name);
    }
    co_return imported;
}

namespace {

// Rules from an AI client never name a file of this machine: a rule that
// answers from a file arrives without its path, for the user to re-point.
void dropLocalPaths(std::vector<VyreRulesFile::Item>& items) {
    for (auto& item : items) {
        if (auto* folder = std::get_if<VyreRulesFile::Folder>(&item.value)) {
            dropLocalPaths(folder->items);
            continue;
        }
        const auto& rule = std::get<AnyRule>(item.value);
        if (const auto* mapLocal = rule.as<MapLocalRule>(); mapLocal && !mapLocal->localPath.empty()) {
            MapLocalRule withoutPath = *mapLocal;
            withoutPath.localPath.clear();
            item.value = AnyRule(std::move(withoutPath));
        }
    }
}

}  // namespace

Task<ImportedRules> CoreLiveControl::importRules(VyreRulesFile file, std::string name, ToolClient client) {
    std::string action =
        "Import " + std::to_string(file.ruleCount()) + " rules from " + curlyQuoted(name);
    dropLocalPaths(file.items);
    auto operation = [this, file = std::move(file), name = std::move(name)]() -> Task<ImportedRules> {
        FolderChange<ImportedRules> change = [this, file, name](std::shared_ptr<PersistenceManager> persistence,
                                                                UUID spaceID, RuleTree tree) -> Task<ImportedRules> {
            ImportedRules imported = co_await importChange(std::move(persistence), spaceID, std::move(tree), file, name);
            co_return imported;
        };
        ImportedRules imported = co_await applyFolderChange<ImportedRules>(std::move(change));
        co_return imported;
    };
    co_return co_await changing<ImportedRules>(std::move(client), std::move(action), std::move(operation));
}

// --- Sessions and recording -----------------------------------------------------------

std::optional<SessionSummary> CoreLiveControl::recordingSummary() const {
    if (!recorder_ || !recorder_->activeRunId()) return std::nullopt;
    const CaptureMetadata& metadata = recorder_->activeMetadata();
    SessionSummary summary;
    summary.id = *recorder_->activeRunId();
    summary.name = metadata.normalizedName();
    summary.kind = SessionSummary::Kind::recording;
    summary.startedAt = recorder_->startedAt().value_or(Date::now());
    summary.transactionCount = recorder_->recordedTransactionCount();
    summary.tags = metadata.normalizedTags();
    summary.environment = metadata.normalizedEnvironment();
    summary.device = metadata.normalizedDeviceLabel();
    summary.notes = metadata.normalizedNotes();
    // What the run lost so far reads as the note its completion will write.
    if (const std::int64_t lost = recorder_->lostExchangeCount(); lost > 0) {
        const std::string note = CaptureStore::incompleteNote(lost);
        summary.notes = summary.notes ? *summary.notes + "\n\n" + note : note;
    }
    return summary;
}

Task<SessionList> CoreLiveControl::sessions() {
    auto work = [this]() -> Task<SessionList> {
        SessionList list;
        const auto db = database();
        if (!db) co_return list;
        // A recording an earlier process left is listed whole.
        if (accessors_.journalRecovered) co_await accessors_.journalRecovered();
        std::optional<ActiveSpace> space;
        try {
            auto read = [](Database& connection) { return activeSpace(connection); };
            space = co_await db->asyncRead(std::move(read));
        } catch (const std::exception&) {
        }
        if (!space) co_return list;
        std::vector<CaptureRunSummary> runs;
        try {
            auto read = [id = space->id](Database& connection) { return CaptureStore::runSummaries(id, connection); };
            runs = co_await db->asyncRead(std::move(read));
        } catch (const std::exception&) {
        }
        list.spaceName = space->name;
        list.recording = recordingSummary();
        for (const auto& run : runs) {
            if (run.completedAt) list.sessions.push_back(sessionSummary(run));
        }
        co_return list;
    };
    co_return co_await detail::onMainThread(std::move(work));
}

Task<std::vector<TransactionSnapshot>> CoreLiveControl::sessionSnapshot(UUID id) {
    auto work = [this, id]() -> Task<std::vector<TransactionSnapshot>> {
        const auto db = database();
        if (!db) throw ControlFailure(std::string(needsAppText));
        const SessionList list = co_await sessions();
        const bool saved = std::any_of(list.sessions.begin(), list.sessions.end(),
                                       [&](const SessionSummary& session) { return session.id == id; });
        if (!saved)
            throw ControlFailure("No saved session with id " + id.uuidString() + " in the Space " +
                                 curlyQuoted(list.spaceName) + ". " +
                                 "Call list_sessions; a recording in progress is read from the live capture.");
        std::vector<std::shared_ptr<HttpTransaction>> transactions;
        std::optional<std::string> failure;
        try {
            const CaptureStore store(db);
            transactions = co_await store.asyncReconstructTransactions(id);
        } catch (const std::exception& error) {
            failure = "Vyre couldn't read the session: " + catalogMessage(error);
        }
        if (failure) throw ControlFailure(std::move(*failure));
        std::vector<TransactionSnapshot> snapshots;
        snapshots.reserve(transactions.size());
        for (const auto& transaction : transactions) snapshots.push_back(TransactionSnapshot::of(*transaction));
        co_return snapshots;
    };
    co_return co_await detail::onMainThread(std::move(work));
}

std::shared_ptr<CaptureRecorder> CoreLiveControl::makeRecorder(const PersistenceManager& persistence) {
    auto recorder = CaptureRecorder::make(persistence.captureStore(), accessors_.recordingJournal);
    std::weak_ptr<ProxyCoordinator> coordinator = coordinator_;
    recorder->setOnRecordingChange([coordinator](bool recording) {
        if (auto owner = coordinator.lock()) owner->recordingStateChanged(recording);
    });
    // Runs a previous process left open become listed sessions.
    recorder->finalizeDanglingRuns();
    recorder_ = recorder;
    return recorder;
}

Task<CapturedRuleSet> CoreLiveControl::sessionRules(const PersistenceManager& persistence, UUID spaceID) const {
    std::optional<RuleTree> tree;
    try {
        tree = co_await persistence.loadRuleTree(spaceID);
    } catch (const std::exception&) {
    }
    // A kind that cannot be read is recorded as none.
    RuleLists lists;
    try {
        lists.breakpoints = co_await persistence.loadBreakpointRules(spaceID);
    } catch (const std::exception&) {
    }
    try {
        lists.mapLocal = co_await persistence.loadMapLocalRules(spaceID);
    } catch (const std::exception&) {
    }
    try {
        lists.rewrite = co_await persistence.loadRewriteRules(spaceID);
    } catch (const std::exception&) {
    }
    const std::set<UUID> inactive = tree ? RuleTreeReads::inactiveRuleIDs(*tree) : std::set<UUID>();
    co_return capturedRuleSet(lists, inactive, tree, coordinator_->breakpointEngine().isArmed());
}

Task<SessionSummary> CoreLiveControl::startRecording(SessionMetadata metadata, ToolClient client) {
    std::string action = "Start recording " + curlyQuoted(metadata.name.value_or("untitled"));
    auto operation = [this, metadata = std::move(metadata)]() -> Task<SessionSummary> {
        const std::shared_ptr<PersistenceManager> persistence = co_await requireWrites();
        if (!coordinator_->boundEndpoint())
            throw ControlFailure("Vyre's proxy isn't running, so nothing would be recorded. Call start_proxy first.");
        // The runs an earlier process left are written before any is completed as dangling.
        if (!recorder_ && accessors_.journalRecovered) co_await accessors_.journalRecovered();
        const std::shared_ptr<CaptureRecorder> recorder = recorder_ ? recorder_ : makeRecorder(*persistence);
        if (recorder->isRecording()) throw ControlFailure("Vyre is already recording. Call stop_recording first.");
        const UUID spaceID = co_await persistence->loadActiveSpaceId();
        CapturedRuleSet rules = co_await sessionRules(*persistence, spaceID);
        // Another start may have begun while the rules were read.
        if (recorder->isRecording()) throw ControlFailure("Vyre is already recording. Call stop_recording first.");
        if (accessors_.journalLimit) {
            CaptureRecorder::Limits limits;
            limits.journalBytes = accessors_.journalLimit();
            recorder->setLimits(limits);
        }
        std::weak_ptr<ProxyCoordinator> coordinator = coordinator_;
        recorder->start(captureMetadata(metadata), spaceID, std::move(rules),
                        [coordinator]() -> std::optional<RecordingSubscription> {
                            auto owner = coordinator.lock();
                            if (!owner) return std::nullopt;
                            return owner->recordingEvents();
                        });
        auto summary = recordingSummary();
        if (!summary) throw ControlFailure("Vyre couldn't start the recording.");
        co_return std::move(*summary);
    };
    co_return co_await changing<SessionSummary>(std::move(client), std::move(action), std::move(operation));
}

Task<SessionSummary> CoreLiveControl::stopRecording(ToolClient client, ToolProgressReporter progress) {
    auto operation = [this, progress = std::move(progress)]() -> Task<SessionSummary> {
        if (!recorder_) throw ControlFailure("Vyre isn't recording.");
        CaptureRecorder::Progress written;
        if (progress) {
            written = [progress](std::int64_t done, std::int64_t total) {
                progress(ToolProgress{double(done), double(total),
                                      "Saving the recording: " + std::to_string(done) + " of " + std::to_string(total) +
                                          " exchanges written"});
            };
        }
        const auto stopped = co_await recorder_->stop(std::move(written));
        if (!stopped) throw ControlFailure("Vyre isn't recording.");
        const std::string notFound = "The recording stopped, but Vyre couldn't find the saved session.";
        const auto db = database();
        if (!db) throw ControlFailure(notFound);
        // The stopped run is read by its id, whatever else started since.
        std::optional<CaptureRunSummary> run;
        try {
            auto read = [id = stopped->id](Database& connection) -> std::optional<CaptureRunSummary> {
                const auto record = findRecord<CaptureRunRecord>(connection, id);
                if (!record) return std::nullopt;
                return CaptureRunSummary(*record);
            };
            run = co_await db->asyncRead(std::move(read));
        } catch (const std::exception&) {
        }
        if (!run) throw ControlFailure(notFound);
        co_return sessionSummary(*run);
    };
    co_return co_await changing<SessionSummary>(std::move(client), "Stop recording", std::move(operation));
}

Task<SessionSummary> CoreLiveControl::saveSnapshot(std::vector<UUID> transactionIDs, SessionMetadata metadata,
                                                   ToolClient client) {
    std::string action = "Save " + std::to_string(transactionIDs.size()) + " transactions as " +
                         curlyQuoted(metadata.name.value_or("untitled"));
    auto operation = [this, transactionIDs = std::move(transactionIDs),
                      metadata = std::move(metadata)]() -> Task<SessionSummary> {
        const std::shared_ptr<PersistenceManager> persistence = co_await requireWrites();
        const std::set<UUID> ids(transactionIDs.begin(), transactionIDs.end());
        std::vector<TrafficBodies> found;
        for (const auto& id : ids) {
            if (auto bodies = coordinator_->trafficStore().bodies(id)) found.push_back(std::move(*bodies));
        }
        std::stable_sort(found.begin(), found.end(), [](const TrafficBodies& a, const TrafficBodies& b) {
            return a.row.sequenceNumber < b.row.sequenceNumber;
        });
        std::vector<std::shared_ptr<HttpTransaction>> transactions;
        transactions.reserve(found.size());
        for (const auto& bodies : found) transactions.push_back(HttpTransaction::fromBodies(bodies));
        if (transactions.empty()) throw ControlFailure("Those transactions are no longer in the live capture.");
        const UUID spaceID = co_await persistence->loadActiveSpaceId();
        CapturedRuleSet rules = co_await sessionRules(*persistence, spaceID);
        std::optional<CaptureRunSummary> saved;
        std::optional<std::string> failure;
        try {
            saved = co_await persistence->captureStore().asyncSaveSession(captureMetadata(metadata),
                                                                          std::move(transactions), spaceID,
                                                                          std::move(rules));
            if (!saved) throw CoreUnavailable();
        } catch (const std::exception& error) {
            failure = "Vyre couldn't save the session: " + catalogMessage(error);
        }
        if (failure) throw ControlFailure(std::move(*failure));
        co_return sessionSummary(*saved);
    };
    co_return co_await changing<SessionSummary>(std::move(client), std::move(action), std::move(operation));
}

Task<void> CoreLiveControl::endAgentRecordingForApp() {
    auto work = [this]() -> Task<void> {
        if (!recorder_ || !recorder_->isRecording()) co_return;
        const std::string name = recorder_->activeMetadata().normalizedName();
        co_await recorder_->stop();
        activity_->append("Vyre", "End the recording " + curlyQuoted(name) + ", saved as a session: Vyre opened",
                          std::nullopt, Date::now());
    };
    co_await detail::onMainThread(std::move(work));
}

// --- Request collections and saved requests ---------------------------------------------

Task<RequestLibrary> CoreLiveControl::requestLibrary() {
    auto work = [this]() -> Task<RequestLibrary> {
        const auto db = database();
        if (!db) throw ControlFailure(std::string(needsAppText));
        struct Read {
            ActiveSpace space;
            std::vector<RequestCollection> collections;
        };
        std::optional<Read> read;
        std::optional<std::string> failure;
        try {
            auto body = [](Database& connection) {
                ActiveSpace space = activeSpace(connection);
                auto collections = RequestLibraryReads::collections(space.id, connection);
                return Read{std::move(space), std::move(collections)};
            };
            read = co_await db->asyncRead(std::move(body));
        } catch (const std::exception& error) {
            failure = "Vyre couldn't read Collections: " + catalogMessage(error);
        }
        if (failure) throw ControlFailure(std::move(*failure));
        RequestLibrary library;
        library.canEdit = co_await canEdit(read->space.id);
        library.spaceName = read->space.name;
        library.collections = std::move(read->collections);
        co_return library;
    };
    co_return co_await detail::onMainThread(std::move(work));
}

Task<std::optional<RequestLibrary>> CoreLiveControl::libraryForLabels() {
    try {
        RequestLibrary library = co_await requestLibrary();
        co_return library;
    } catch (const std::exception&) {
    }
    co_return std::nullopt;
}

template <class T>
Task<T> CoreLiveControl::writeCollections(CollectionBody<T> body) {
    const std::shared_ptr<PersistenceManager> persistence = co_await requireWrites();
    const UUID spaceID = co_await persistence->loadActiveSpaceId();
    std::string name = co_await spaceName(spaceID, *persistence);
    const SpaceAccess access = co_await checkWriteAccess(spaceID, std::move(name), "Collections");
    std::optional<T> result;
    std::exception_ptr error;
    try {
        result = co_await body(persistence, spaceID);
    } catch (const std::exception&) {
        error = std::current_exception();
    }
    if (error) throw ControlFailure(collectionWriteMessage(error));
    co_await settleWrite(spaceID, access);
    co_return std::move(*result);
}

namespace {

Task<std::optional<RequestCollection>> storedCollection(std::shared_ptr<DatabasePool> database, UUID spaceID, UUID id) {
    auto read = [spaceID](Database& connection) { return RequestLibraryReads::collections(spaceID, connection); };
    RequestLibrary library;
    library.collections = co_await database->asyncRead(std::move(read));
    const RequestCollection* found = library.collection(id);
    co_return found ? std::optional<RequestCollection>(*found) : std::nullopt;
}

}  // namespace

Task<RequestCollection> CoreLiveControl::saveCollection(std::optional<UUID> id, std::string name,
                                                        std::optional<UUID> parentID, ToolClient client) {
    std::string action = (id ? "Rename collection to " : "Create collection ") + curlyQuoted(name);
    auto operation = [this, id, name = std::move(name), parentID]() -> Task<RequestCollection> {
        CollectionBody<RequestCollection> body = [id, name, parentID](std::shared_ptr<PersistenceManager> persistence,
                                                                      UUID spaceID) -> Task<RequestCollection> {
            const WorkspaceStoreClient store = WorkspaceStoreClient::live(persistence->database());
            if (!id) {
                const UUID newID = UUID::random();
                WorkspaceWrite write{WorkspaceWrite::CreateCollection{newID, name, parentID, spaceID,
                                                                      Date::now().timeIntervalSinceReferenceDate}};
                co_await store.write(std::move(write));
                co_return RequestCollection{newID, parentID, name, {}};
            }
            WorkspaceWrite write{WorkspaceWrite::RenameCollection{*id, name, spaceID}};
            co_await store.write(std::move(write));
            auto stored = co_await storedCollection(persistence->database(), spaceID, *id);
            if (!stored) throw WorkspaceWriteError::unknownCollection(*id);
            co_return std::move(*stored);
        };
        RequestCollection collection = co_await writeCollections<RequestCollection>(std::move(body));
        co_return collection;
    };
    co_return co_await changing<RequestCollection>(std::move(client), std::move(action), std::move(operation));
}

Task<void> CoreLiveControl::moveCollectionItem(CollectionItemRef ref, std::optional<UUID> collectionID,
                                               std::optional<std::int64_t> index, ToolClient client) {
    auto work = [this, ref, collectionID, index, client = std::move(client)]() mutable -> Task<void> {
        const std::optional<RequestLibrary> library = co_await libraryForLabels();
        std::string label = "item";
        std::string destination = "the top level";
        if (library) {
            if (ref.kind == CollectionItemRef::Kind::request) {
                if (const auto* request = library->request(ref.id)) label = request->name;
            } else if (const auto* collection = library->collection(ref.id)) {
                label = collection->name;
            }
            if (collectionID) {
                if (const auto* target = library->collection(*collectionID))
                    destination = curlyQuoted(target->name);
            }
        }
        auto operation = [this, ref, collectionID, index]() -> Task<void> {
            CollectionBody<bool> body = [ref, collectionID, index](std::shared_ptr<PersistenceManager> persistence,
                                                                   UUID spaceID) -> Task<bool> {
                const auto item = ref.kind == CollectionItemRef::Kind::request ? CollectionTree::Item::leaf(ref.id)
                                                                               : CollectionTree::Item::folder(ref.id);
                const WorkspaceStoreClient store = WorkspaceStoreClient::live(persistence->database());
                WorkspaceWrite write{WorkspaceWrite::MoveCollectionItem{item, collectionID, index, spaceID}};
                co_await store.write(std::move(write));
                co_return true;
            };
            co_await writeCollections<bool>(std::move(body));
        };
        co_await changing<void>(std::move(client), "Move " + curlyQuoted(label) + " to " + destination,
                                std::move(operation));
    };
    co_await detail::onMainThread(std::move(work));
}

Task<DeletedCollection> CoreLiveControl::deleteCollection(UUID id, ToolClient client) {
    auto work = [this, id, client = std::move(client)]() mutable -> Task<DeletedCollection> {
        const std::optional<RequestLibrary> library = co_await libraryForLabels();
        std::string label = id.uuidString();
        if (library) {
            if (const auto* collection = library->collection(id)) label = collection->name;
        }
        auto operation = [this, id]() -> Task<DeletedCollection> {
            CollectionBody<DeletedCollection> body = [id](std::shared_ptr<PersistenceManager> persistence,
                                                          UUID spaceID) -> Task<DeletedCollection> {
                auto stored = co_await storedCollection(persistence->database(), spaceID, id);
                if (!stored) throw WorkspaceWriteError::unknownCollection(id);
                const WorkspaceStoreClient store = WorkspaceStoreClient::live(persistence->database());
                WorkspaceWrite write{WorkspaceWrite::DeleteCollection{id, spaceID}};
                const WorkspaceWriteResult result = co_await store.write(std::move(write));
                const auto* removed = std::get_if<WorkspaceWriteResult::CollectionRemoved>(&result.value);
                if (!removed) throw WorkspaceWriteError::unknownCollection(id);
                // The store counts the collections below the deleted one; the answer counts it too.
                co_return DeletedCollection{std::move(*stored), removed->removed.requests,
                                            removed->removed.collections + 1};
            };
            DeletedCollection deleted = co_await writeCollections<DeletedCollection>(std::move(body));
            co_return deleted;
        };
        co_return co_await changing<DeletedCollection>(std::move(client), "Delete collection " + curlyQuoted(label),
                                                       std::move(operation));
    };
    co_return co_await detail::onMainThread(std::move(work));
}

Task<SavedRequestRecord> CoreLiveControl::saveRequest(SavedRequestRecord record, ToolClient client) {
    // Headers that cannot be stored fail before anything is logged.
    headersData(record);
    std::string action = "Save request " + curlyQuoted(record.name);
    auto operation = [this, record = std::move(record)]() -> Task<SavedRequestRecord> {
        CollectionBody<SavedRequestRecord> body = [record](std::shared_ptr<PersistenceManager> persistence,
                                                           UUID spaceID) -> Task<SavedRequestRecord> {
            SavedRequestPut put;
            put.id = record.id;
            put.collectionID = record.collectionID;
            put.name = record.name;
            put.method = record.method;
            put.url = record.url;
            put.headersData = SharedBytes(headersData(record));
            if (record.body) put.body = SharedBytes(*record.body);
            put.spaceID = spaceID;
            const WorkspaceStoreClient store = WorkspaceStoreClient::live(persistence->database());
            WorkspaceWrite write{WorkspaceWrite::PutSavedRequest{std::move(put)}};
            co_await store.write(std::move(write));
            co_return record;
        };
        SavedRequestRecord saved = co_await writeCollections<SavedRequestRecord>(std::move(body));
        co_return saved;
    };
    co_return co_await changing<SavedRequestRecord>(std::move(client), std::move(action), std::move(operation));
}

Task<SavedRequestRecord> CoreLiveControl::deleteRequest(UUID id, ToolClient client) {
    auto work = [this, id, client = std::move(client)]() mutable -> Task<SavedRequestRecord> {
        const std::optional<RequestLibrary> library = co_await libraryForLabels();
        std::string label = id.uuidString();
        if (library) {
            if (const auto* request = library->request(id)) label = request->name;
        }
        auto operation = [this, id]() -> Task<SavedRequestRecord> {
            CollectionBody<SavedRequestRecord> body = [id](std::shared_ptr<PersistenceManager> persistence,
                                                           UUID spaceID) -> Task<SavedRequestRecord> {
                const WorkspaceStoreClient store = WorkspaceStoreClient::live(persistence->database());
                WorkspaceWrite write{WorkspaceWrite::DeleteSavedRequest{id, spaceID}};
                const WorkspaceWriteResult result = co_await store.write(std::move(write));
                const auto* deleted = std::get_if<WorkspaceWriteResult::RequestDeleted>(&result.value);
                if (!deleted) throw WorkspaceWriteError::unknownRequest(id);
                co_return deletedRecord(deleted->request);
            };
            SavedRequestRecord deleted = co_await writeCollections<SavedRequestRecord>(std::move(body));
            co_return deleted;
        };
        co_return co_await changing<SavedRequestRecord>(std::move(client), "Delete saved request " + curlyQuoted(label),
                                                        std::move(operation));
    };
    co_return co_await detail::onMainThread(std::move(work));
}

}  // namespace vyre
