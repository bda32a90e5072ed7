#include <gtest/gtest.h>

#include <functional>

#include "PrivateWorkspace/MetadataWorkspace.hpp"
#include "Reseed/ReseedFixtures.hpp"
#include "VyreDatabase/Records/ReseedSnapshotRecord.hpp"
#include "VyreDatabase/Records/SharingMigrationRecords.hpp"
#include "VyreSync/Engine/PersonalSyncConfigurationError.hpp"
#include "VyreSync/Reseed/WorkspaceReseed.hpp"

namespace vyre {
namespace {

using test::configuration;
using test::Metadata;
using test::SpaceRows;
using PersonalSyncEngine::WorkspaceReseedEnvelope;

// kMine and kSynced are kept; kTheirs (shared in by Alice) is dropped.
using test::kAlice;
using test::kMe;
using test::kMine;
using test::kSynced;
using test::kTheirs;
using test::kZone;
const UUID kDeleted = *UUID::parse("B2C3D4E5-F6A7-4B8C-9DAE-1F2A3B4C5D6E");  // made here, record deleted: dropped
const UUID kStranger = *UUID::parse("C3D4E5F6-A7B8-4C9D-AEBF-2A3B4C5D6E7F"); // neither: dropped

bool isInvalidPlan(const PersonalSyncConfigurationError& error) {
    return error.kind() == PersonalSyncConfigurationError::Kind::invalidReseedEnvelope;
}

// A workspace with a Space of each kind, each with a row in every table.
class WorkspaceReseed : public ::testing::Test {
protected:
    WorkspaceReseed()
        : defaultSpace(test::spaceRows(Space::defaultID, "Default", false)),
          mine(test::spaceRows(kMine, "Mine", true)),
          synced(test::spaceRows(kSynced, "Synced", false)),
          theirs(test::spaceRows(kTheirs, "Theirs", false)),
          deleted(test::spaceRows(kDeleted, "Deleted", true)),
          stranger(test::spaceRows(kStranger, "Stranger", false)) {
        w.write([&](Database& db) {
            test::insertSpaceRows(db, {defaultSpace, mine, synced, theirs, deleted, stranger});
            for (const auto& rows : {defaultSpace, mine, synced, theirs, deleted, stranger}) {
                insertRecord(db, LegacyMutedHostRecord{test::partID(rows.space.id, "legacy"), rows.space.id, "old.test"});
            }
            insertRecord(db, LegacyMutedHostCleanupRecord::forRecord("x:mutedHostRecords", kZone, kMe));
            insertRecord(db, configuration(kTheirs));
        });
        // Tracking gave every Space metadata in my zone: the two never synced have none.
        w.forget("spaceRecords", kMine);
        w.forget("spaceRecords", kStranger);
        w.add(test::confirmed("spaceRecords", kSynced));
        w.add({"spaceRecords", kTheirs, kAlice, kZone, false, Metadata::Server::confirmed});
        w.add({"spaceRecords", kDeleted, kMe, kZone, true, Metadata::Server::confirmed});
    }

    // What the engine's deletion of its local data leaves: no synced rows
    // (the default Space's row stays, as its trigger keeps it) and no metadata.
    Task<void> engineDeletesLocalData() {
        auto clear = [](Database& db) {
            for (const char* table : {"spaceRecords", "spaceThemeRecords", "savedRequestCollections", "savedRequests",
                                      "breakpointRuleRecords", "mapLocalRuleRecords", "mapLocalRuleSchemaRecords",
                                      "savedRequestCaptureRecords", "rewriteRuleRecords", "ruleFolderRecords",
                                      "mutedHostRecords", "spacePreferenceRecords", "privateMutedHostRecords"}) {
                db.execute("DELETE FROM " + quotedIdentifier(table));
            }
            db.execute(R"(DELETE FROM "vyre_sync"."syncRecordMetadata")");
        };
        co_await w.workspace.pool->asyncWrite(std::move(clear));
    }

    // Runs the reseed on the main thread; the error it ended with, if any.
    std::exception_ptr reseed(PersonalSyncEngine::DeleteLocalData deleteLocalData) {
        bool done = false;
        std::exception_ptr failure;
        spawnOnMain([&]() -> Task<void> {
            try {
                co_await PersonalSyncEngine::reseedWorkspace(*w.workspace.pool, deleteLocalData);
            } catch (...) {
                failure = std::current_exception();
            }
            done = true;
        });
        EXPECT_TRUE(MainExecutor::shared().runUntil([&] { return done; }));
        return failure;
    }
    std::exception_ptr reseed() {
        return reseed([this] { return engineDeletesLocalData(); });
    }

    void expectKept(const SpaceRows& rows) {
        SCOPED_TRACE(rows.space.name);
        w.read([&](Database& db) {
            EXPECT_EQ(findRecord<SpaceRecord>(db, rows.space.id), rows.space);
            EXPECT_EQ(findRecord<SpaceThemeRecord>(db, rows.theme.id), rows.theme);
            EXPECT_EQ(findRecord<SpacePreferenceRecord>(db, rows.preference.id), rows.preference);
            EXPECT_EQ(findRecord<LocalSpaceProvenanceRecord>(db, rows.space.id), rows.provenance);
            EXPECT_EQ(findRecord<SavedRequestCollection>(db, rows.collection.id), rows.collection);
            EXPECT_EQ(findRecord<SavedRequest>(db, rows.request.id), rows.request);
            EXPECT_EQ(findRecord<SavedRequestCaptureRecord>(db, rows.requestCaptures.id), rows.requestCaptures);
            EXPECT_EQ(findRecord<RequestVariableRecord>(db, rows.variable.id), rows.variable);
            EXPECT_EQ(findRecord<BreakpointRuleRecord>(db, rows.breakpoint.id), rows.breakpoint);
            EXPECT_EQ(findRecord<MapLocalRuleRecord>(db, rows.mapLocal.id), rows.mapLocal);
            EXPECT_EQ(findRecord<MapLocalFileBindingRecord>(db, rows.fileBinding.id), rows.fileBinding);
            EXPECT_EQ(findRecord<MapLocalRuleSchemaRecord>(db, rows.schema.id), rows.schema);
            EXPECT_EQ(findRecord<RewriteRuleRecord>(db, rows.rewrite.id), rows.rewrite);
            EXPECT_EQ(findRecord<RuleFolderRecord>(db, rows.folder.id), rows.folder);
            EXPECT_EQ(findRecord<MutedHostRecord>(db, rows.mutedHost.id), rows.mutedHost);
            EXPECT_EQ(findRecord<CaptureRunRecord>(db, rows.run.id)->spaceId, rows.space.id);
        });
    }
    void expectDropped(const SpaceRows& rows) {
        SCOPED_TRACE(rows.space.name);
        w.read([&](Database& db) {
            EXPECT_FALSE(findRecord<SpaceRecord>(db, rows.space.id));
            EXPECT_FALSE(findRecord<SpaceThemeRecord>(db, rows.theme.id));
            EXPECT_FALSE(findRecord<SpacePreferenceRecord>(db, rows.preference.id));
            EXPECT_FALSE(findRecord<LocalSpaceProvenanceRecord>(db, rows.space.id));
            EXPECT_FALSE(findRecord<SavedRequestCollection>(db, rows.collection.id));
            EXPECT_FALSE(findRecord<SavedRequest>(db, rows.request.id));
            EXPECT_FALSE(findRecord<SavedRequestCaptureRecord>(db, rows.requestCaptures.id));
            EXPECT_FALSE(findRecord<RequestVariableRecord>(db, rows.variable.id));
            EXPECT_FALSE(findRecord<BreakpointRuleRecord>(db, rows.breakpoint.id));
            EXPECT_FALSE(findRecord<MapLocalRuleRecord>(db, rows.mapLocal.id));
            EXPECT_FALSE(findRecord<MapLocalFileBindingRecord>(db, rows.fileBinding.id));
            EXPECT_FALSE(findRecord<MapLocalRuleSchemaRecord>(db, rows.schema.id));
            EXPECT_FALSE(findRecord<RewriteRuleRecord>(db, rows.rewrite.id));
            EXPECT_FALSE(findRecord<RuleFolderRecord>(db, rows.folder.id));
            EXPECT_FALSE(findRecord<MutedHostRecord>(db, rows.mutedHost.id));
            EXPECT_FALSE(findRecord<LegacyMutedHostRecord>(db, test::partID(rows.space.id, "legacy")));
            EXPECT_EQ(findRecord<CaptureRunRecord>(db, rows.run.id)->spaceId, Space::defaultID);  // never deleted
        });
    }
    void engineDeletes() {
        bool done = false;
        spawnOnMain([&]() -> Task<void> {
            co_await engineDeletesLocalData();
            done = true;
        });
        ASSERT_TRUE(MainExecutor::shared().runUntil([&] { return done; }));
    }
    void stopAndResume(const std::function<void()>& stop, const std::function<void()>& resume, bool engineFails);
    WorkspaceReseedEnvelope capture() {
        return w.write([&](Database& db) { return PersonalSyncEngine::loadOrCaptureReseedEnvelope(db); });
    }
    std::optional<Blob> storedPlan() {
        return w.read([](Database& db) { return PersonalSyncEngine::storedReseedPlan(db); });
    }
    void store(std::string_view bytes) {
        w.write([&](Database& db) {
            upsertRecord(db, PersonalSyncReseedSnapshotRecord{1, Blob(bytes)});
        });
    }
    UUID activeSpace() { return w.read([](Database& db) { return findRecord<ConfigurationRecord>(db, 1)->activeSpaceId; }); }

    test::MetadataWorkspace w;
    SpaceRows defaultSpace, mine, synced, theirs, deleted, stranger;
};

TEST_F(WorkspaceReseed, KeepsExactlyTheRetainedSpacesAndResetsTheActiveOne) {
    ASSERT_EQ(reseed(), nullptr);
    for (const auto* rows : {&defaultSpace, &mine, &synced}) expectKept(*rows);
    for (const auto* rows : {&theirs, &deleted, &stranger}) expectDropped(*rows);
    EXPECT_EQ(activeSpace(), Space::defaultID);  // Alice's Space was active
    EXPECT_EQ(w.workspace.count<PersonalSyncReseedSnapshotRecord>(), 0);
    EXPECT_EQ(w.workspace.count<LegacyMutedHostCleanupRecord>(), 0);
    EXPECT_EQ(w.workspace.count<LegacyMutedHostRecord>(), 0);  // not carried: the engine's deletion took them
}

TEST_F(WorkspaceReseed, WhichSpacesThePlanRetains) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::vector<UUID> retained;
    };
    const std::vector<UUID> usual{Space::defaultID, kMine, kSynced};  // ascending
    const Case cases[] = {
        {"the usual workspace", [] {}, usual},
        {"the default Space with metadata in Alice's zone",
         [&] { w.add({"spaceRecords", Space::defaultID, kAlice, kZone, false, Metadata::Server::confirmed}); }, usual},
        {"the default Space with its record deleted",
         [&] { w.add({"spaceRecords", Space::defaultID, kMe, kZone, true, Metadata::Server::confirmed}); }, usual},
        {"a Space made here whose record is in Alice's zone",
         [&] { w.add({"spaceRecords", kMine, kAlice, kZone, false, Metadata::Server::confirmed}); },
         {Space::defaultID, kSynced}},
        {"my synced Space, its record deleted",
         [&] { w.write([](Database& db) { db.execute(R"(UPDATE "vyre_sync"."syncRecordMetadata" SET "isDeleted" = 1 WHERE "recordPrimaryKey" = ?)", kSynced); }); },
         {Space::defaultID, kMine}},
        {"a Space made elsewhere, marked made here",
         [&] { w.write([](Database& db) { insertRecord(db, LocalSpaceProvenanceRecord{kStranger}); }); },
         {Space::defaultID, kMine, kSynced, kStranger}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        w.write([](Database& db) {
            db.execute(R"(DELETE FROM "vyre_sync"."syncRecordMetadata" WHERE "recordPrimaryKey" IN (?, ?))", Space::defaultID, kMine);
            db.execute(R"(UPDATE "vyre_sync"."syncRecordMetadata" SET "isDeleted" = 0 WHERE "recordPrimaryKey" = ?)", kSynced);
            Query<LocalSpaceProvenanceRecord>().filter(LocalSpaceProvenanceRecord::TableColumns::id.equals(kStranger)).deleteAll(db);
        });
        c.arrange();
        const auto envelope = w.read([&](Database& db) {
            return PersonalSyncEngine::makeReseedEnvelope(db,
                                                          {Query<SpaceRecord>().fetchAll(db), {}, {}, {}, {}, {}, {}, {}, {}, {}, {}});
        });
        EXPECT_EQ(envelope.retainedSpaceIDs, c.retained);
    }
}

TEST_F(WorkspaceReseed, ThePlanIsStoredBeforeAnythingIsDeletedAndThenUsedAsStored) {
    const auto envelope = capture();
    EXPECT_EQ(envelope, test::envelopeOf({defaultSpace, mine, synced}));
    EXPECT_EQ(storedPlan(), Blob(encodeJSON(envelope)));

    // Tables changed meanwhile do not change the plan.
    w.write([&](Database& db) { deleteRecord<SpaceRecord>(db, kMine); });
    EXPECT_EQ(capture(), envelope);
    EXPECT_EQ(storedPlan(), Blob(encodeJSON(envelope)));
}

TEST_F(WorkspaceReseed, WithOnlyTheDefaultSpaceThePlanRetainsItAlone) {
    test::MetadataWorkspace bare;
    const auto envelope =
        bare.write([&](Database& db) { return PersonalSyncEngine::loadOrCaptureReseedEnvelope(db); });
    EXPECT_EQ(envelope.retainedSpaceIDs, std::vector<UUID>{Space::defaultID});

    const auto empty = w.read([&](Database& db) { return PersonalSyncEngine::makeReseedEnvelope(db, {}); });
    EXPECT_EQ(encodeJSON(empty),
              R"({"version":2,"retainedSpaceIDs":[],"spaces":[],"themes":[],"spacePreferences":[],"localProvenance":[],)"
              R"("savedRequestCollections":[],"savedRequests":[],"savedRequestCaptures":[],"requestVariables":[],)"
              R"("breakpointRules":[],"mapLocalRules":[],"mapLocalFileBindings":[],"mapLocalRuleSchemas":[],)"
              R"("rewriteRules":[],"ruleFolders":[],"mutedHosts":[],"captureSpaceBindings":[]})");
}

TEST_F(WorkspaceReseed, WithoutTheMetadatabaseNothingIsCaptured) {
    test::WorkspaceDatabase detached;
    detached.addSpace(kSynced, false);
    EXPECT_THROW(detached.pool->write([](Database& db) {
        return PersonalSyncEngine::loadOrCaptureReseedEnvelope(db);
    }),
                 DatabaseError);
    EXPECT_EQ(detached.count<PersonalSyncReseedSnapshotRecord>(), 0);
}

TEST_F(WorkspaceReseed, StoredPlansOfOtherFormsAndVersions) {
    JSONObject withoutOptionals = *JSONValue::parse(encodeJSON(test::envelopeOf({defaultSpace, synced}))).objectValue();
    for (const char* key : {"savedRequestCaptures", "requestVariables", "mapLocalRuleSchemas", "ruleFolders"}) {
        withoutOptionals.erase(key);
    }
    store(JSONValue(withoutOptionals).jsonString());
    const auto loaded = capture();
    EXPECT_FALSE(loaded.savedRequestCaptures || loaded.requestVariables || loaded.mapLocalRuleSchemas || loaded.ruleFolders);
    EXPECT_EQ(loaded.retainedSpaceIDs, (std::vector<UUID>{Space::defaultID, kSynced}));

    // Refused plans stay as they were, byte for byte.
    struct Refused {
        const char* what;
        std::string bytes;
        std::function<void(const std::exception_ptr&)> expectError;
    };
    WorkspaceReseedEnvelope versionOne = test::envelopeOf({defaultSpace});
    versionOne.version = 1;
    WorkspaceReseedEnvelope versionThree = versionOne;
    versionThree.version = 3;
    WorkspaceReseedEnvelope broken = test::envelopeOf({defaultSpace});
    broken.mutedHosts[0].spaceId = kTheirs;
    const Refused refused[] = {
        {"version 1", encodeJSON(versionOne), [](const std::exception_ptr& e) {
             EXPECT_THROW(std::rethrow_exception(e), JSONDecodeError);
         }},
        {"version 3", encodeJSON(versionThree), [](const std::exception_ptr& e) {
             EXPECT_THROW(std::rethrow_exception(e), PersonalSyncEngine::UnsupportedReseedEnvelopeVersion);
             EXPECT_NE(catalogMessage(e).find("newer version of Vyre (plan version 3)"), std::string::npos);
         }},
        {"version 2 that breaks a rule", encodeJSON(broken), [](const std::exception_ptr& e) {
             EXPECT_EQ(catalogMessage(e), "The local Workspace recovery plan is invalid.");
         }},
        {"not JSON", "{\"spaces\":", [](const std::exception_ptr& e) {
             EXPECT_THROW(std::rethrow_exception(e), JSONParseError);
         }},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        store(c.bytes);
        EXPECT_NE(reseed(), nullptr);
        std::exception_ptr failure;
        try {
            capture();
        } catch (...) {
            failure = std::current_exception();
        }
        ASSERT_TRUE(failure);
        c.expectError(failure);
        EXPECT_EQ(storedPlan(), Blob(c.bytes));
        expectKept(theirs);  // nothing was pruned
    }
}

TEST_F(WorkspaceReseed, ALegacySnapshotIsConvertedWithTheDatabaseAsItIsNow) {
    // What an older version stored: Spaces, rules in folders, runs; no collections.
    JSONObject legacy;
    legacy["spaces"] = JSONValue::parse(encodeJSON(std::vector{defaultSpace.space, mine.space, theirs.space}));
    legacy["themes"] = JSONValue::parse(encodeJSON(std::vector{mine.theme}));
    legacy["breakpointRules"] = JSONValue::parse(encodeJSON(std::vector{mine.breakpoint, theirs.breakpoint}));
    legacy["mapLocalRules"] = JSONValue::parse(encodeJSON(std::vector{mine.mapLocal}));
    legacy["mapLocalFileBindings"] = JSONValue::parse(encodeJSON(std::vector{mine.fileBinding}));
    legacy["rewriteRules"] = JSONValue::parse(encodeJSON(std::vector<RewriteRuleRecord>{}));
    legacy["mutedHosts"] = JSONValue::parse(encodeJSON(std::vector{mine.mutedHost, theirs.mutedHost}));
    legacy["captureRuns"] = JSONValue::parse(encodeJSON(std::vector{mine.run, theirs.run}));
    store(JSONValue(legacy).jsonString());

    const auto envelope = capture();
    EXPECT_EQ(envelope.version, 2);
    EXPECT_EQ(envelope.retainedSpaceIDs, (std::vector<UUID>{Space::defaultID, kMine}));
    EXPECT_EQ(envelope.breakpointRules, std::vector{mine.breakpoint});  // its folder id kept, no folders
    EXPECT_EQ(envelope.ruleFolders, std::vector<RuleFolderRecord>{});
    EXPECT_TRUE(envelope.savedRequestCollections.empty() && envelope.savedRequests.empty());
    // From the database: preferences, provenance, variables, schemas.
    EXPECT_EQ(envelope.spacePreferences, (std::vector{defaultSpace.preference, mine.preference}));
    EXPECT_EQ(envelope.localProvenance, std::vector{*mine.provenance});
    EXPECT_EQ(envelope.requestVariables, (std::vector{defaultSpace.variable, mine.variable}));
    EXPECT_EQ(envelope.mapLocalRuleSchemas, std::vector{mine.schema});
    EXPECT_EQ(envelope.captureSpaceBindings, (std::vector<PersonalSyncEngine::CaptureSpaceBinding>{{mine.run.id, kMine}}));
    EXPECT_EQ(storedPlan(), Blob(encodeJSON(envelope)));  // stored over the legacy bytes
}

TEST_F(WorkspaceReseed, ThePruneLeavesOnlyThePlanAndEmptiesTheCleanUpTable) {
    const auto envelope = capture();
    w.write([&](Database& db) { PersonalSyncEngine::pruneWorkspaceForReseed(envelope, db); });
    for (const auto* rows : {&theirs, &deleted, &stranger}) expectDropped(*rows);
    for (const auto* rows : {&defaultSpace, &mine, &synced}) expectKept(*rows);
    EXPECT_EQ(w.workspace.count<LegacyMutedHostCleanupRecord>(), 0);
    EXPECT_EQ(w.workspace.count<LegacyMutedHostRecord>(), 3);  // of the kept Spaces: neither carried nor pruned
    EXPECT_EQ(activeSpace(), kTheirs);                         // the apply decides

    // A plan that cannot be pruned to: the default Space's row stays whatever the plan says.
    WorkspaceReseedEnvelope withoutDefault = test::envelopeOf({mine});
    try {
        w.write([&](Database& db) { PersonalSyncEngine::pruneWorkspaceForReseed(withoutDefault, db); });
        ADD_FAILURE() << "pruned";
    } catch (const PersonalSyncConfigurationError& error) {
        EXPECT_TRUE(isInvalidPlan(error));
    }
    EXPECT_EQ(w.workspace.count<SpaceRecord>(), 3);  // rolled back
    expectKept(synced);
}

TEST_F(WorkspaceReseed, TheActiveSpaceAfterTheApply) {
    struct Case {
        const char* what;
        std::optional<UUID> active;  // nothing: no configuration row
        std::optional<UUID> expected;
    };
    const Case cases[] = {
        {"Alice's Space", kTheirs, Space::defaultID},
        {"a Space whose record was deleted", kDeleted, Space::defaultID},
        {"a Space that no longer exists", UUID::nameBased("gone"), Space::defaultID},
        {"a retained Space", kSynced, kSynced},
        {"a Space made here", kMine, kMine},
        {"the default Space", Space::defaultID, Space::defaultID},
        {"no configuration", std::nullopt, std::nullopt},
    };
    const auto envelope = capture();
    w.write([&](Database& db) { PersonalSyncEngine::pruneWorkspaceForReseed(envelope, db); });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        w.write([&](Database& db) {
            Query<ConfigurationRecord>().deleteAll(db);
            if (c.active) insertRecord(db, configuration(*c.active));
            PersonalSyncEngine::storeReseedEnvelope(db, envelope);
            PersonalSyncEngine::applyReseedEnvelope(envelope, db);
        });
        const auto configurations = w.workspace.rows<ConfigurationRecord>();
        if (!c.expected) {
            EXPECT_TRUE(configurations.empty());
            continue;
        }
        ASSERT_EQ(configurations.size(), 1u);
        ConfigurationRecord expected = configuration(*c.expected);
        EXPECT_EQ(configurations[0], expected);  // every other field as it was
    }
}

TEST_F(WorkspaceReseed, TheApplyWritesTheOptionalListsOnlyWhenPresentAndToleratesGoneRuns) {
    WorkspaceReseedEnvelope envelope = capture();
    envelope.ruleFolders.reset();
    envelope.captureSpaceBindings.push_back({UUID::nameBased("a run deleted meanwhile"), kMine});
    w.write([&](Database& db) {
        PersonalSyncEngine::pruneWorkspaceForReseed(envelope, db);
        PersonalSyncEngine::applyReseedEnvelope(envelope, db);
    });
    EXPECT_EQ(w.workspace.count<RuleFolderRecord>(), 0);
    EXPECT_EQ(w.workspace.count<RewriteRuleRecord>(), 3);
    EXPECT_EQ(w.workspace.count<PersonalSyncReseedSnapshotRecord>(), 0);
}

TEST_F(WorkspaceReseed, AFailedApplyLeavesTheDatabaseAndThePlanAsTheyWere) {
    const auto envelope = capture();
    w.write([&](Database& db) { PersonalSyncEngine::pruneWorkspaceForReseed(envelope, db); });
    engineDeletes();
    struct Case {
        const char* what;
        std::function<void()> arrange, undo;
        bool invalid;
    };
    const RuleFolderRecord stray{UUID::nameBased("stray"), Space::defaultID, std::nullopt, "Stray", true, 9, false, 0};
    const Case cases[] = {
        {"a write the database refuses", [&] { w.workspace.refuse("INSERT", "rewriteRuleRecords"); },
         [&] { w.workspace.allow("INSERT", "rewriteRuleRecords"); }, false},
        {"a row the plan does not hold", [&] { w.write([&](Database& db) { insertRecord(db, stray); }); },
         [&] { w.write([&](Database& db) { deleteRecord<RuleFolderRecord>(db, stray.id); }); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        const auto spaces = w.workspace.count<SpaceRecord>();
        try {
            w.write([&](Database& db) { PersonalSyncEngine::applyReseedEnvelope(envelope, db); });
            ADD_FAILURE() << "applied";
        } catch (const PersonalSyncConfigurationError& error) {
            EXPECT_TRUE(c.invalid && isInvalidPlan(error));
        } catch (const DatabaseError&) {
            EXPECT_FALSE(c.invalid);
        }
        EXPECT_EQ(w.workspace.count<SpaceRecord>(), spaces);
        EXPECT_EQ(w.workspace.count<SpaceThemeRecord>(), 0);
        EXPECT_EQ(activeSpace(), kTheirs);
        EXPECT_EQ(storedPlan(), Blob(encodeJSON(envelope)));
        c.undo();
    }
}

// Makes one step fail, runs the reseed, lets the step work again and runs it
// once more: the end is that of a run that never stopped.
void WorkspaceReseed::stopAndResume(const std::function<void()>& stop, const std::function<void()>& resume,
                                    bool engineFails) {
    stop();
    const std::exception_ptr failure = reseed([&]() -> Task<void> {
        co_await engineDeletesLocalData();
        // Failing after its work: a second capture would now keep less.
        if (engineFails) throw std::runtime_error("The sync folder is not reachable.");
    });
    ASSERT_NE(failure, nullptr);
    resume();
    // The workspace as the failed run left it is not captured again.
    const auto stored = storedPlan();
    if (stored) {
        EXPECT_EQ(*stored, Blob(encodeJSON(test::envelopeOf({defaultSpace, mine, synced}))));
    }
    ASSERT_EQ(reseed(), nullptr);
    for (const auto* rows : {&defaultSpace, &mine, &synced}) expectKept(*rows);
    for (const auto* rows : {&theirs, &deleted, &stranger}) expectDropped(*rows);
    EXPECT_EQ(activeSpace(), Space::defaultID);
    EXPECT_EQ(w.workspace.count<PersonalSyncReseedSnapshotRecord>(), 0);
}

TEST_F(WorkspaceReseed, ARunStoppedInTheCaptureStartsAgain) {
    stopAndResume([&] { w.workspace.refuse("INSERT", "personalSyncReseedSnapshotRecords"); },
                  [&] { w.workspace.allow("INSERT", "personalSyncReseedSnapshotRecords"); }, false);
}

TEST_F(WorkspaceReseed, ARunStoppedInThePruneResumesFromThePlan) {
    stopAndResume([&] { w.workspace.refuse("DELETE", "spaceRecords"); },
                  [&] { w.workspace.allow("DELETE", "spaceRecords"); }, false);
}

TEST_F(WorkspaceReseed, ARunStoppedByTheEnginesDeletionResumesFromThePlan) {
    stopAndResume([] {}, [] {}, true);
}

TEST_F(WorkspaceReseed, ARunStoppedInTheApplyResumesFromThePlan) {
    stopAndResume([&] { w.workspace.refuse("INSERT", "mapLocalRuleRecords"); },
                  [&] { w.workspace.allow("INSERT", "mapLocalRuleRecords"); }, false);
}

}  // namespace
}  // namespace vyre
