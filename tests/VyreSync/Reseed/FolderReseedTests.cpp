#include <gtest/gtest.h>

#include <sstream>

#include "Platform/Cloud/CloudAccountCommand.hpp"
#include "Platform/Cloud/CloudError.hpp"
#include "Platform/Cloud/CloudShareArchive.hpp"
#include "Platform/Cloud/CloudTestSupport.hpp"
#include "FolderEngineDevices.hpp"
#include "Platform/Foundation/Files.hpp"
#include "Reseed/ReseedFixtures.hpp"
#include "VyreDatabase/Records/ReseedSnapshotRecord.hpp"
#include "VyreDatabase/SyncedWorkspace.hpp"
#include "VyreFoundation/MainTaskRunner.hpp"
#include "VyreSync/Engine/FolderSyncEngine.hpp"
#include "VyreSync/Reseed/WorkspaceReseed.hpp"

namespace vyre {
namespace {

using test::SpaceRows;
using testing::runOnMain;

const UUID kOwn = *UUID::parse("A1B2C3D4-E5F6-4A7B-8C9D-0E1F2A3B4C5D");       // mine, sent to the old account
const UUID kMadeHere = *UUID::parse("6F1D2C3B-4A59-4E8F-9A0B-1C2D3E4F5A6B");  // mine, never sent
const UUID kSharedIn = *UUID::parse("0D4E1F2A-3B4C-4D5E-8F60-718293A4B5C6");    // shared in by another account

// One data folder with its workspace and the engine over it (which works only when asked).
struct Machine {
    Machine() {
        FolderSyncEngine::Configuration configuration;
        configuration.database = workspace.pool;
        configuration.metadatabase = workspace.metadatabase;
        configuration.dataFolder = workspace.folder.path();
        configuration.sendDelay = std::chrono::seconds(30);
        configuration.fetchDelay = std::chrono::seconds(30);
        engine = FolderSyncEngine::make(std::move(configuration));
    }
    void signIn(const CloudIdentity& identity) const {
        identity.save(workspace.folder.file(std::string(CloudIdentity::fileName)), true);
    }

    test::SyncedWorkspace workspace;
    std::shared_ptr<FolderSyncEngine> engine;
};

// A machine signed in to the old account with a Space of its own that it
// sent, one made here and not sent yet, and one shared in by a third account
// (active), each with a row in every table, local-only ones included. Then
// the machine's account is switched to the new one.
class FolderReseed : public ::testing::Test {
protected:
    FolderReseed() {
        CloudContainer container(folder, PersonalSyncEngine::containerIdentifier());
        container.create();
        for (const auto* account : {&oldAccount, &newAccount, &sharer}) container.registerAccount(*account);
        machine.signIn(oldAccount);

        machine.workspace.write([&](Database& db) { test::insertSpaceRows(db, {defaultSpace, own}); });
        runOnMain(machine.engine->sendChanges());
        joinSharedSpace();
        machine.workspace.write([&](Database& db) {
            insertRecord(db, test::configuration(kSharedIn));
            test::insertSpaceRows(db, {madeHere});
        });

        machine.signIn(newAccount);
    }

    // The sharer's Space, shared with the old account, which joins it (as
    // vyre-cloud does for the system's sharing sheet); the rows that do not
    // travel with a share are then made here.
    void joinSharedSpace() {
        Machine sharing;
        sharing.signIn(sharer);
        sharing.workspace.write([&](Database& db) { test::insertSpaceRows(db, {theirs}); });
        runOnMain(sharing.engine->sendChanges());
        const auto made = runOnMain(sharing.engine->share(theirs.space, [](CloudShare& share) {
                              share.publicPermission = CloudSharePermission::none;
                          })).share;
        cloud(sharing, {"share", "invite", kSharedIn.uuidString(), oldAccount.userRecordName(), "--permission", "write"});
        const auto invitation = machine.workspace.folder.file("invitation");
        cloud(machine, {"share", "open", made.url(PersonalSyncEngine::containerIdentifier()), "--out", invitation.string()});
        runOnMain(machine.engine->acceptShare(CloudShareArchive::shareMetadata(readRegularFile(invitation))));
        runOnMain(machine.engine->fetchChanges());
        ASSERT_EQ(machine.workspace.metadata("spaceRecords", kSharedIn)->zoneOwnerName, sharer.userRecordName());
        machine.workspace.write([&](Database& db) {
            insertRecord(db, theirs.preference);
            insertRecord(db, theirs.variable);
            insertRecord(db, theirs.fileBinding);
            insertRecord(db, theirs.mutedHost);
            insertRecord(db, theirs.run);
        });
    }
    // `vyre-cloud` for the machine's account.
    static void cloud(Machine& machine, std::vector<std::string> arguments) {
        const CloudAccountCommand::Environment environment{machine.workspace.folder.path(),
                                                           PersonalSyncEngine::containerIdentifier()};
        std::ostringstream out, err;
        EXPECT_EQ(CloudAccountCommand::run(arguments, environment, out, err), 0) << err.str();
    }

    void reseed() { runOnMain(PersonalSyncEngine::reseedWorkspace(*machine.workspace.pool, *machine.engine)); }

    // The end of a reseed, however it got there.
    void expectReseeded() {
        auto& w = machine.workspace;
        w.pool->read([&](Database& db) {
            for (const auto* rows : {&defaultSpace, &own, &madeHere}) {
                SCOPED_TRACE(rows->space.name);
                EXPECT_EQ(findRecord<SpaceRecord>(db, rows->space.id), rows->space);
                EXPECT_EQ(findRecord<SpaceThemeRecord>(db, rows->theme.id), rows->theme);
                EXPECT_EQ(findRecord<SpacePreferenceRecord>(db, rows->preference.id), rows->preference);
                EXPECT_EQ(findRecord<LocalSpaceProvenanceRecord>(db, rows->space.id), rows->provenance);
                EXPECT_EQ(findRecord<SavedRequest>(db, rows->request.id), rows->request);
                EXPECT_EQ(findRecord<SavedRequestCaptureRecord>(db, rows->requestCaptures.id), rows->requestCaptures);
                EXPECT_EQ(findRecord<RequestVariableRecord>(db, rows->variable.id), rows->variable);
                EXPECT_EQ(findRecord<BreakpointRuleRecord>(db, rows->breakpoint.id), rows->breakpoint);
                EXPECT_EQ(findRecord<MapLocalFileBindingRecord>(db, rows->fileBinding.id), rows->fileBinding);
                EXPECT_EQ(findRecord<MapLocalRuleSchemaRecord>(db, rows->schema.id), rows->schema);
                EXPECT_EQ(findRecord<RuleFolderRecord>(db, rows->folder.id), rows->folder);
                EXPECT_EQ(findRecord<MutedHostRecord>(db, rows->mutedHost.id), rows->mutedHost);
                EXPECT_EQ(findRecord<CaptureRunRecord>(db, rows->run.id)->spaceId, rows->space.id);
            }
            // The shared-in Space's run stays, in the default Space.
            EXPECT_EQ(findRecord<CaptureRunRecord>(db, theirs.run.id)->spaceId, Space::defaultID);
            EXPECT_EQ(findRecord<ConfigurationRecord>(db, 1)->activeSpaceId, Space::defaultID);
            EXPECT_EQ(Query<PersonalSyncReseedSnapshotRecord>().fetchCount(db), 0);
        });
        // Exactly those: the shared-in Space is gone with all it had.
        EXPECT_EQ(w.count<SpaceRecord>(), 3);
        EXPECT_EQ(w.count<SpacePreferenceRecord>(), 3);
        EXPECT_EQ(w.count<SavedRequest>(), 3);
        EXPECT_EQ(w.count<RewriteRuleRecord>(), 3);
        EXPECT_EQ(w.count<RuleFolderRecord>(), 3);
        EXPECT_EQ(w.count<MutedHostRecord>(), 3);
        EXPECT_EQ(w.count<RequestVariableRecord>(), 3);
        EXPECT_EQ(w.count<MapLocalFileBindingRecord>(), 3);
        EXPECT_EQ(w.count<LocalSpaceProvenanceRecord>(), 1);
        // Every row the engine knows is new data of the current account, waiting to be sent.
        for (const auto& row : w.metadata()) {
            SCOPED_TRACE(row.recordType + " " + row.primaryKey);
            EXPECT_EQ(row.zoneOwnerName, SyncMetadatabase::currentUserOwnerName);
            EXPECT_FALSE(row.lastKnownServerRecord);
            EXPECT_FALSE(row.isDeleted);
        }
        EXPECT_FALSE(w.metadata("spaceRecords", kSharedIn));

        // The retained Spaces reach another machine of the new account, and nothing else does.
        runOnMain(machine.engine->sendChanges());
        Machine other;
        other.signIn(CloudIdentity::importText(newAccount.exportText(), folder));
        runOnMain(other.engine->fetchChanges());
        other.workspace.pool->read([&](Database& db) {
            for (const auto* rows : {&own, &madeHere}) {
                EXPECT_EQ(findRecord<SpaceRecord>(db, rows->space.id), rows->space);
                EXPECT_EQ(findRecord<BreakpointRuleRecord>(db, rows->breakpoint.id), rows->breakpoint);
            }
            EXPECT_FALSE(findRecord<SpaceRecord>(db, kSharedIn));
            EXPECT_EQ(Query<BreakpointRuleRecord>().fetchCount(db), 3);  // the default Space's as well
        });
    }

    test::ScratchFolder shared;
    std::filesystem::path folder = shared.path() / "Container";
    CloudIdentity oldAccount = CloudIdentity::create(PersonalSyncEngine::containerIdentifier(), folder);
    CloudIdentity newAccount = CloudIdentity::create(PersonalSyncEngine::containerIdentifier(), folder);
    CloudIdentity sharer = CloudIdentity::create(PersonalSyncEngine::containerIdentifier(), folder);
    const std::string kZone = std::string(PersonalSyncEngine::defaultZoneName);
    SpaceRows defaultSpace = test::spaceRows(Space::defaultID, "Default", false);
    SpaceRows own = test::spaceRows(kOwn, "Own", false);
    SpaceRows madeHere = test::spaceRows(kMadeHere, "Made here", true);
    SpaceRows theirs = test::spaceRows(kSharedIn, "Theirs", false);
    Machine machine;
};

TEST_F(FolderReseed, ANewAccountGetsTheRetainedSpacesAsNewData) {
    // The engine sends nothing for the new account before the reseed.
    EXPECT_THROW(runOnMain(machine.engine->sendChanges()), CloudError);
    reseed();
    expectReseeded();
}

TEST_F(FolderReseed, ARunStoppedAfterTheEnginesDeletionResumesFromTheStoredPlan) {
    auto& pool = *machine.workspace.pool;
    pool.writeWithoutTransaction([](Database& db) {
        db.execute(R"(CREATE TEMP TRIGGER "refuse" BEFORE INSERT ON main."mapLocalRuleRecords"
                      BEGIN SELECT RAISE(ABORT, 'refused by the test'); END)");
    });
    EXPECT_THROW(reseed(), DatabaseError);
    // The engine has dropped the old account's rows; only the stored plan still holds them.
    EXPECT_EQ(machine.workspace.count<BreakpointRuleRecord>(), 0);
    const auto stored = pool.read([](Database& db) { return PersonalSyncEngine::storedReseedPlan(db); });
    ASSERT_TRUE(stored);
    pool.writeWithoutTransaction([](Database& db) { db.execute(R"(DROP TRIGGER temp."refuse")"); });

    reseed();
    expectReseeded();
}

// A Space Alice shares with Bob stays shared through her sign-out and
// sign-in: the reseed's rows go back to the Space's zone, where what Bob
// changed meanwhile stands, what Alice changed (before signing out, before
// it was sent, and while signed out) goes out, and edits travel both ways.
TEST(FolderReseedOfASharedSpace, ASignOutAndSignInOfTheOwnerChangesNothingThatWasShared) {
    test::TwoAccounts t;
    const UUID doomed = t.a.workspace.addRule(t.space, UUID::random(), "Doomed");
    t.a.send();
    t.shareWithBob("write");
    const UUID later = t.a.workspace.addRule(t.space, UUID::random(), "Made after sharing");
    t.a.send();
    t.b.fetch();
    ASSERT_EQ(t.b.ruleName(later), "Made after sharing");
    // Changed just before the sign-out, never sent.
    t.renameRule(t.a, t.rule, "Hold orders, Alice's");

    t.a.signOut();
    runOnMain(PersonalSyncEngine::reseedWorkspace(*t.a.workspace.pool, *t.a.engine));
    // Meanwhile Bob renames a rule; Alice makes one and deletes one.
    t.renameRule(t.b, later, "Renamed by Bob");
    t.b.send();
    const UUID whileOut = t.a.workspace.addRule(t.space, UUID::random(), "Made while signed out");
    t.a.workspace.write([&](Database& db) {
        deleteRecord<BreakpointRuleRecord>(db, doomed);
        // Written back as they are, as the rule store writes a Space's rules: no change.
        for (const auto& rule : Query<BreakpointRuleRecord>().fetchAll(db)) upsertRecord(db, rule);
    });

    t.a.signIn(t.alice);
    runOnMain(t.a.engine->synchronizeChanges());
    const std::string zone = "Space-" + t.space.lowercaseString();
    for (const auto& row : t.a.workspace.metadata()) {
        if (row.recordType == "spaceRecords" && row.primaryKey != t.space.lowercaseString()) continue;
        SCOPED_TRACE(row.recordType + " " + row.primaryKey);
        if (row.recordType != "spaceRecords" && row.recordType != "breakpointRuleRecords") continue;
        EXPECT_EQ(row.zoneName, zone);
        EXPECT_EQ(row.pendingChange, 0);
    }
    EXPECT_EQ(t.a.ruleName(later), "Renamed by Bob");
    EXPECT_TRUE(t.a.delegate->notices.empty()) << t.a.delegate->notices.front();

    t.b.fetch();
    EXPECT_EQ(t.b.ruleName(t.rule), "Hold orders, Alice's");
    EXPECT_EQ(t.b.ruleName(whileOut), "Made while signed out");
    EXPECT_EQ(t.b.ruleName(later), "Renamed by Bob");
    EXPECT_FALSE(t.b.ruleName(doomed));

    // From then on, both ways.
    t.renameRule(t.b, t.rule, "Bob's again");
    t.b.send();
    t.renameRule(t.a, whileOut, "Alice's again");
    t.a.send();
    t.a.fetch();
    t.b.fetch();
    EXPECT_EQ(t.a.ruleName(t.rule), "Bob's again");
    EXPECT_EQ(t.b.ruleName(whileOut), "Alice's again");
    EXPECT_TRUE(t.a.delegate->notices.empty()) << t.a.delegate->notices.front();

    // Alice's other machine finds every record of the Space in its zone, none left in her default zone.
    t.a2.fetch();
    EXPECT_EQ(t.a2.ruleName(whileOut), "Alice's again");
    EXPECT_EQ(t.a2.ruleName(later), "Renamed by Bob");
    EXPECT_FALSE(t.a2.ruleName(doomed));
    EXPECT_EQ(t.a2.workspace.metadata("breakpointRuleRecords", whileOut)->zoneName, zone);
}

// A version that names a row this device keeps in another zone of its own is
// refused, and the sync state says so instead of the change vanishing.
TEST(FolderReseedOfASharedSpace, AChangeThatCannotBePlacedIsToldAsANotice) {
    test::SharedSpace t;
    const UUID elsewhere = t.a.workspace.addSpace(UUID::random(), "Alice's own");
    const UUID privateRule = t.a.workspace.addRule(elsewhere, UUID::random(), "Private");
    t.a.send();
    t.write(t.bob, {t.ruleEntry(privateRule, t.space, "Placed by Bob")});
    t.a.fetch();
    EXPECT_EQ(t.a.ruleName(privateRule), "Private");
    ASSERT_EQ(t.a.delegate->notices.size(), 1u);
    EXPECT_NE(t.a.delegate->notices[0].find("1 change fetched from the sync folder could not be applied"), std::string::npos)
        << t.a.delegate->notices[0];
    EXPECT_NE(t.a.delegate->notices[0].find(SyncedTables::recordName("breakpointRuleRecords", privateRule)), std::string::npos);
}

}  // namespace
}  // namespace vyre
