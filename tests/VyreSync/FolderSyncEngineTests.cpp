#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <sstream>

#include "Clients/SpaceAccessClient/Sources/SpaceAccessClient.hpp"
#include "Platform/Cloud/CloudAccountCommand.hpp"
#include "Platform/Cloud/CloudError.hpp"
#include "Platform/Cloud/CloudShareArchive.hpp"
#include "Platform/Cloud/CloudTestSupport.hpp"
#include "Platform/Foundation/Files.hpp"
#include "VyreDatabase/Schema/SyncServerRecord.hpp"
#include "VyreDatabase/Schema/SyncedTables.hpp"
#include "VyreDatabase/SyncedWorkspace.hpp"
#include "VyreFoundation/MainTaskRunner.hpp"
#include "VyreFoundation/Spaces/Space.hpp"
#include "VyreSync/Engine/FolderSyncEngine.hpp"
#include "VyreSync/Engine/PersonalSyncDefaults.hpp"
#include "VyreSync/Engine/PersonalSyncEngine.hpp"
#include "VyreSync/FolderEngineDevices.hpp"

namespace vyre {
namespace {

using test::Device;
using test::SyncedWorkspace;
using test::TwoAccounts;
using testing::runOnMain;
using Code = CloudError::Code;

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
    // Settled deletions leave no metadata on either device, as the service keeps none once its server has them.
    EXPECT_FALSE(d.b.workspace.metadata("breakpointRuleRecords", rule));
    EXPECT_FALSE(d.b.workspace.metadata("spaceRecords", space));
    EXPECT_FALSE(d.a.workspace.metadata("breakpointRuleRecords", rule));
    EXPECT_FALSE(d.a.workspace.metadata("spaceRecords", space));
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

    // Stopped as well: an engine stopped for want of an account hears the sign-in that ends it.
    device.delegate->changes.clear();
    device.signOut();
    EXPECT_TRUE(MainExecutor::shared().runUntil([&] { return !device.delegate->changes.empty(); }));
    device.signIn(second);
    EXPECT_TRUE(MainExecutor::shared().runUntil([&] { return device.delegate->changes.size() > 1; }));
    EXPECT_EQ(device.delegate->changes,
              (std::vector<SyncAccountChange>{SyncAccountChange::signOut, SyncAccountChange::signIn}));
    EXPECT_FALSE(device.engine->isRunning());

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
        const bool inFolder = path.string().starts_with(d.folder.string());
        return operation == test::FaultyFileSystem::Operation::write && path.extension() == ".batch" && inFolder && full
                   ? ENOSPC
                   : 0;
    };
    const UUID space = d.a.workspace.addSpace(UUID::random());
    try {
        d.a.send();
        ADD_FAILURE() << "sent";
    } catch (const CloudError& error) {
        EXPECT_EQ(error.code(), Code::quotaExceeded);
        EXPECT_EQ(std::string(error.what()),
                  "The sync folder " + d.folder.string() + " is on a full disk. Free some space there; sync goes on by itself.");
    }
    EXPECT_EQ(codeOf([&] { d.a.send(); }), Code::quotaExceeded);
    EXPECT_EQ(d.a.delegate->quota, std::vector<bool>{true});
    EXPECT_EQ(d.a.workspace.metadata("spaceRecords", space)->pendingChange, 1);
    full = false;
    d.a.send();
    EXPECT_EQ(d.a.delegate->quota, (std::vector<bool>{true, false}));
    EXPECT_EQ(d.a.workspace.metadata("spaceRecords", space)->pendingChange, 0);
}

std::filesystem::path batchFile(const Device& device, std::int64_t sequence) {
    return device.journalFolder() / CloudBatchFile::fileName(sequence);
}

// Eight bytes in the middle of the file turned into ones that are no text.
std::string damaged(std::string bytes, unsigned char with = 0x80) {
    for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 8; ++i) bytes[i] = static_cast<char>(bytes[i] ^ with);
    return bytes;
}

// A batch that stays unreadable stops its journal: waited for while it may
// still be arriving, then one warning per file and content, the problem told
// to the delegate, fetches asked for failing with a sentence naming the device
// and the file, the device's own sends going on; mended, sync goes on.
TEST(FolderSyncEngine, ABatchThatStaysUnreadableStopsItsJournalSaysWhereAndSyncGoesOnOnceMended) {
    TwoDevices d;
    const UUID space = d.a.workspace.addSpace(UUID::random());
    const UUID rule = d.a.workspace.addRule(space, UUID::random(), "Base");
    d.a.send();
    d.b.fetch();
    d.a.workspace.write([&](Database& db) {
        db.execute("UPDATE \"breakpointRuleRecords\" SET \"name\" = 'Renamed' WHERE \"id\" = ?", rule);
    });
    d.a.send();
    const auto file = batchFile(d.a, 2);
    const std::string whole = readFile(file);
    writeFileAtomically(file, damaged(whole));
    test::CloudLogCapture log;

    d.b.fetch();  // it may still be arriving
    EXPECT_EQ(d.b.ruleName(rule), "Base");
    EXPECT_TRUE(d.b.delegate->problems.empty());
    EXPECT_EQ(log.count("sync stopped at"), 0u);

    std::string problem;
    for (int pass = 0; pass < 2; ++pass) {
        try {
            d.b.fetch();
            ADD_FAILURE() << "a fetch past a stuck journal succeeded";
        } catch (const CloudError& error) {
            problem = error.what();
        }
    }
    EXPECT_NE(problem.find(d.a.deviceID()), std::string::npos) << problem;
    EXPECT_NE(problem.find(file.string()), std::string::npos) << problem;
    EXPECT_EQ(log.count("sync stopped at " + file.string()), 1u) << "one warning for the file as it is";
    ASSERT_EQ(d.b.delegate->problems.size(), 1u);
    EXPECT_EQ(d.b.delegate->problems[0], problem);

    // B's own changes go out meanwhile.
    const UUID mine = d.b.workspace.addRule(space, UUID::random(), "From B");
    EXPECT_EQ(codeOf([&] { runOnMain(d.b.engine->synchronizeChanges()); }), Code::internalError);
    d.a.fetch();
    EXPECT_EQ(d.a.ruleName(mine), "From B");

    // Damaged another way: the same file with other content is warned of again.
    writeFileAtomically(file, damaged(whole, 0x40));
    for (int pass = 0; pass < 2; ++pass) EXPECT_EQ(codeOf([&] { d.b.fetch(); }), Code::internalError);
    EXPECT_EQ(log.count("sync stopped at " + file.string()), 2u);

    writeFileAtomically(file, whole);
    d.b.fetch();
    EXPECT_EQ(d.b.ruleName(rule), "Renamed");
    EXPECT_EQ(d.b.delegate->problems.back(), std::nullopt);
}

TEST(FolderSyncEngine, AFileThatChangesOrIsSeenOnlyNowIsWaitedFor) {
    TwoDevices d;
    // The grace time holds a file seen in two quick fetches back too.
    Device patient(CloudFileSystem::posix(), std::chrono::seconds(30), std::chrono::seconds(60));
    patient.signIn(d.account);
    d.a.workspace.addSpace(UUID::random());
    d.a.send();
    d.a.workspace.addSpace(UUID::random());
    d.a.send();
    const auto file = batchFile(d.a, 2);
    const std::string whole = readFile(file);
    for (const char* arriving : {"{\"format\":1,", "{\"format\":1,\"header\":"}) {
        writeFileAtomically(file, std::string(arriving));
        d.b.fetch();
    }
    patient.fetch();
    patient.fetch();
    EXPECT_TRUE(d.b.delegate->problems.empty()) << "it grew between the fetches";
    EXPECT_TRUE(patient.delegate->problems.empty());
    writeFileAtomically(file, whole);
    d.b.fetch();
    EXPECT_TRUE(d.b.delegate->problems.empty());
}

// A file at the name a device writes next that is not its batch (a copy of
// an older batch, junk larger than a batch) is moved aside with a warning and
// a notice, by the send that needs the name or by a fetch, and the device
// sends on.
TEST(FolderSyncEngine, AStrayFileAtTheDevicesNextBatchNameIsMovedAsideAndTheDeviceSendsOn) {
    for (const bool sending : {true, false}) {
        for (const bool copy : {true, false}) {
            SCOPED_TRACE(std::string(copy ? "a copy of an older batch" : "a large junk file") +
                         (sending ? ", found by a send" : ", found by a fetch"));
            TwoDevices d;
            const UUID space = d.a.workspace.addSpace(UUID::random());
            d.a.send();
            const std::string stray = copy ? readFile(batchFile(d.a, 1)) : std::string(CloudBatchFile::maximumSize + 10, '#');
            writeFileAtomically(batchFile(d.a, 2), stray);
            test::CloudLogCapture log;
            const UUID rule = d.a.workspace.addRule(space, UUID::random(), "After the stray");
            if (sending) {
                d.a.send();
            } else {
                d.a.fetch();
                d.a.send();
            }
            ASSERT_EQ(d.a.delegate->notices.size(), 1u);
            EXPECT_NE(d.a.delegate->notices[0].find("moved aside to " + d.a.journalFolder().string() + "/0000000000000002.batch."),
                      std::string::npos)
                << d.a.delegate->notices[0];
            EXPECT_EQ(log.count("moved " + batchFile(d.a, 2).string() + " aside"), 1u);
            d.b.fetch();
            EXPECT_EQ(d.b.ruleName(rule), "After the stray");
            EXPECT_TRUE(d.b.delegate->problems.empty());
        }
    }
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

// Work the engine does on its own has nobody to answer: a container that
// refuses its writes reaches the delegate as a problem that says what to do,
// until a send goes through.
TEST(FolderSyncEngine, AnAutomaticSendTheFolderRefusesIsAProblemUntilOneGoesThrough) {
    auto files = std::make_shared<test::FaultyFileSystem>();
    std::atomic<bool> readOnly{false};
    files->fails = [&](auto operation, const std::filesystem::path&) {
        return operation == test::FaultyFileSystem::Operation::probeForWriting && readOnly ? EROFS : 0;
    };
    test::ScratchFolder shared;
    const auto folder = shared.path() / "Container";
    const auto account = CloudIdentity::create(PersonalSyncEngine::containerIdentifier(), folder);
    CloudContainer container(folder, PersonalSyncEngine::containerIdentifier());
    container.create();
    container.registerAccount(account);
    Device a(files, std::chrono::milliseconds(50));
    a.signIn(account);
    runOnMain(a.engine->start());
    const auto& problems = a.delegate->problems;
    EXPECT_TRUE(MainExecutor::shared().runUntil([&] { return !a.engine->isSynchronizing(); }));

    readOnly = true;
    a.workspace.addSpace(UUID::random());
    const std::string unwritable = CloudError::of(Code::permissionFailure, folder).what();
    EXPECT_TRUE(MainExecutor::shared().runUntil([&] { return !problems.empty() && problems.back() == unwritable; },
                                                std::chrono::seconds(20)));
    EXPECT_NE(unwritable.find("write access"), std::string::npos);

    readOnly = false;
    const UUID space = a.workspace.addSpace(UUID::random());
    EXPECT_TRUE(MainExecutor::shared().runUntil([&] { return !problems.empty() && !problems.back(); },
                                                std::chrono::seconds(20)));
    EXPECT_EQ(a.workspace.metadata("spaceRecords", space)->pendingChange, 0);
    a.engine->stop();
}

TEST(FolderSyncEngineSharing, AnInvitedEditorSeesTheSharedSpaceOnlyAndItsEditsReachTheOwner) {
    TwoAccounts t;
    const UUID privateSpace = t.a.workspace.addSpace(UUID::random(), "Private");
    t.a.send();
    const auto made = t.shareWithBob("write");
    EXPECT_EQ(made.title, "Checkout team");
    EXPECT_EQ(made.publicPermission, CloudSharePermission::none);
    EXPECT_EQ(made.zone().ownerName, t.alice.userRecordName());

    // Bob has the shared Space and its rule, in Alice's zone, and nothing else of hers.
    EXPECT_TRUE(t.b.hasSpace(t.space));
    EXPECT_EQ(t.b.ruleName(t.rule), "Hold orders");
    EXPECT_FALSE(t.b.hasSpace(privateSpace));
    EXPECT_EQ(t.b.workspace.metadata("spaceRecords", t.space)->zoneOwnerName, t.alice.userRecordName());
    const auto facts = [](Device& device, const UUID& space) {
        return device.workspace.pool->read([&](Database& db) {
            return device.workspace.metadatabase->recordMetadata(db, "spaceRecords", space)->share;
        });
    };
    const auto bobs = facts(t.b, t.space);
    ASSERT_TRUE(bobs && bobs->currentUserParticipant);
    EXPECT_EQ(bobs->currentUserParticipant->role, SyncShareFacts::rolePrivateUser);
    EXPECT_EQ(bobs->currentUserParticipant->permission, SyncShareFacts::permissionReadWrite);
    EXPECT_EQ(bobs->currentUserParticipant->acceptanceStatus, SyncShareFacts::acceptanceAccepted);
    t.a.fetch();
    const auto alices = facts(t.a, t.space);
    ASSERT_TRUE(alices && alices->currentUserParticipant);
    EXPECT_EQ(alices->currentUserParticipant->role, SyncShareFacts::roleOwner);
    EXPECT_EQ(alices->participants.size(), 2u);

    // Alice's other machine follows the Space into its zone.
    t.a2.fetch();
    EXPECT_TRUE(t.a2.hasSpace(t.space));
    EXPECT_EQ(t.a2.ruleName(t.rule), "Hold orders");

    // Bob's rule and edit reach Alice (and her other machine).
    const UUID bobsRule = t.b.workspace.addRule(t.space, UUID::random(), "Bob's rule");
    t.renameRule(t.b, t.rule, "Hold orders (Bob)");
    t.b.send();
    t.a.fetch();
    t.a2.fetch();
    EXPECT_EQ(t.a.ruleName(bobsRule), "Bob's rule");
    EXPECT_EQ(t.a.ruleName(t.rule), "Hold orders (Bob)");
    EXPECT_EQ(t.a2.ruleName(bobsRule), "Bob's rule");
    // And Alice's edits reach Bob.
    t.renameRule(t.a, t.rule, "Hold orders (Alice)");
    t.a.send();
    t.b.fetch();
    EXPECT_EQ(t.b.ruleName(t.rule), "Hold orders (Alice)");

    // Removed, Bob loses the Space and reads nothing Alice writes later; his edits stay with her.
    t.cloud(t.a, {"share", "remove", t.space.uuidString(), t.bob.userRecordName()});
    const UUID later = t.a.workspace.addRule(t.space, UUID::random(), "Later");
    t.a.send();
    t.b.fetch();
    EXPECT_FALSE(t.b.hasSpace(t.space));
    EXPECT_FALSE(t.b.ruleName(bobsRule));
    EXPECT_EQ(t.container.fold(made.zone(), t.bob).find(made.zone(), SyncedTables::recordName("breakpointRuleRecords", later)),
              nullptr);
    t.a.fetch();
    EXPECT_EQ(t.a.ruleName(bobsRule), "Bob's rule");
    EXPECT_EQ(t.a.ruleName(later), "Later");
}

TEST(FolderSyncEngineSharing, AViewersWritesAreRefusedAndComeBackFromTheShare) {
    TwoAccounts t;
    const auto made = t.shareWithBob("read");
    ASSERT_EQ(t.b.ruleName(t.rule), "Hold orders");

    // Refused by Bob's own engine before anything is written; the changed row comes back, the new one stays here
    // unsent: nothing made on this device is deleted.
    t.renameRule(t.b, t.rule, "Changed by a viewer");
    const UUID added = t.b.workspace.addRule(t.space, UUID::random(), "Added by a viewer");
    std::exception_ptr refusal;
    try {
        t.b.send();
    } catch (...) {
        refusal = std::current_exception();
    }
    ASSERT_TRUE(refusal);
    EXPECT_EQ(codeOf([&] { std::rethrow_exception(refusal); }), Code::permissionFailure);
    // A front end words it as the read-only refusal.
    EXPECT_EQ(SpaceAccessClient::allowingPersonal().message(refusal, t.space),
              catalogMessage(WorkspaceMutationError(WorkspaceMutationError::Case::readOnly)));
    t.b.fetch();
    EXPECT_EQ(t.b.ruleName(t.rule), "Hold orders");
    EXPECT_FALSE(t.b.workspace.metadata("breakpointRuleRecords", t.rule)->pendingChange);
    EXPECT_EQ(t.b.ruleName(added), "Added by a viewer");
    EXPECT_TRUE(t.b.workspace.metadata("breakpointRuleRecords", added)->pendingChange);
    t.a.fetch();
    EXPECT_FALSE(t.a.ruleName(added));

    // A batch Bob writes anyway, or one of an account without a share, changes nothing for anyone.
    std::string fields = t.b.workspace.pool->read([&](Database& db) {
        return SyncedTables::Row::read(db, *SyncedTables::find("breakpointRuleRecords"), t.rule)->fields();
    });
    fields.replace(fields.find("Hold orders"), 11, "Forged");
    const CloudRecordEntry entry{CloudRecordEntry::Kind::save, "breakpointRuleRecords",
                                 SyncedTables::recordName("breakpointRuleRecords", t.rule),
                                 SyncedTables::recordName("spaceRecords", t.space), 1000, fields};
    const CloudJournalID bobs{made.zone(), t.bob.userRecordName(), UUID::random().lowercaseString()};
    t.container.append(bobs, {}, {entry}, t.bob);
    const auto carol = CloudIdentity::create(PersonalSyncEngine::containerIdentifier(), t.folder);
    t.container.registerAccount(carol);
    EXPECT_THROW(t.container.append({made.zone(), carol.userRecordName(), UUID::random().lowercaseString()}, {}, {entry},
                                    carol),
                 CloudError);
    t.a.fetch();
    t.b.fetch();
    EXPECT_EQ(t.a.ruleName(t.rule), "Hold orders");
    EXPECT_EQ(t.b.ruleName(t.rule), "Hold orders");
}

TEST(FolderSyncEngineSharing, StoppingSharingTakesTheSpaceFromItsParticipants) {
    TwoAccounts t;
    t.shareWithBob("write");
    ASSERT_TRUE(t.b.hasSpace(t.space));
    runOnMain(t.a.engine->unshare(t.spaceRecord(t.a, t.space)));
    t.b.fetch();
    EXPECT_FALSE(t.b.hasSpace(t.space));
    EXPECT_FALSE(t.b.ruleName(t.rule));
    // The owner keeps the Space, without a share.
    t.a.fetch();
    EXPECT_EQ(t.a.ruleName(t.rule), "Hold orders");
    EXPECT_FALSE(t.a.workspace.pool->read([&](Database& db) {
        return t.a.workspace.metadatabase->recordMetadata(db, "spaceRecords", t.space)->share;
    }));
    EXPECT_EQ(codeOf([&] { runOnMain(t.a.engine->unshare(t.spaceRecord(t.a, t.space))); }), Code::invalidArguments);
    // Nobody but the owner shares a Space.
    EXPECT_EQ(codeOf([&] {
                  runOnMain(t.b.engine->share(test::spaceRecord(t.space, "x"), nullptr));
              }),
              Code::unknownItem);
}

TEST(FolderSyncEngineSharing, AnInvitationIsAcceptedOnlyAsTheShareInTheFolderHasIt) {
    TwoAccounts t;
    const auto made = t.share().share;
    t.cloud(t.a, {"share", "invite", t.space.uuidString(), t.bob.userRecordName(), "--permission", "read"});
    const auto invitation = t.b.workspace.folder.file("invitation");
    t.cloud(t.b, {"share", "open", made.url(PersonalSyncEngine::containerIdentifier()), "--out", invitation.string()});
    const auto metadata = CloudShareArchive::shareMetadata(readRegularFile(invitation));
    const std::pair<const char*, std::function<void(CloudShareMetadata&)>> cases[] = {
        {"a raised permission", [](CloudShareMetadata& m) { m.participantPermission = CloudSharePermission::readWrite; }},
        {"another root", [](CloudShareMetadata& m) { m.hierarchicalRootRecordID->recordName = "X:spaceRecords"; }},
        {"another container", [](CloudShareMetadata& m) { m.containerIdentifier = "iCloud.other"; }},
        {"the owner's role", [](CloudShareMetadata& m) { m.participantRole = CloudShareRole::owner; }},
    };
    for (const auto& [what, change] : cases) {
        SCOPED_TRACE(what);
        auto given = metadata;
        change(given);
        EXPECT_EQ(codeOf([&] { runOnMain(t.b.engine->acceptShare(given)); }), Code::invalidArguments);
    }
    // Not invited, nothing to accept.
    Device c;
    const auto carol = CloudIdentity::create(PersonalSyncEngine::containerIdentifier(), t.folder);
    t.container.registerAccount(carol);
    c.signIn(carol);
    EXPECT_EQ(codeOf([&] { runOnMain(c.engine->acceptShare(metadata)); }), Code::unknownItem);
    t.b.fetch();
    EXPECT_FALSE(t.b.hasSpace(t.space));
    runOnMain(t.b.engine->acceptShare(metadata));
    t.b.fetch();
    EXPECT_TRUE(t.b.hasSpace(t.space));
    // A record of the shared zone is found in the shared database of a participant who accepted.
    runOnMain(t.b.engine->fetchRecord({SyncedTables::recordName("spaceRecords", t.space), made.zone()},
                                      PersonalSyncEngine::DatabaseScope::sharedDatabase));
    EXPECT_EQ(codeOf([&] {
                  runOnMain(c.engine->fetchRecord({SyncedTables::recordName("spaceRecords", t.space), made.zone()},
                                                  PersonalSyncEngine::DatabaseScope::sharedDatabase));
              }),
              Code::zoneNotFound);
}

// The local data deleted for a sign-out, as the reseed does: a participant
// signed in again has its shared Space back at the next fetch; another
// account signed in meanwhile on the same data folder joins none of its shares.
TEST(FolderSyncEngineSharing, AParticipantSignedOutAndInAgainHasItsSharedSpaceBackAndNobodyElseDoes) {
    TwoAccounts t;
    t.shareWithBob("write");
    ASSERT_TRUE(t.b.hasSpace(t.space));
    const auto carol = CloudIdentity::create(PersonalSyncEngine::containerIdentifier(), t.folder);
    t.container.registerAccount(carol);
    const auto signOut = [&] {
        t.b.signOut();
        runOnMain(t.b.engine->deleteLocalData());
        EXPECT_FALSE(t.b.hasSpace(t.space));
    };
    const auto accepted = [&] {
        return t.b.workspace.pool->read([](Database& db) { return SyncRecordStore::acceptedShares(db); });
    };

    signOut();
    t.b.signIn(carol);
    t.b.fetch();
    EXPECT_FALSE(t.b.hasSpace(t.space)) << "another account";
    EXPECT_TRUE(accepted().empty());
    signOut();
    // Bob again, straight after the other account (the local data is deleted for him), then signed out and in.
    t.b.signIn(t.bob);
    runOnMain(t.b.engine->deleteLocalData());
    t.b.fetch();
    EXPECT_TRUE(t.b.hasSpace(t.space));
    signOut();
    t.b.signIn(t.bob);
    t.b.fetch();
    EXPECT_TRUE(t.b.hasSpace(t.space));
    EXPECT_EQ(t.b.ruleName(t.rule), "Hold orders");
    ASSERT_EQ(accepted().size(), 1u);

    // Edits go on both ways.
    t.renameRule(t.b, t.rule, "Hold orders (Bob, again)");
    t.b.send();
    t.a.fetch();
    EXPECT_EQ(t.a.ruleName(t.rule), "Hold orders (Bob, again)");

    // Removed meanwhile, he does not get it back.
    signOut();
    t.cloud(t.a, {"share", "remove", t.space.uuidString(), t.bob.userRecordName()});
    t.b.signIn(t.bob);
    t.b.fetch();
    EXPECT_FALSE(t.b.hasSpace(t.space));
}

// An invitation read before the account accepted it (on a device it left)
// is accepted on a new device of the account; one whose share changed what
// it says of the account since is refused, saying what to do.
TEST(FolderSyncEngineSharing, AnInvitationOlderThanItsShareIsAcceptedWhileTheShareStillInvitesTheAccount) {
    struct Case {
        const char* what;
        std::vector<std::string> since;  // vyre-cloud's words for the owner, after the invitation was read
        bool accepted;
        const char* refusal;
    };
    const Case cases[] = {
        {"accepted on another device since", {}, true, ""},
        {"lowered to read since", {"share", "invite", "SPACE", "BOB", "--permission", "read"}, false,
         "Open the share's URL again (vyre-cloud share open vyre-share://"},
        {"removed since", {"share", "remove", "SPACE", "BOB"}, false,
         "The share in the sync folder does not invite this account (any more)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TwoAccounts t;
        t.shareWithBob("write");
        ASSERT_TRUE(t.b.hasSpace(t.space));
        // The invitation vyre-cloud wrote before Bob accepted it.
        const auto invitation =
            CloudShareArchive::shareMetadata(readRegularFile(t.b.workspace.folder.file("invitation")));
        ASSERT_EQ(invitation.participantStatus, CloudShareAcceptance::pending);
        auto words = c.since;
        for (auto& word : words) {
            if (word == "SPACE") word = t.space.uuidString();
            if (word == "BOB") word = t.bob.userRecordName();
        }
        if (!words.empty()) t.cloud(t.a, words);

        Device laptop;
        laptop.signIn(CloudIdentity::importText(t.bob.exportText(), t.folder));
        std::string refused;
        try {
            runOnMain(laptop.engine->acceptShare(invitation));
        } catch (const CloudError& error) {
            refused = error.what();
            EXPECT_EQ(error.code(), Code::invalidArguments);
        }
        laptop.fetch();
        EXPECT_EQ(laptop.hasSpace(t.space), c.accepted) << refused;
        if (c.accepted) {
            EXPECT_EQ(laptop.ruleName(t.rule), "Hold orders");
        } else {
            EXPECT_NE(refused.find(c.refusal), std::string::npos) << refused;
        }
    }
}

TEST(FolderSyncEngineSharing, RunningEnginesCarryAParticipantsEditToTheOwnerOnTheirOwn) {
    TwoAccounts t(std::chrono::milliseconds(50));
    t.shareWithBob("write");
    runOnMain(t.a.engine->start());
    runOnMain(t.b.engine->start());
    t.renameRule(t.b, t.rule, "Edited while both run");
    // Checked on a thread of its own: the main thread runs the engines meanwhile. The rescan is 30 s away:
    // the watch on the shared Space's zone brings it.
    std::atomic<bool> arrived{false};
    std::thread poll([&] {
        for (int i = 0; i < 300 && !arrived; ++i) {
            if (t.a.ruleName(t.rule) == "Edited while both run") arrived = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    EXPECT_TRUE(MainExecutor::shared().runUntil([&] { return arrived.load(); }, std::chrono::seconds(15)));
    poll.join();
    t.a.engine->stop();
    t.b.engine->stop();
}

}  // namespace
}  // namespace vyre
