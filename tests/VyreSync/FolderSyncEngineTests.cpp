#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Platform/Cloud/CloudError.hpp"
#include "Platform/Cloud/CloudTestSupport.hpp"
#include "Platform/Foundation/Files.hpp"
#include "VyreDatabase/Schema/SyncServerRecord.hpp"
#include "VyreDatabase/SyncedWorkspace.hpp"
#include "VyreFoundation/MainTaskRunner.hpp"
#include "VyreFoundation/Spaces/Space.hpp"
#include "VyreSync/Engine/FolderSyncEngine.hpp"
#include "VyreSync/Engine/PersonalSyncDefaults.hpp"
#include "VyreSync/Engine/PersonalSyncEngine.hpp"

namespace vyre {
namespace {

using test::SyncedWorkspace;
using testing::runOnMain;
using Code = CloudError::Code;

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
    std::vector<SyncAccountChange> changes;
    std::mutex mutex;
    std::vector<bool> quota;
};

// One data folder: a workspace database with its metadatabase, and its engine.
struct Device {
    explicit Device(std::shared_ptr<CloudFileSystem> files = CloudFileSystem::posix(),
                    std::chrono::milliseconds delay = std::chrono::seconds(30)) {
        FolderSyncEngine::Configuration configuration;
        configuration.database = workspace.pool;
        configuration.metadatabase = workspace.metadatabase;
        configuration.dataFolder = workspace.folder.path();
        configuration.files = std::move(files);
        configuration.sendDelay = delay;
        configuration.fetchDelay = delay;
        engine = FolderSyncEngine::make(std::move(configuration));
        engine->setDelegate(delegate);
    }
    ~Device() {
        if (engine->isRunning()) engine->stop();
    }
    std::filesystem::path identityFile() const { return workspace.folder.file("cloud-identity.json"); }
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
    std::shared_ptr<FolderSyncEngine> engine;
};

// Two machines of one account over one container folder.
struct TwoDevices {
    test::ScratchFolder shared;
    std::filesystem::path folder = shared.path() / "Container";
    CloudIdentity account = CloudIdentity::create(PersonalSyncEngine::containerIdentifier(), folder);
    Device a, b;

    explicit TwoDevices(std::shared_ptr<CloudFileSystem> files = CloudFileSystem::posix()) : a(std::move(files)) {
        CloudContainer container(folder, PersonalSyncEngine::containerIdentifier());
        container.create();
        container.registerAccount(account);
        a.signIn(account);
        // The same account imported on the second machine.
        b.signIn(CloudIdentity::importText(account.exportText(), folder));
    }
};

CloudError::Code codeOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const CloudError& error) {
        return error.code();
    }
    return Code::internalError;
}

TEST(FolderSyncEngine, ASpaceWithARuleReachesTheOtherDevice) {
    TwoDevices d;
    const UUID space = d.a.workspace.addSpace(UUID::random(), "Staging");
    const UUID rule = d.a.workspace.addRule(space, UUID::random(), "Hold checkout");
    d.a.send();
    EXPECT_EQ(d.a.workspace.metadata("breakpointRuleRecords", rule)->pendingChange, 0);
    d.b.fetch();
    EXPECT_TRUE(d.b.hasSpace(space));
    EXPECT_EQ(d.b.ruleName(rule), "Hold checkout");
    const auto metadata = d.b.workspace.metadata("breakpointRuleRecords", rule);
    EXPECT_EQ(metadata->pendingChange, 0);
    EXPECT_EQ(d.b.changeTag("breakpointRuleRecords", rule), d.a.changeTag("breakpointRuleRecords", rule));
    // A second fetch finds nothing new and changes nothing.
    const auto before = d.b.workspace.metadata();
    d.b.fetch();
    EXPECT_EQ(d.b.workspace.metadata().size(), before.size());
}

TEST(FolderSyncEngine, UpdatesTouchesResetsAndCascadedDeletesRoundTrip) {
    TwoDevices d;
    const UUID space = d.a.workspace.addSpace(UUID::random());
    const UUID rule = d.a.workspace.addRule(space, UUID::random(), "First");
    d.a.send();
    d.b.fetch();

    d.a.workspace.write([&](Database& db) {
        db.execute("UPDATE \"breakpointRuleRecords\" SET \"name\" = 'Second' WHERE \"id\" = ?", rule);
    });
    d.a.send();
    d.b.fetch();
    EXPECT_EQ(d.b.ruleName(rule), "Second");

    // Touched: sent again, the same fields under a new version.
    const std::string tag = d.b.changeTag("breakpointRuleRecords", rule);
    runOnMain(PersonalSyncEngine::touchOwnedRecords(*d.a.workspace.pool,
                                                    PersonalSyncEngine::RecordKeySet{{"spaceRecords", space.lowercaseString()}}));
    d.a.send();
    d.b.fetch();
    EXPECT_NE(d.b.changeTag("breakpointRuleRecords", rule), tag);
    EXPECT_EQ(d.b.ruleName(rule), "Second");

    // Reset: the server copy forgotten, the row sent as a new record.
    const std::string touchedTag = d.b.changeTag("breakpointRuleRecords", rule);
    runOnMain(PersonalSyncEngine::resetServerRecords({{"breakpointRuleRecords", rule.lowercaseString()}},
                                                     *d.a.workspace.pool));
    EXPECT_FALSE(d.a.workspace.metadata("breakpointRuleRecords", rule)->lastKnownServerRecord);
    d.a.send();
    EXPECT_TRUE(d.a.workspace.metadata("breakpointRuleRecords", rule)->lastKnownServerRecord);
    d.b.fetch();
    EXPECT_NE(d.b.changeTag("breakpointRuleRecords", rule), touchedTag);

    // Deleting the Space takes the rule with it, on both devices.
    d.a.workspace.write([&](Database& db) { deleteRecord<SpaceRecord>(db, space); });
    d.a.send();
    d.b.fetch();
    EXPECT_FALSE(d.b.hasSpace(space));
    EXPECT_FALSE(d.b.ruleName(rule));
    EXPECT_TRUE(d.b.workspace.metadata("breakpointRuleRecords", rule)->isDeleted);
    EXPECT_EQ(d.b.workspace.metadata("breakpointRuleRecords", rule)->pendingChange, 0);
}

TEST(FolderSyncEngine, ConcurrentEditsSettleTheSameWayOnBothDevices) {
    TwoDevices d;
    const UUID space = d.a.workspace.addSpace(UUID::random());
    const UUID rule = d.a.workspace.addRule(space, UUID::random(), "Base");
    d.a.send();
    d.b.fetch();
    d.a.workspace.write([&](Database& db) { db.execute("UPDATE \"breakpointRuleRecords\" SET \"name\" = 'A' WHERE \"id\" = ?", rule); });
    d.b.workspace.write([&](Database& db) { db.execute("UPDATE \"breakpointRuleRecords\" SET \"name\" = 'B' WHERE \"id\" = ?", rule); });
    d.a.send();
    d.b.send();
    d.a.fetch();
    d.b.fetch();
    // B's pending edit survived its fetch of A's; after both sends the fold decides once.
    runOnMain(d.a.engine->synchronizeChanges());
    runOnMain(d.b.engine->synchronizeChanges());
    EXPECT_EQ(d.a.ruleName(rule), d.b.ruleName(rule));
    // An edit made after seeing the other one wins everywhere.
    d.a.workspace.write([&](Database& db) { db.execute("UPDATE \"breakpointRuleRecords\" SET \"name\" = 'Later' WHERE \"id\" = ?", rule); });
    runOnMain(d.a.engine->synchronizeChanges());
    runOnMain(d.b.engine->synchronizeChanges());
    EXPECT_EQ(d.b.ruleName(rule), "Later");
}

TEST(FolderSyncEngine, DeletingLocalDataEmptiesTheSyncedTablesAndMetadataWhileStopped) {
    TwoDevices d;
    const UUID space = d.a.workspace.addSpace(UUID::random());
    d.a.workspace.addRule(space);
    d.a.send();
    d.b.fetch();
    ASSERT_FALSE(d.b.engine->isRunning());
    runOnMain(d.b.engine->deleteLocalData());
    EXPECT_EQ(d.b.workspace.count<SpaceRecord>(), 1);  // the Default Space cannot be deleted
    EXPECT_EQ(d.b.workspace.count<BreakpointRuleRecord>(), 0);
    const auto rows = d.b.workspace.metadata();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].primaryKey, Space::defaultID.lowercaseString());
    // The same account's records come back with the next fetch.
    d.b.fetch();
    EXPECT_TRUE(d.b.hasSpace(space));
}

TEST(FolderSyncEngine, IdentityChangesBecomeAccountEvents) {
    test::ScratchFolder shared;
    const auto folder = shared.path() / "Container";
    CloudContainer(folder, PersonalSyncEngine::containerIdentifier()).create();
    const auto first = CloudIdentity::create(PersonalSyncEngine::containerIdentifier(), folder);
    const auto second = CloudIdentity::create(PersonalSyncEngine::containerIdentifier(), folder);
    Device device;
    struct Step {
        const char* what;
        const CloudIdentity* identity;  // none: signed out
        std::optional<SyncAccountChange> event;
    };
    const Step steps[] = {
        {"never signed in", nullptr, std::nullopt},
        {"signed in", &first, SyncAccountChange::signIn},
        {"still the same", &first, std::nullopt},
        {"another account", &second, SyncAccountChange::switchAccounts},
        {"signed out", nullptr, SyncAccountChange::signOut},
        {"signed in again", &second, SyncAccountChange::signIn},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.identity) {
            device.signIn(*step.identity);
        } else {
            device.signOut();
        }
        device.delegate->changes.clear();
        runOnMain(device.engine->start());
        device.engine->stop();
        EXPECT_EQ(device.delegate->changes,
                  step.event ? std::vector<SyncAccountChange>{*step.event} : std::vector<SyncAccountChange>{});
    }

    // While running, the identity file changing is enough.
    runOnMain(device.engine->start());
    device.delegate->changes.clear();
    device.signIn(first);
    EXPECT_TRUE(MainExecutor::shared().runUntil([&] { return !device.delegate->changes.empty(); }));
    EXPECT_EQ(device.delegate->changes, std::vector<SyncAccountChange>{SyncAccountChange::switchAccounts});
    device.engine->stop();

    // An identity file that cannot be read fails the start.
    writeFileAtomically(device.identityFile(), "{", 0600);
    EXPECT_THROW(runOnMain(device.engine->start()), CloudIdentityError);
    EXPECT_FALSE(device.engine->isRunning());
}

TEST(FolderSyncEngine, NothingIsSentOrFetchedForAnotherAccountUntilTheLocalDataIsItsOwn) {
    TwoDevices d;
    const UUID space = d.a.workspace.addSpace(UUID::random());
    d.a.send();
    const auto other = CloudIdentity::create(PersonalSyncEngine::containerIdentifier(), d.folder);
    d.a.signIn(other);
    d.a.workspace.addRule(space);
    EXPECT_EQ(codeOf([&] { d.a.send(); }), Code::notAuthenticated);
    EXPECT_EQ(codeOf([&] { d.a.fetch(); }), Code::notAuthenticated);
    const CloudContainer container(d.folder, PersonalSyncEngine::containerIdentifier());
    EXPECT_FALSE(container.zoneExists({other.userRecordName(), "VyreWorkspace"}));

    runOnMain(d.a.engine->deleteLocalData());
    d.a.workspace.addSpace(UUID::random());
    d.a.send();
    EXPECT_TRUE(container.zoneExists({other.userRecordName(), "VyreWorkspace"}));
}

TEST(FolderSyncEngine, AFullDiskFailsTheSendAndTellsTheDelegateUntilAWriteSucceeds) {
    auto files = std::make_shared<test::FaultyFileSystem>();
    TwoDevices d(files);
    std::atomic<bool> full{true};
    files->fails = [&](auto operation, const std::filesystem::path& path) {
        return operation == test::FaultyFileSystem::Operation::write && path.extension() == ".batch" && full ? ENOSPC : 0;
    };
    const UUID space = d.a.workspace.addSpace(UUID::random());
    try {
        d.a.send();
        ADD_FAILURE() << "sent";
    } catch (const CloudError& error) {
        EXPECT_EQ(error.code(), Code::quotaExceeded);
        EXPECT_STREQ(error.what(), "There isn't enough space in the sync folder.");
    }
    EXPECT_EQ(codeOf([&] { d.a.send(); }), Code::quotaExceeded);
    EXPECT_EQ(d.a.delegate->quota, std::vector<bool>{true});
    EXPECT_EQ(d.a.workspace.metadata("spaceRecords", space)->pendingChange, 1);
    full = false;
    d.a.send();
    EXPECT_EQ(d.a.delegate->quota, (std::vector<bool>{true, false}));
    EXPECT_EQ(d.a.workspace.metadata("spaceRecords", space)->pendingChange, 0);
}

TEST(FolderSyncEngine, TheContainerHoldsNoRecordText) {
    TwoDevices d;
    const UUID space = d.a.workspace.addSpace(UUID::random(), "Payments staging 42");
    d.a.workspace.addRule(space, UUID::random(), "Hold card declines");
    d.a.send();
    for (const auto& entry : std::filesystem::recursive_directory_iterator(d.folder)) {
        if (!entry.is_regular_file()) continue;
        const std::string bytes = readFile(entry.path());
        for (const std::string& hidden : std::vector<std::string>{"Payments staging 42", "Hold card declines",
                                                               "breakpointRuleRecords", space.uuidString()}) {
            EXPECT_EQ(bytes.find(hidden), std::string::npos) << entry.path() << " holds " << hidden;
        }
    }
}

TEST(FolderSyncEngine, RecordsAreFoundInTheFoldOfTheirZone) {
    TwoDevices d;
    const UUID space = d.a.workspace.addSpace(UUID::random());
    const UUID gone = d.a.workspace.addSpace(UUID::random());
    const CloudZoneID own{std::string(SyncMetadatabase::currentUserOwnerName), "VyreWorkspace"};
    using Scope = PersonalSyncEngine::DatabaseScope;
    EXPECT_EQ(codeOf([&] { runOnMain(d.b.engine->fetchRecord({space.uuidString() + ":spaceRecords", own}, Scope::privateDatabase)); }),
              Code::zoneNotFound);
    d.a.workspace.write([&](Database& db) { deleteRecord<SpaceRecord>(db, gone); });
    d.a.send();
    runOnMain(d.b.engine->fetchRecord({space.uuidString() + ":spaceRecords", own}, Scope::privateDatabase));
    EXPECT_EQ(codeOf([&] { runOnMain(d.b.engine->fetchRecord({gone.uuidString() + ":spaceRecords", own}, Scope::privateDatabase)); }),
              Code::unknownItem);
    EXPECT_EQ(codeOf([&] { runOnMain(d.b.engine->fetchRecord({"nothing", own}, Scope::privateDatabase)); }),
              Code::unknownItem);
    EXPECT_EQ(codeOf([&] { runOnMain(d.b.engine->fetchRecord({"x", {"_someone", "VyreWorkspace"}}, Scope::sharedDatabase)); }),
              Code::zoneNotFound);
    // The defaults the sync manager uses answer false for both.
    EXPECT_FALSE(runOnMain(PersonalSyncEngine::privateRecordExists(*d.b.engine, {gone.uuidString() + ":spaceRecords", own})));
    EXPECT_TRUE(runOnMain(PersonalSyncEngine::legacySharedRecordExists(*d.b.engine, {space.uuidString() + ":spaceRecords", own})));
    EXPECT_FALSE(runOnMain(PersonalSyncEngine::legacySharedRecordExists(*d.b.engine, {"x", {"_someone", "Shared"}})));
    // Looking did not apply anything yet; the next fetch does.
    EXPECT_FALSE(d.b.hasSpace(space));
    d.b.fetch();
    EXPECT_TRUE(d.b.hasSpace(space));
}

TEST(FolderSyncEngine, TheAccountStatusComesFromTheIdentityAndTheFolder) {
    TwoDevices d;
    EXPECT_EQ(runOnMain(d.a.engine->accountStatus()), CloudAccountStatus::available);
    d.a.signOut();
    EXPECT_EQ(runOnMain(d.a.engine->accountStatus()), CloudAccountStatus::noAccount);
    std::filesystem::rename(d.folder, d.shared.path() / "Unplugged");
    EXPECT_EQ(runOnMain(d.b.engine->accountStatus()), CloudAccountStatus::temporarilyUnavailable);
    EXPECT_EQ(codeOf([&] { d.b.fetch(); }), Code::networkUnavailable);
}

TEST(FolderSyncEngine, RunningEnginesCarryChangesOnTheirOwnAndShowTheirWork) {
    test::ScratchFolder shared;
    const auto folder = shared.path() / "Container";
    const auto account = CloudIdentity::create(PersonalSyncEngine::containerIdentifier(), folder);
    CloudContainer container(folder, PersonalSyncEngine::containerIdentifier());
    container.create();
    container.registerAccount(account);
    Device a(CloudFileSystem::posix(), std::chrono::milliseconds(50));
    Device b(CloudFileSystem::posix(), std::chrono::milliseconds(50));
    a.signIn(account);
    b.signIn(account);
    std::vector<bool> edges;
    auto token = b.engine->observe(SyncEngine::Property::isSynchronizing,
                                   [&] { edges.push_back(b.engine->isSynchronizing()); });
    runOnMain(a.engine->start());
    runOnMain(b.engine->start());
    EXPECT_TRUE(a.engine->isRunning());

    const UUID space = UUID::random();
    a.workspace.addSpace(space);
    // Checked on a thread of its own: the main thread runs the engines meanwhile.
    std::atomic<bool> arrived{false};
    std::thread poll([&] {
        for (int i = 0; i < 400 && !arrived; ++i) {
            if (b.hasSpace(space)) arrived = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    EXPECT_TRUE(MainExecutor::shared().runUntil([&] { return arrived.load(); }, std::chrono::seconds(20)));
    poll.join();
    EXPECT_TRUE(MainExecutor::shared().runUntil([&] { return !b.engine->isSynchronizing(); }));
    ASSERT_GE(edges.size(), 2u);
    EXPECT_TRUE(edges.front());
    EXPECT_FALSE(edges.back());
    a.engine->stop();
    b.engine->stop();
    EXPECT_FALSE(a.engine->isRunning());
}

}  // namespace
}  // namespace vyre
