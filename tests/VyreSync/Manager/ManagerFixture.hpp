#pragma once

// A sync manager over the scriptable engine and a scripted workspace, with its
// preferences in a temporary folder, the will/did actions recorded, and
// helpers to start operations and let the main thread run.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FakeSyncEngine.hpp"
#include "Gate.hpp"
#include "Platform/Database/DatabasePool.hpp"
#include "VyreFoundation/MainTaskRunner.hpp"
#include "VyreSync/Manager/PersonalSyncManager.hpp"

namespace vyre::testing {

using test::FakeSyncEngine;
using Operation = FakeSyncEngine::Operation;
using Outcome = FakeSyncEngine::Outcome;
using RecordKey = PersonalSyncEngine::RecordKey;
using ConfigKind = PersonalSyncConfigurationError::Kind;

inline std::string textOf(ConfigKind kind) { return std::string(PersonalSyncConfigurationError::description(kind)); }

// The text of a task's error; none when it succeeded.
inline std::optional<std::string> messageOf(const std::exception_ptr& error) {
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
}

// The workspace as the manager's database steps see it.
struct ScriptedWorkspace {
    std::deque<bool> migrations;  // answers of the migration passes; false once used up
    bool migratesForever = false;
    std::deque<bool> legacyCleanups;
    bool complete = true;
    std::vector<bool> completenessToleratesOrphans;
    std::vector<bool> migrationRemovesOrphans;
    bool shared = false;
    bool sharedCheckFails = false;
    // Owned records: roots (no parent) and the children of each record.
    std::vector<RecordKey> roots;
    std::map<RecordKey, std::vector<RecordKey>> children;
    std::vector<std::pair<RecordKey, CloudRecordID>> spacesOnServer;
    std::vector<std::vector<RecordKey>> forgotten;
    std::vector<std::vector<RecordKey>> touched;
    std::deque<std::int64_t> digests;  // what the probes answer, in order; 0 once used up
    int probes = 0;
    std::vector<std::string> sharingMigrations;  // the states written, in order
    // The invitation check: whether the Space is here, or its refusal; the checks asked, in order.
    bool invitationSpacePresent = false;
    std::optional<ConfigKind> invitationRefusal;
    std::vector<std::pair<UUID, CloudRecordID>> invitationChecks;

    std::vector<RecordKey> childrenOf(const PersonalSyncEngine::RecordKeySet& parents) const {
        std::vector<RecordKey> keys;
        for (const auto& parent : parents) {
            const auto found = children.find(parent);
            if (found != children.end()) keys.insert(keys.end(), found->second.begin(), found->second.end());
        }
        return keys;
    }

    PersonalSyncWorkspace make() {
        PersonalSyncWorkspace w;
        w.migratePrivateWorkspace = [this](DatabasePool&, bool removingOrphans) -> Task<bool> {
            migrationRemovesOrphans.push_back(removingOrphans);
            if (migratesForever) co_return true;
            if (migrations.empty()) co_return false;
            const bool answer = migrations.front();
            migrations.pop_front();
            co_return answer;
        };
        w.cleanUpLegacyRecords = [this](DatabasePool&, PersonalSyncEngine::RecordExists) -> Task<bool> {
            if (legacyCleanups.empty()) co_return false;
            const bool answer = legacyCleanups.front();
            legacyCleanups.pop_front();
            co_return answer;
        };
        w.isPrivateWorkspaceComplete = [this](DatabasePool&, bool tolerating) -> Task<bool> {
            completenessToleratesOrphans.push_back(tolerating);
            co_return complete;
        };
        w.containsSharedSpaceRecords = [this](DatabasePool&) -> Task<bool> {
            if (sharedCheckFails) throw std::runtime_error("The metadata could not be read.");
            co_return shared;
        };
        w.ownedSpaceServerRecordIDs = [this](DatabasePool&) -> Task<std::vector<std::pair<RecordKey, CloudRecordID>>> {
            co_return spacesOnServer;
        };
        w.forgetServerRecords = [this](DatabasePool&, std::vector<RecordKey> keys) -> Task<void> {
            forgotten.push_back(std::move(keys));
            co_return;
        };
        w.childRecordKeys = [this](DatabasePool&, PersonalSyncEngine::RecordKeySet parents) -> Task<std::vector<RecordKey>> {
            co_return childrenOf(parents);
        };
        w.touchOwnedRecords = [this](DatabasePool&,
                                     std::optional<PersonalSyncEngine::RecordKeySet> parents) -> Task<std::vector<RecordKey>> {
            auto keys = parents ? childrenOf(*parents) : roots;
            touched.push_back(keys);
            co_return keys;
        };
        w.probe = [this](DatabasePool&, std::optional<RemoteChangeProbe>) -> Task<RemoteChangeProbe> {
            probes += 1;
            RemoteChangeProbe probe;
            if (!digests.empty()) {
                probe.digest = digests.front();
                digests.pop_front();
            }
            co_return probe;
        };
        w.recordSharingMigration = [this](DatabasePool&, std::string state) -> Task<void> {
            sharingMigrations.push_back(std::move(state));
            co_return;
        };
        w.isInvitationSpacePresent = [this](DatabasePool&, UUID spaceID, CloudRecordID root) -> Task<bool> {
            invitationChecks.emplace_back(spaceID, root);
            if (invitationRefusal) throw PersonalSyncConfigurationError(*invitationRefusal);
            co_return invitationSpacePresent;
        };
        return w;
    }

    // A chain of `depth` records below `top`, each the only child of the one above.
    void addChain(const RecordKey& top, int depth) {
        RecordKey parent = top;
        for (int level = 0; level < depth; ++level) {
            RecordKey child{"savedRequests", top.primaryKey + "-" + std::to_string(level)};
            children[parent].push_back(child);
            parent = child;
        }
    }
};

// A started task: done once it ended, with its value or error.
template <class T>
struct Started {
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
};

class ManagerTest : public ::testing::Test {
public:
    ManagerTest() {
        ::setenv("XDG_CONFIG_HOME", (folder_ / "config").c_str(), 1);
        ::setenv("XDG_CONFIG_DIRS", (folder_ / "admin").c_str(), 1);
        MainExecutor::shared().adoptCurrentThread();
    }
    ~ManagerTest() override {
        manager.reset();
        MainExecutor::shared().drain();
        database.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    void make(PersonalSyncManager::Operations operations = {}) {
        manager = PersonalSyncManager::make(defaults, [this] { return clock; }, std::move(operations), workspace.make());
        manager->setSynchronizationHandlers([this] { events.push_back("will"); }, [this] { events.push_back("did"); });
    }
    // Made, attached with the engine and a reseed that counts, switched on
    // with the account confirmed available.
    void makeReady(PersonalSyncManager::Operations operations = {}) {
        defaults.setValue(PersonalSyncManager::enabledKey, JSONValue(true));
        defaults.setValue(PersonalSyncManager::ownedRecordsResentKey, JSONValue(true));
        defaults.setValue(PersonalSyncManager::lastSuccessfulDateKey, std::nullopt);
        make(std::move(operations));
        attach();
        run(manager->refreshAccountStatus());
        engine->setRunning(true);
        events.clear();
    }
    void attach() {
        manager->attach(engine, database, [this](SyncEngine&) -> Task<void> {
            reseeds += 1;
            co_await reseedGate.pass();
            if (reseedFails) throw std::runtime_error("The workspace could not be rebuilt.");
        }, std::nullopt);
    }

    template <class T>
    T run(Task<T> task) {
        return runOnMain(std::move(task));
    }
    // Starts the task and runs the main thread until nothing is ready.
    template <class T>
    std::shared_ptr<Started<std::conditional_t<std::is_void_v<T>, bool, T>>> start(Task<T> task) {
        auto started = std::make_shared<Started<std::conditional_t<std::is_void_v<T>, bool, T>>>();
        spawnOnMain([started, task = std::move(task)]() mutable -> Task<void> {
            try {
                if constexpr (std::is_void_v<T>) {
                    co_await std::move(task);
                    started->value = true;
                } else {
                    started->value = co_await std::move(task);
                }
            } catch (...) {
                started->error = std::current_exception();
            }
            started->done = true;
        });
        settle();
        return started;
    }
    void settle() {
        for (int round = 0; round < 50; ++round) MainExecutor::shared().drain();
    }
    bool storedFlag(std::string_view key) const {
        return defaults.value(key).value_or(JSONValue()).boolValue().value_or(false);
    }
    std::optional<std::string> storedString(std::string_view key) const {
        const auto value = defaults.value(key);
        if (!value || !value->stringValue()) return std::nullopt;
        return *value->stringValue();
    }

    static std::filesystem::path makeFolder() {
        std::string pattern = "/tmp/vyre-sync-manager-XXXXXX";
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        return pattern;
    }

    std::filesystem::path folder_ = makeFolder();
    PreferenceDomain defaults{"com.vyre.SyncManagerTests"};
    std::shared_ptr<FakeSyncEngine> engine = std::make_shared<FakeSyncEngine>();
    // The scripted workspace never reads it: a bare file in the test's folder.
    std::shared_ptr<DatabasePool> database = DatabasePool::open(folder_ / "Vyre.sqlite");
    ScriptedWorkspace workspace;
    Date clock{1000};
    std::vector<std::string> events;
    int reseeds = 0;
    bool reseedFails = false;
    Gate reseedGate;
    std::shared_ptr<PersonalSyncManager> manager;
};

}  // namespace vyre::testing
