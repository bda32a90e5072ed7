#pragma once

// A scripted control port for the dispatch, write-tool and socket-server
// tests and the tool-call fuzz target. No test framework here.

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ListedSession.hpp"
#include "TrafficTestSupport.hpp"
#include "VyreMCPServer/Control/VyreControlProvider.hpp"

namespace vyre::testing {

inline BreakpointRule breakpointRule(int n, std::string name) {
    BreakpointRule rule;
    rule.id = id(n);
    rule.isEnabled = true;
    rule.name = std::move(name);
    rule.matchPattern = "api.example.com/*";
    rule.interceptRequest = true;
    return rule;
}

inline RuleFolderInfo folderInfo(int n, std::string name, bool agent = false) {
    return RuleFolderInfo{id(n), std::move(name), std::nullopt, true, agent};
}

// Answers from the values a test sets and records each change it is asked
// for ("<operation> <detail> by <client>"). `failure`, when set, makes every
// operation that may fail throw it.
class FakeControl : public VyreControlProvider {
public:
    bool allows = true;
    bool fullTools = true;
    std::optional<std::string> failure;
    RuleInventory inventory;
    std::vector<std::string> hosts{"api.example.com"};
    std::string endpoint = "127.0.0.1:9090";  // where the proxy starts
    std::optional<std::int64_t> takenPort;    // the port another held
    std::optional<std::string> stopNotice;    // what the stopped recording did not store
    SessionList sessionList{"Personal", std::nullopt, {}};
    std::vector<TransactionSnapshot> savedSession;  // served for id(500)
    RequestLibrary library{"Personal", true, {}};
    // Operation name to the failure only that operation throws.
    std::map<std::string, std::string> failureOf;
    // While set, sessions() waits: a slow tool.
    std::atomic<bool> holdSessions{false};
    std::atomic<bool> sessionsEntered{false};

    std::vector<std::string> changes() const {
        std::lock_guard lock(mutex_);
        return changes_;
    }

    Task<bool> allowsControl() override { co_return allows; }
    Task<bool> offersFullTools() override { co_return fullTools; }
    Task<RuleInventory> ruleInventory() override { co_return inventory; }
    Task<std::vector<std::string>> inspectedHosts() override { co_return hosts; }
    Task<SessionList> sessions() override {
        sessionsEntered = true;
        while (holdSessions) co_await sleepFor(std::chrono::milliseconds(5));
        co_return sessionList;
    }
    Task<std::vector<PausedBreakpoint>> pausedBreakpoints() override { co_return std::vector<PausedBreakpoint>{}; }

    // Stored under the fixed id 100, as the core stores a new rule.
    Task<AnyRule> createRule(AnyRule rule, ToolClient client) override {
        change("createRule " + rule.name(), client);
        AnyRule stored = std::visit(
            [](auto wrapped) -> AnyRule {
                wrapped.id = id(100);
                return wrapped;
            },
            rule.value());
        co_return stored;
    }
    Task<MapLocalRule> createMapLocal(UUID transaction, MapLocalOverrides overrides, ToolClient client) override {
        change("createMapLocal " + transaction.uuidString(), client);
        MapLocalRule rule;
        rule.id = id(101);
        rule.isEnabled = true;
        rule.name = overrides.name.value_or("GET /v1/items");
        rule.matchPattern = "https://api.example.com/v1/items";
        rule.responseSource = ResponseSource::inlineBody;
        rule.responseBody = overrides.body.value_or(R"({"ok":true})");
        rule.responseContentType = overrides.contentType.value_or("application/json");
        rule.statusCode = overrides.statusCode.value_or(200);
        if (overrides.headers) rule.responseHeaders.assign(overrides.headers->begin(), overrides.headers->end());
        rule.matchLimit = overrides.matchLimit;
        co_return rule;
    }
    Task<AnyRule> setRuleEnabled(UUID ruleID, bool enabled, ToolClient client) override {
        change("setRuleEnabled " + ruleID.uuidString() + (enabled ? " on" : " off"), client);
        for (auto& rule : inventory.breakpoints) {
            if (rule.id != ruleID) continue;
            rule.isEnabled = enabled;
            co_return rule;
        }
        throw ControlFailure("No rule in the active Space has id " + ruleID.uuidString() +
                             ". Call list_rules for current ids.");
    }
    Task<AnyRule> deleteRule(UUID ruleID, ToolClient client) override {
        change("deleteRule " + ruleID.uuidString(), client);
        for (auto it = inventory.breakpoints.begin(); it != inventory.breakpoints.end(); ++it) {
            if (it->id != ruleID) continue;
            AnyRule rule = *it;
            inventory.breakpoints.erase(it);
            co_return rule;
        }
        throw ControlFailure("No rule in the active Space has id " + ruleID.uuidString() +
                             ". Call list_rules for current ids.");
    }
    Task<RuleFolderInfo> updateFolder(UUID folderID, std::optional<std::string> name, std::optional<bool> enabled,
                                      ToolClient client) override {
        change("updateFolder " + folderID.uuidString() + (name ? " named" : "") +
                   (enabled ? (*enabled ? " on" : " off") : ""),
               client);
        for (auto& folder : inventory.folders) {
            if (folder.id != folderID) continue;
            if (enabled) folder.isEnabled = *enabled;
            co_return folder;
        }
        throw ControlFailure("No folder in the active Space has id " + folderID.uuidString() + ".");
    }
    Task<void> setBreakpointsArmed(bool armed, ToolClient client) override {
        change(armed ? "arm" : "disarm", client);
        co_return;
    }
    Task<ProxyStarted> startProxy(ToolClient client) override {
        change("startProxy", client);
        co_return ProxyStarted{endpoint, takenPort};
    }
    Task<void> stopProxy(ToolClient client) override {
        change("stopProxy", client);
        co_return;
    }
    Task<void> setCapturePaused(bool paused, ToolClient client) override {
        change(paused ? "pause" : "resume", client);
        co_return;
    }
    Task<std::vector<std::string>> inspectHost(std::string host, ToolClient client) override {
        change("inspectHost " + host, client);
        hosts.push_back(host);
        co_return hosts;
    }
    Task<void> readSession(UUID sessionID, SessionReader read) override {
        if (sessionID == id(500)) {
            ListedSession session(TransactionList(savedSession), 2);
            read(session);
            co_return;
        }
        throw ControlFailure("No saved session with id " + sessionID.uuidString() +
                             " in the Space “Personal”. Call list_sessions; a recording in progress is read from "
                             "the live capture.");
    }
    Task<SessionSummary> startRecording(SessionMetadata metadata, ToolClient client) override {
        change("startRecording " + metadata.name.value_or("untitled"), client);
        co_return session(metadata, SessionSummary::Kind::recording, 0, false);
    }
    Task<SessionSummary> stopRecording(ToolClient client, ToolProgressReporter progress) override {
        change("stopRecording", client);
        if (progress) progress(ToolProgress{5, 12, "Saving"});
        SessionSummary stopped = session(SessionMetadata{"Checkout", {}, std::nullopt, std::nullopt, std::nullopt},
                                         SessionSummary::Kind::recording, 12, true);
        stopped.notice = stopNotice;
        co_return stopped;
    }
    Task<SessionSummary> saveSnapshot(std::vector<UUID> ids, SessionMetadata metadata, ToolClient client) override {
        std::string list;
        for (const auto& each : ids) list += " " + std::to_string(each.bytes()[15]);
        change("saveSnapshot" + list, client);
        co_return session(metadata, SessionSummary::Kind::snapshot, static_cast<std::int64_t>(ids.size()), true);
    }

    // Collections, kept in `library` as the core keeps them. A new collection
    // gets id(200), id(201), ... in order.
    Task<RequestLibrary> requestLibrary() override {
        if (failure) throw ControlFailure(*failure);
        co_return library;
    }
    Task<RequestCollection> saveCollection(std::optional<UUID> collectionID, std::string name,
                                           std::optional<UUID> parentID, ToolClient client) override {
        change("saveCollection " + name + (collectionID ? " " + collectionID->uuidString() : std::string()) +
                   (parentID ? " in " + parentID->uuidString() : std::string()),
               client);
        if (!collectionID) {
            RequestCollection created{id(200 + createdCollections_++), parentID, name, {}};
            library.collections.push_back(created);
            co_return created;
        }
        for (auto& collection : library.collections) {
            if (collection.id != *collectionID) continue;
            collection.name = name;
            co_return collection;
        }
        throw unknownCollection(*collectionID);
    }
    Task<void> moveCollectionItem(CollectionItemRef item, std::optional<UUID> collectionID,
                                  std::optional<std::int64_t> index, ToolClient client) override {
        change(std::string("moveCollectionItem ") +
                   (item.kind == CollectionItemRef::Kind::request ? "request " : "collection ") +
                   item.id.uuidString() + " to " + (collectionID ? collectionID->uuidString() : "the top") + " at " +
                   (index ? std::to_string(*index) : "the end"),
               client);
        co_return;
    }
    // Counts the deleted collection among the collections removed, as the core does.
    Task<DeletedCollection> deleteCollection(UUID collectionID, ToolClient client) override {
        change("deleteCollection " + collectionID.uuidString(), client);
        std::vector<UUID> removed{collectionID};
        DeletedCollection deleted;
        bool found = false;
        for (const auto& collection : library.collections) {  // tree order: parents come first
            const bool inside = collection.parentID && std::find(removed.begin(), removed.end(),
                                                                 *collection.parentID) != removed.end();
            if (collection.id == collectionID) {
                found = true;
                deleted.collection = collection;
            } else if (inside) {
                removed.push_back(collection.id);
            } else {
                continue;
            }
            deleted.requestCount += static_cast<std::int64_t>(collection.requests.size());
        }
        if (!found) throw unknownCollection(collectionID);
        deleted.collectionCount = static_cast<std::int64_t>(removed.size());
        std::erase_if(library.collections, [&](const RequestCollection& collection) {
            return std::find(removed.begin(), removed.end(), collection.id) != removed.end();
        });
        co_return deleted;
    }
    // Creates or replaces by id.
    Task<SavedRequestRecord> saveRequest(SavedRequestRecord record, ToolClient client) override {
        change("saveRequest " + record.name + " in " + record.collectionID.uuidString(), client);
        for (auto& collection : library.collections) {
            std::erase_if(collection.requests, [&](const SavedRequestRecord& each) { return each.id == record.id; });
        }
        for (auto& collection : library.collections) {
            if (collection.id != record.collectionID) continue;
            collection.requests.push_back(record);
            co_return record;
        }
        throw ControlFailure("The selected collection is no longer available in this Space.");
    }
    Task<SavedRequestRecord> deleteRequest(UUID requestID, ToolClient client) override {
        change("deleteRequest " + requestID.uuidString(), client);
        for (auto& collection : library.collections) {
            for (auto it = collection.requests.begin(); it != collection.requests.end(); ++it) {
                if (it->id != requestID) continue;
                SavedRequestRecord removed = *it;
                collection.requests.erase(it);
                co_return removed;
            }
        }
        throw ControlFailure("No saved request in the active Space has id " + requestID.uuidString() +
                             ". Call list_requests for current ids.");
    }

    // Not reached by the tools under test.
    Task<RuleFolderInfo> createFolder(std::string, std::optional<UUID>, ToolClient) override { throw unused(); }
    Task<void> moveItem(RuleTreeRef, std::optional<UUID>, std::optional<std::int64_t>, ToolClient) override {
        throw unused();
    }
    Task<DeletedFolder> deleteFolder(UUID, bool, ToolClient) override { throw unused(); }
    Task<VyreRulesFile> exportRules(std::optional<UUID>) override { throw unused(); }
    Task<ImportedRules> importRules(VyreRulesFile, std::string, ToolClient) override { throw unused(); }
    Task<void> resolveBreakpoint(BreakpointDecision, ToolClient) override { throw unused(); }
    Task<ReplayOutcome> send(ReplayRequest, ToolClient) override { throw unused(); }

protected:
    static ControlFailure unused() { return ControlFailure("not used by these tests"); }
    static ControlFailure unknownCollection(const UUID& collectionID) {
        return ControlFailure("No collection in the active Space has id " + collectionID.uuidString() +
                              ". Call list_requests for current ids.");
    }

    void change(std::string what, const ToolClient& client) {
        if (failure) throw ControlFailure(*failure);
        if (auto it = failureOf.find(what.substr(0, what.find(' '))); it != failureOf.end()) {
            throw ControlFailure(it->second);
        }
        std::lock_guard lock(mutex_);
        changes_.push_back(what + " by " + (client ? client->name : std::string("nobody")));
    }

    static SessionSummary session(const SessionMetadata& metadata, SessionSummary::Kind kind, std::int64_t count,
                                  bool completed) {
        SessionSummary s;
        s.id = id(501);
        s.name = metadata.name.value_or("untitled");
        s.kind = kind;
        s.startedAt = at(0);
        if (completed) s.completedAt = at(90.25);
        s.transactionCount = count;
        s.tags = metadata.tags;
        s.environment = metadata.environment;
        s.device = metadata.device;
        s.notes = metadata.notes;
        s.ruleCount = 2;
        return s;
    }

    mutable std::mutex mutex_;
    std::vector<std::string> changes_;
    int createdCollections_ = 0;
};

}  // namespace vyre::testing
