#include <gtest/gtest.h>

#include "VyreDatabase/Records/SavedRequestRecords.hpp"
#include "VyreDatabase/Records/SharingMigrationRecords.hpp"
#include "VyreDatabase/Schema/SyncServerRecord.hpp"
#include "VyreDatabase/SyncedWorkspace.hpp"
#include "VyreFoundation/MainTaskRunner.hpp"
#include "VyreFoundation/Spaces/Space.hpp"
#include "VyreSync/Engine/PersonalSyncConfigurationError.hpp"
#include "VyreSync/Engine/PersonalSyncEngine.hpp"
#include "VyreSync/Engine/RemoteChangeProbe.hpp"

namespace vyre {
namespace {

using PersonalSyncEngine::RecordKey;
using PersonalSyncEngine::RecordKeySet;
using test::SyncedWorkspace;
using testing::runOnMain;

const std::string kOwner(SyncMetadatabase::currentUserOwnerName);

RecordKey key(std::string_view type, const UUID& id) { return {std::string(type), id.lowercaseString()}; }

void setMetadata(SyncedWorkspace& workspace, std::string_view type, const UUID& id, const std::string& column,
                 const DatabaseValue& value) {
    workspace.write([&](Database& db) {
        const SyncTrackingPause pause;
        auto statement = db.cachedStatement("UPDATE \"vyre_sync\".\"syncRecordMetadata\" SET " + quotedIdentifier(column) +
                                            " = ? WHERE \"recordType\" = ? AND \"recordPrimaryKey\" = ?");
        statement->bindAll(value, std::string(type), id.lowercaseString());
        statement->run();
    });
}

std::string serverRecord(const std::string& name, const std::string& owner, const std::string& zone,
                         std::optional<std::string> parent = std::nullopt) {
    return SyncServerRecord{"spaceRecords", {name, {owner, zone}}, std::move(parent), "1-x", false, std::nullopt}.encoded();
}

TEST(PersonalSyncConfigurationError, EveryCaseHasItsSentence) {
    using K = PersonalSyncConfigurationError::Kind;
    const std::pair<K, const char*> cases[] = {
        {K::defaultSpaceCannotBeShared, "The Default Space cannot be shared."},
        {K::iCloudAccountUnavailable, "Sign in to iCloud before sharing a Space."},
        {K::invalidReseedEnvelope, "The local Workspace recovery plan is invalid."},
        {K::invalidSharedSpace, "This invitation does not contain a valid Vyre Space."},
        {K::missingDatabase, "The Workspace database is not available."},
        {K::missingCloudKitEntitlement, "This build is not signed for the Vyre CloudKit container."},
        {K::missingReseedOperation, "Local Personal Spaces could not be prepared for the current iCloud account."},
        {K::missingSyncEngine, "CloudKit sync could not be configured for this build."},
        {K::privateWorkspaceMigrationIncomplete,
         "Private Workspace data is still being prepared. Retry after iCloud sync completes."},
        {K::sharedSpaceCollision, "A different local or shared Space already uses this invitation's identifier."},
        {K::syncRunsElsewhere, "iCloud sync is running in another part of Vyre. Try again in a moment."},
        {K::wrongShareContainer, "This invitation belongs to a different iCloud container."},
    };
    for (const auto& [kind, text] : cases) {
        const PersonalSyncConfigurationError error(kind);
        EXPECT_STREQ(error.what(), text);
        EXPECT_EQ(error.errorDescription(), text);
    }
    EXPECT_EQ(PersonalSyncConfigurationError(K::missingDatabase), PersonalSyncConfigurationError(K::missingDatabase));
}

TEST(PersonalSyncEngine, OnlyAListOfStringsHoldingTheContainerEntitles) {
    const std::string container = PersonalSyncEngine::containerIdentifier();
    EXPECT_EQ(container, "iCloud.com.vyre.Vyre");
    const std::pair<const char*, std::optional<JSONValue>> cases[] = {
        {"no key", std::nullopt},
        {"listed", JSONArray{"iCloud.com.other", container}},
        {"other containers only", JSONArray{"iCloud.com.other"}},
        {"a single string", JSONValue(container)},
        {"a list with a number", JSONArray{container, 7}},
        {"an empty list", JSONArray{}},
    };
    for (const auto& [what, value] : cases) {
        SCOPED_TRACE(what);
        JSONObject info{{"VyreDataFolder", "Vyre"}};
        if (value) info.set("VyreCloudContainerIdentifiers", *value);
        EXPECT_EQ(PersonalSyncEngine::hasCloudKitEntitlement(&info), std::string_view(what) == "listed");
    }
    EXPECT_FALSE(PersonalSyncEngine::hasCloudKitEntitlement(nullptr));
}

TEST(PersonalSyncEngine, KeysScopesAndTables) {
    EXPECT_EQ(PersonalSyncEngine::recordKeySet({{"a", "1"}, {"a", "1"}, {"b", "1"}}).size(), 2u);
    EXPECT_NE((RecordKey{"a", "1"}), (RecordKey{"1", "a"}));
    EXPECT_EQ(PersonalSyncEngine::databaseScope({kOwner, "VyreWorkspace"}),
              PersonalSyncEngine::DatabaseScope::privateDatabase);
    EXPECT_EQ(PersonalSyncEngine::databaseScope({"_someone", "VyreWorkspace"}),
              PersonalSyncEngine::DatabaseScope::sharedDatabase);
    EXPECT_EQ(PersonalSyncEngine::syncedTableNames().size(), 13u);
    EXPECT_TRUE(PersonalSyncEngine::syncedTableNames().contains("privateMutedHostRecords"));
    EXPECT_FALSE(PersonalSyncEngine::syncedTableNames().contains("captureRunRecords"));
}

// An own Space with a rule and a collection holding a request; a Space of
// another user with a rule; a deleted Space; a metadata row of a table the
// engine does not sync. Nothing pending.
struct EngineMetadata {
    SyncedWorkspace workspace;
    UUID own = workspace.addSpace(UUID::random());
    UUID ownRule = workspace.addRule(own);
    UUID deletedRule = workspace.addRule(own);
    UUID collection = UUID::random();
    UUID request = UUID::random();
    UUID foreign = workspace.addSpace(UUID::random());
    UUID foreignRule = workspace.addRule(foreign);
    UUID gone = workspace.addSpace(UUID::random());
    UUID localOnly = UUID::random();

    EngineMetadata() {
        workspace.write([&](Database& db) {
            insertRecord(db, SavedRequestCollection{collection, own, std::nullopt, "C", 0, 0});
            insertRecord(db, SavedRequest{request, collection, "R", "GET", "https://a", Blob("[]"), std::nullopt, 0, 0});
            db.execute("INSERT INTO \"vyre_sync\".\"syncRecordMetadata\" (\"recordType\", \"recordPrimaryKey\", "
                       "\"zoneName\", \"zoneOwnerName\", \"recordName\", \"parentRecordType\", "
                       "\"parentRecordPrimaryKey\") VALUES ('captureRunRecords', ?, 'VyreWorkspace', ?, 'x', "
                       "'spaceRecords', ?)",
                       localOnly, kOwner, own);
        });
        for (const auto& id : {foreign, foreignRule}) {
            setMetadata(workspace, id == foreign ? "spaceRecords" : "breakpointRuleRecords", id, "zoneOwnerName",
                        DatabaseValue::of(std::string("_someone")));
        }
        setMetadata(workspace, "spaceRecords", gone, "isDeleted", DatabaseValue::of(true));
        setMetadata(workspace, "breakpointRuleRecords", deletedRule, "isDeleted", DatabaseValue::of(true));
        workspace.settle();
    }
    std::vector<RecordKey> touch(std::optional<RecordKeySet> parents) {
        return workspace.write([&](Database& db) { return PersonalSyncEngine::touchOwnedRecords(db, parents); });
    }
    std::set<std::string> pending() {
        std::set<std::string> keys;
        for (const auto& row : workspace.metadata()) {
            if (row.pendingChange != 0) keys.insert(row.primaryKey);
        }
        return keys;
    }
};

TEST(PersonalSyncEngine, TouchingOwnedRecordsWalksRootsThenChildren) {
    EngineMetadata m;
    const UUID defaultSpace = Space::defaultID;
    const auto roots = m.touch(std::nullopt);
    // The Default Space and its preference row, then the own Space: never the other user's, the deleted or the foreign table's.
    EXPECT_EQ(PersonalSyncEngine::recordKeySet(roots),
              (RecordKeySet{key("spaceRecords", defaultSpace), key("spacePreferenceRecords", defaultSpace),
                            key("spaceRecords", m.own)}));
    EXPECT_EQ(m.pending(), (std::set<std::string>{defaultSpace.lowercaseString(), m.own.lowercaseString()}));
    m.workspace.settle();

    const auto children = m.touch(RecordKeySet{key("spaceRecords", m.own), key("spaceRecords", m.foreign)});
    EXPECT_EQ(children, (std::vector<RecordKey>{key("breakpointRuleRecords", m.ownRule),
                                                key("savedRequestCollections", m.collection)}));
    EXPECT_EQ(m.pending(), (std::set<std::string>{m.ownRule.lowercaseString(), m.collection.lowercaseString()}));
    m.workspace.settle();
    EXPECT_EQ(m.touch(PersonalSyncEngine::recordKeySet(children)),
              std::vector<RecordKey>{key("savedRequests", m.request)});
    m.workspace.settle();
    EXPECT_TRUE(m.touch(RecordKeySet{}).empty());
    EXPECT_TRUE(m.pending().empty());

    const auto childKeys = m.workspace.pool->read(
        [&](Database& db) { return PersonalSyncEngine::ownedChildKeys({key("spaceRecords", m.own)}, db); });
    EXPECT_EQ(childKeys.size(), 2u);
    EXPECT_TRUE(m.pending().empty());
}

TEST(PersonalSyncEngine, OnlyOwnedSpacesThatWereSentHaveServerRecordIDs) {
    EngineMetadata m;
    const std::string name = m.own.uuidString() + ":spaceRecords";
    setMetadata(m.workspace, "spaceRecords", m.own, "lastKnownServerRecord",
                DatabaseValue::of(Blob(serverRecord(name, kOwner, "VyreWorkspace"))));
    setMetadata(m.workspace, "spaceRecords", m.foreign, "lastKnownServerRecord",
                DatabaseValue::of(Blob(serverRecord("f", "_someone", "VyreWorkspace"))));
    const auto ids = runOnMain(PersonalSyncEngine::ownedSpaceServerRecordIDs(*m.workspace.pool));
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(ids[0].first, key("spaceRecords", m.own));
    EXPECT_EQ(ids[0].second, (CloudRecordID{name, {kOwner, "VyreWorkspace"}}));
}

TEST(PersonalSyncEngine, ResettingForgetsTheServerRecordAndSendsTheRowAgain) {
    EngineMetadata m;
    for (const auto& id : {m.foreign, m.own}) {
        setMetadata(m.workspace, "spaceRecords", id, "lastKnownServerRecord", DatabaseValue::of(Blob("x")));
    }
    // Any keys given, the other user's included; a row deleted meanwhile is no error.
    runOnMain(PersonalSyncEngine::resetServerRecords(
        {key("spaceRecords", m.foreign), key("breakpointRuleRecords", UUID::random())}, *m.workspace.pool));
    EXPECT_FALSE(m.workspace.metadata("spaceRecords", m.foreign)->lastKnownServerRecord);
    EXPECT_EQ(m.workspace.metadata("spaceRecords", m.foreign)->pendingChange, 1);
    EXPECT_TRUE(m.workspace.metadata("spaceRecords", m.own)->lastKnownServerRecord);

    // A type outside the synced tables names no table: refused, and the transaction rolls back.
    EXPECT_THROW(runOnMain(PersonalSyncEngine::resetServerRecords(
                     {key("spaceRecords", m.own), RecordKey{"captureRunRecords\" --", "1"}}, *m.workspace.pool)),
                 std::invalid_argument);
    EXPECT_TRUE(m.workspace.metadata("spaceRecords", m.own)->lastKnownServerRecord);

    setMetadata(m.workspace, "breakpointRuleRecords", m.ownRule, "lastKnownServerRecord", DatabaseValue::of(Blob("x")));
    m.workspace.settle();
    const auto reset = runOnMain(PersonalSyncEngine::resetOwnedChildren({key("spaceRecords", m.own)}, *m.workspace.pool));
    EXPECT_EQ(reset.size(), 2u);
    EXPECT_FALSE(m.workspace.metadata("breakpointRuleRecords", m.ownRule)->lastKnownServerRecord);
    EXPECT_EQ(m.pending(), (std::set<std::string>{m.ownRule.lowercaseString(), m.collection.lowercaseString()}));
}

TEST(PersonalSyncEngine, WithoutTheMetadatabaseTheMetadataOperationsAnswerEmpty) {
    test::ScratchFolder folder;
    auto pool = VyreDatabase::openDatabase(folder.file("Vyre.sqlite"));
    EXPECT_TRUE(runOnMain(PersonalSyncEngine::touchOwnedRecords(*pool, std::nullopt)).empty());
    EXPECT_TRUE(runOnMain(PersonalSyncEngine::ownedSpaceServerRecordIDs(*pool)).empty());
    EXPECT_TRUE(runOnMain(PersonalSyncEngine::resetOwnedChildren({key("spaceRecords", Space::defaultID)}, *pool)).empty());
    EXPECT_THROW(runOnMain(PersonalSyncEngine::resetServerRecords({key("spaceRecords", Space::defaultID)}, *pool)),
                 DatabaseError);
}

TEST(PersonalSyncEngine, LegacyMutedHostOwnership) {
    SyncedWorkspace workspace;
    const UUID createdHere = workspace.addSpace(UUID::random());
    workspace.write([&](Database& db) { insertRecord(db, LocalSpaceProvenanceRecord{createdHere}); });
    const UUID ownSynced = workspace.addSpace(UUID::random());
    const UUID foreign = workspace.addSpace(UUID::random());
    setMetadata(workspace, "spaceRecords", foreign, "zoneOwnerName", DatabaseValue::of(std::string("_someone")));
    const UUID deleted = workspace.addSpace(UUID::random());
    setMetadata(workspace, "spaceRecords", deleted, "isDeleted", DatabaseValue::of(true));
    const UUID unsynced = UUID::random();
    workspace.write([&](Database& db) {
        const SyncTrackingPause pause;
        insertRecord(db, test::spaceRecord(unsynced));
    });

    struct Case {
        const char* what;
        UUID space;
        std::optional<SyncRecordMetadata> metadata;
        bool owned;
    };
    const Case cases[] = {
        {"its metadata in an own zone", foreign, SyncRecordMetadata{false, kOwner, std::nullopt}, true},
        {"its metadata in another user's zone", createdHere, SyncRecordMetadata{false, "_someone", std::nullopt}, false},
        {"the Default Space", Space::defaultID, std::nullopt, true},
        {"a Space made here", createdHere, std::nullopt, true},
        {"a Space that is not here", UUID::random(), std::nullopt, false},
        {"a synced own Space", ownSynced, std::nullopt, true},
        {"another user's Space", foreign, std::nullopt, false},
        {"a deleted Space", deleted, std::nullopt, false},
        {"a Space without metadata", unsynced, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const LegacyMutedHostRecord host{UUID::random(), c.space, "example.com"};
        EXPECT_EQ(workspace.pool->read(
                      [&](Database& db) { return PersonalSyncEngine::legacyMutedHostIsOwned(host, c.metadata, db); }),
                  c.owned);
    }
}

TEST(PersonalSyncEngine, APrivateMutedHostIsSettledOnlyWhenSentToTheOwnZoneWithoutAParent) {
    const std::string zone(PersonalSyncEngine::defaultZoneName);
    struct Case {
        const char* what;
        std::function<void(SyncedWorkspace&, const MutedHostRecord&)> arrange;
        bool settled;
    };
    const auto withServerRecord = [](std::string owner, std::string zoneName, std::optional<std::string> parent) {
        return [=](SyncedWorkspace& w, const MutedHostRecord& host) {
            setMetadata(w, "privateMutedHostRecords", host.id, "lastKnownServerRecord",
                        DatabaseValue::of(Blob(serverRecord("n", owner, zoneName, parent))));
        };
    };
    const auto column = [](std::string name, DatabaseValue value) {
        return [=](SyncedWorkspace& w, const MutedHostRecord& host) {
            setMetadata(w, "privateMutedHostRecords", host.id, name, value);
        };
    };
    const Case cases[] = {
        {"sent to the own zone", withServerRecord(kOwner, zone, std::nullopt), true},
        {"never sent", [](auto&, const auto&) {}, false},
        {"sent into another zone", withServerRecord(kOwner, "Other", std::nullopt), false},
        {"sent with a parent", withServerRecord(kOwner, zone, "S:spaceRecords"), false},
        {"sent to another user's zone", withServerRecord("_someone", zone, std::nullopt), false},
        {"its metadata in another zone",
         [&](SyncedWorkspace& w, const MutedHostRecord& host) {
             withServerRecord(kOwner, zone, std::nullopt)(w, host);
             column("zoneName", DatabaseValue::of(std::string("Other")))(w, host);
         },
         false},
        {"deleted",
         [&](SyncedWorkspace& w, const MutedHostRecord& host) {
             withServerRecord(kOwner, zone, std::nullopt)(w, host);
             column("isDeleted", DatabaseValue::of(true))(w, host);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SyncedWorkspace workspace;
        const auto host = MutedHostRecord::fromHost("example.com", Space::defaultID);
        workspace.write([&](Database& db) { insertRecord(db, host); });
        c.arrange(workspace, host);
        EXPECT_EQ(workspace.pool->read([&](Database& db) { return PersonalSyncEngine::privateMutedHostIsSettled(host, db); }),
                  c.settled);
    }
    SyncedWorkspace empty;
    const auto stranger = MutedHostRecord::fromHost("example.org", Space::defaultID);
    EXPECT_FALSE(empty.pool->read([&](Database& db) { return PersonalSyncEngine::privateMutedHostIsSettled(stranger, db); }));
}

TEST(PersonalSyncEngine, LegacyCleanupsAskForEachRecordAndSettleInOneWrite) {
    SyncedWorkspace workspace;
    std::vector<std::string> asked;
    std::vector<std::string> gone;
    std::vector<LegacyMutedHostCleanupRecord> remaining;
    PersonalSyncEngine::RecordExists exists = [&](CloudRecordID id) -> Task<bool> {
        asked.push_back(id.recordName + "@" + id.zone.ownerName);
        co_return id.recordName == "kept";
    };
    const auto settle = [&](Database&, const std::vector<std::string>& g, const std::vector<LegacyMutedHostCleanupRecord>& r) {
        gone = g;
        remaining = r;
    };
    EXPECT_FALSE(runOnMain(PersonalSyncEngine::checkLegacyMutedHostCleanups(exists, *workspace.pool, settle)));
    EXPECT_TRUE(asked.empty());

    const auto kept = LegacyMutedHostCleanupRecord::forRecord("kept", "VyreWorkspace", kOwner);
    const auto lost = LegacyMutedHostCleanupRecord::forRecord("lost", "Shared", "_someone");
    workspace.write([&](Database& db) {
        insertRecord(db, kept);
        insertRecord(db, lost);
    });
    EXPECT_TRUE(runOnMain(PersonalSyncEngine::checkLegacyMutedHostCleanups(exists, *workspace.pool, settle)));
    EXPECT_EQ(asked.size(), 2u);
    EXPECT_EQ(gone, std::vector<std::string>{lost.id});
    EXPECT_EQ(remaining, std::vector<LegacyMutedHostCleanupRecord>{kept});

    bool settled = false;
    PersonalSyncEngine::RecordExists failing = [](CloudRecordID) -> Task<bool> {
        throw std::runtime_error("unreachable");
        co_return false;
    };
    EXPECT_THROW(runOnMain(PersonalSyncEngine::checkLegacyMutedHostCleanups(
                     failing, *workspace.pool, [&](auto&, const auto&, const auto&) { settled = true; })),
                 std::runtime_error);
    EXPECT_FALSE(settled);
}

TEST(RemoteChangeProbe, ChangesWithWritesAndWithServerRecords) {
    SyncedWorkspace workspace;
    const UUID space = workspace.addSpace(UUID::random());
    const auto first = runOnMain(RemoteChangeProbe::read(*workspace.pool, std::nullopt));
    EXPECT_GT(first.writes, 0);
    const auto second = runOnMain(RemoteChangeProbe::read(*workspace.pool, first));
    EXPECT_EQ(second, first);

    setMetadata(workspace, "spaceRecords", space, "lastKnownServerRecord", DatabaseValue::of(Blob("v1")));
    const auto third = runOnMain(RemoteChangeProbe::read(*workspace.pool, second));
    EXPECT_NE(third.digest, second.digest);
    // A write that leaves the server records as they were changes only the count.
    workspace.addRule(space);
    const auto fourth = runOnMain(RemoteChangeProbe::read(*workspace.pool, third));
    EXPECT_GT(fourth.writes, third.writes);
    EXPECT_EQ(fourth.digest, third.digest);

    test::ScratchFolder folder;
    auto plain = VyreDatabase::openDatabase(folder.file("Vyre.sqlite"));
    const auto bare = runOnMain(RemoteChangeProbe::read(*plain, std::nullopt));
    EXPECT_EQ(bare.digest, 0);
    plain->write([](Database& db) { insertRecord(db, test::spaceRecord(UUID::random())); });
    EXPECT_EQ(runOnMain(RemoteChangeProbe::read(*plain, bare)).writes, bare.writes + 1);
}

}  // namespace
}  // namespace vyre
