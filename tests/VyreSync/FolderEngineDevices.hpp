#pragma once

// Devices over one container folder for the folder engine's tests: a data
// folder with its workspace database and engine (Device), and two accounts
// that share a Space (TwoAccounts), with `vyre-cloud` run for either.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Cloud/CloudAccountCommand.hpp"
#include "Platform/Cloud/CloudShareArchive.hpp"
#include "Platform/Cloud/CloudTestSupport.hpp"
#include "Platform/Foundation/Files.hpp"
#include "VyreDatabase/Schema/SyncServerRecord.hpp"
#include "VyreDatabase/Schema/SyncedTables.hpp"
#include "VyreSync/Engine/SyncRecordStore.hpp"
#include "VyreDatabase/SyncedWorkspace.hpp"
#include "VyreFoundation/MainTaskRunner.hpp"
#include "VyreSync/Engine/FolderSyncEngine.hpp"
#include "VyreSync/Engine/PersonalSyncEngine.hpp"

namespace vyre::test {

using testing::runOnMain;

class RecordingDelegate final : public SyncEngineDelegate {
public:
    Task<void> accountChanged(SyncAccountChange change) override {
        changes.push_back(change);
        co_return;
    }
    void storageQuotaChanged(bool exceeded) override {
        std::lock_guard lock(mutex);
        quota.push_back(exceeded);
    }
    void syncProblemChanged(std::optional<std::string> problem) override { problems.push_back(std::move(problem)); }
    void syncNoticed(std::string notice) override { notices.push_back(std::move(notice)); }
    std::vector<SyncAccountChange> changes;
    std::mutex mutex;
    std::vector<bool> quota;
    std::vector<std::optional<std::string>> problems;  // main thread
    std::vector<std::string> notices;                  // main thread
};

// One data folder: a workspace database with its metadatabase, and its engine.
struct Device {
    // A file a journal's reading stops at counts as stuck after two fetches, at once.
    using Configure = std::function<void(FolderSyncEngine::Configuration&)>;
    explicit Device(std::shared_ptr<CloudFileSystem> files = CloudFileSystem::posix(),
                    std::chrono::milliseconds delay = std::chrono::seconds(30),
                    std::chrono::milliseconds stuckFileGrace = std::chrono::milliseconds(0),
                    std::chrono::milliseconds rescan = std::chrono::seconds(30), const Configure& configure = {}) {
        configuration.database = workspace.pool;
        configuration.metadatabase = workspace.metadatabase;
        configuration.dataFolder = workspace.folder.path();
        configuration.files = std::move(files);
        configuration.sendDelay = delay;
        configuration.fetchDelay = delay;
        configuration.stuckFileGrace = stuckFileGrace;
        configuration.rescanInterval = rescan;
        if (configure) configure(configuration);
        engine = FolderSyncEngine::make(configuration);
        engine->setDelegate(delegate);
    }
    ~Device() {
        if (engine->isRunning()) engine->stop();
    }
    // The core quits, `meanwhile` happens, and it starts again: a new engine over the same data folder.
    void restart(const std::function<void()>& meanwhile = {}) {
        if (engine->isRunning()) engine->stop();
        engine.reset();
        if (meanwhile) meanwhile();
        engine = FolderSyncEngine::make(configuration);
        engine->setDelegate(delegate);
    }
    std::filesystem::path identityFile() const { return workspace.folder.file("cloud-identity.json"); }
    std::string deviceID() const { return CloudDevice::loadOrCreate(workspace.folder.path()); }
    // This device's journal in the account's default zone.
    std::filesystem::path journalFolder() const {
        const auto identity = CloudIdentity::load(identityFile());
        const CloudContainer container(identity->containerPath(), PersonalSyncEngine::containerIdentifier());
        return container.journalFolder(
            {{identity->userRecordName(), std::string(PersonalSyncEngine::defaultZoneName)}, identity->userRecordName(), deviceID()});
    }
    void signIn(const CloudIdentity& identity) const { identity.save(identityFile(), true); }
    void signOut() const { std::filesystem::remove(identityFile()); }

    void send() { runOnMain(engine->sendChanges()); }
    void fetch() { runOnMain(engine->fetchChanges()); }
    std::optional<std::string> ruleName(const UUID& id) {
        const auto row = workspace.pool->read([&](Database& db) { return findRecord<BreakpointRuleRecord>(db, id); });
        return row ? std::optional(row->name) : std::nullopt;
    }
    bool hasSpace(const UUID& id) {
        return workspace.pool->read([&](Database& db) { return findRecord<SpaceRecord>(db, id).has_value(); });
    }
    std::string changeTag(std::string_view type, const UUID& id) {
        const auto row = workspace.metadata(type, id);
        return row && row->lastKnownServerRecord ? SyncServerRecord::decode(*row->lastKnownServerRecord)->changeTag : "";
    }

    SyncedWorkspace workspace;
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    FolderSyncEngine::Configuration configuration;
    std::shared_ptr<FolderSyncEngine> engine;
};

// Two accounts over one container folder, each with its own data folder;
// `a2` is a second machine of the first account.
struct TwoAccounts {
    test::ScratchFolder shared;
    std::filesystem::path folder = shared.path() / "Container";
    CloudContainer container{folder, PersonalSyncEngine::containerIdentifier()};
    CloudIdentity alice = CloudIdentity::create(PersonalSyncEngine::containerIdentifier(), folder);
    CloudIdentity bob = CloudIdentity::create(PersonalSyncEngine::containerIdentifier(), folder);
    std::chrono::milliseconds delay;
    Device a, a2, b;
    UUID space, rule;

    // Bob's device reaches the folder through `bobsFiles`; `configure` sets every engine up.
    explicit TwoAccounts(std::chrono::milliseconds delay = std::chrono::seconds(30),
                         std::shared_ptr<CloudFileSystem> bobsFiles = CloudFileSystem::posix(),
                         const Device::Configure& configure = {})
        : delay(delay), a(CloudFileSystem::posix(), delay, std::chrono::milliseconds(0), std::chrono::seconds(30), configure),
          a2(CloudFileSystem::posix(), delay, std::chrono::milliseconds(0), std::chrono::seconds(30), configure),
          b(std::move(bobsFiles), delay, std::chrono::milliseconds(0), std::chrono::seconds(30), configure) {
        container.create();
        container.registerAccount(alice);
        container.registerAccount(bob);
        a.signIn(alice);
        a2.signIn(CloudIdentity::importText(alice.exportText(), folder));
        b.signIn(bob);
        space = a.workspace.addSpace(UUID::random(), "Checkout team");
        rule = a.workspace.addRule(space, UUID::random(), "Hold orders");
        a.send();
    }
    SpaceRecord spaceRecord(Device& device, const UUID& id) {
        return *device.workspace.pool->read([&](Database& db) { return findRecord<SpaceRecord>(db, id); });
    }
    // `vyre-cloud` run for the device's account.
    std::string cloud(Device& device, std::vector<std::string> arguments) {
        const CloudAccountCommand::Environment environment{device.workspace.folder.path(),
                                                           PersonalSyncEngine::containerIdentifier()};
        std::ostringstream out, err;
        EXPECT_EQ(CloudAccountCommand::run(arguments, environment, out, err), 0) << err.str();
        return out.str();
    }
    SyncEngineShare share() {
        return runOnMain(a.engine->share(spaceRecord(a, space), [](CloudShare& share) {
            share.publicPermission = CloudSharePermission::none;
        }));
    }
    // Shares the Space with Bob, who accepts the invitation `vyre-cloud` fetched for him.
    CloudShare shareWithBob(std::string_view permission) {
        const auto made = share().share;
        cloud(a, {"share", "invite", space.uuidString(), bob.userRecordName(), "--permission", std::string(permission)});
        const auto invitation = b.workspace.folder.file("invitation");
        cloud(b, {"share", "open", made.url(PersonalSyncEngine::containerIdentifier()), "--out", invitation.string()});
        runOnMain(b.engine->acceptShare(CloudShareArchive::shareMetadata(readRegularFile(invitation))));
        b.fetch();
        return made;
    }
    void renameRule(Device& device, const UUID& id, std::string_view name) {
        device.workspace.write([&](Database& db) {
            db.execute("UPDATE \"breakpointRuleRecords\" SET \"name\" = ? WHERE \"id\" = ?", name, id);
        });
    }
};

// Alice shares her Space with Bob, an editor, and Vic, a viewer; each has accepted and fetched.
struct SharedSpace : TwoAccounts {
    CloudIdentity vic = CloudIdentity::create(PersonalSyncEngine::containerIdentifier(), folder);
    Device v;
    CloudShare made;
    CloudZoneID zone;
    std::int64_t stamp = 100000;  // above every stamp written so far

    explicit SharedSpace(std::shared_ptr<CloudFileSystem> bobsFiles = CloudFileSystem::posix(),
                         const Device::Configure& configure = {})
        : TwoAccounts(std::chrono::seconds(30), std::move(bobsFiles), configure),
          v(CloudFileSystem::posix(), std::chrono::seconds(30), std::chrono::milliseconds(0), std::chrono::seconds(30),
            configure) {
        container.registerAccount(vic);
        v.signIn(vic);
        made = shareWithBob("write");
        zone = made.zone();
        join(v, vic, "read");
        a.fetch();
    }
    void join(Device& device, const CloudIdentity& who, std::string_view permission) {
        cloud(a, {"share", "invite", space.uuidString(), who.userRecordName(), "--permission", std::string(permission)});
        const auto invitation = device.workspace.folder.file("invitation");
        cloud(device, {"share", "open", made.url(PersonalSyncEngine::containerIdentifier()), "--out", invitation.string()});
        runOnMain(device.engine->acceptShare(CloudShareArchive::shareMetadata(readRegularFile(invitation))));
        device.fetch();
    }

    // A batch `who` writes into the shared zone by hand, in a journal of its own.
    CloudJournalID write(const CloudIdentity& who, std::vector<CloudRecordEntry> entries,
                         std::optional<CloudJournalID> journal = std::nullopt) {
        if (!journal) journal = CloudJournalID{zone, who.userRecordName(), UUID::random().lowercaseString()};
        container.append(*journal, container.lastWritten(*journal, who), entries, who);
        return *journal;
    }
    CloudRecordEntry ruleEntry(const UUID& id, const UUID& inSpace, std::string_view name,
                          std::optional<std::string> parent = std::nullopt) {
        return {CloudRecordEntry::Kind::save, "breakpointRuleRecords", SyncedTables::recordName("breakpointRuleRecords", id),
                parent ? parent : SyncedTables::recordName("spaceRecords", inSpace), ++stamp,
                encodeJSON(test::breakpointRecord(id, inSpace, std::string(name)))};
    }
    CloudRecordEntry theme(const UUID& of, std::string_view data, std::optional<std::string> parent) {
        return {CloudRecordEntry::Kind::save, "spaceThemeRecords", SyncedTables::recordName("spaceThemeRecords", of),
                std::move(parent), ++stamp, encodeJSON(SpaceThemeRecord{of, Blob(std::string(data))})};
    }
    CloudRecordEntry deletion(std::string name, std::string_view type, std::optional<std::string> parent) {
        return {CloudRecordEntry::Kind::deletion, std::string(type), std::move(name), std::move(parent), ++stamp, ""};
    }
    std::string root() const { return SyncedTables::recordName("spaceRecords", space); }

    static std::optional<std::string> themeOf(Device& device, const UUID& space) {
        const auto row = device.workspace.pool->read([&](Database& db) { return findRecord<SpaceThemeRecord>(db, space); });
        return row ? std::optional(row->themeData.bytes) : std::nullopt;
    }
    static void setTheme(Device& device, const UUID& space, std::string_view data) {
        device.workspace.write([&](Database& db) { upsertRecord(db, SpaceThemeRecord{space, Blob(std::string(data))}); });
    }
    static std::int64_t clockOf(Device& device) {
        return device.workspace.write([](Database& db) { return SyncRecordStore::clock(db); });
    }
};

}  // namespace vyre::test
