// What a participant of a shared Space can do to other people's rows by
// writing batches into the container folder itself, with no more than a
// participant holds: its identity, the zone keys wrapped for it and the
// folder. Each reader's engine folds and applies what it finds; rows outside
// the share's hierarchy never change, and history once read stays.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "Platform/Cloud/CloudError.hpp"
#include "Platform/Cloud/CloudShareArchive.hpp"
#include "Platform/Cloud/CloudTestSupport.hpp"
#include "Platform/Foundation/Files.hpp"
#include "VyreDatabase/Records/MapLocalRuleRecord.hpp"
#include "VyreDatabase/Records/SavedRequestRecords.hpp"
#include "VyreDatabase/Schema/SyncedTables.hpp"
#include "VyreFoundation/Spaces/Space.hpp"
#include "VyreSync/Engine/SyncRecordStore.hpp"
#include "VyreSync/FolderEngineDevices.hpp"

namespace vyre {
namespace {

using test::Device;
using test::SharedSpace;
using testing::runOnMain;

const std::string kDefaultSpace = SyncedTables::recordName("spaceRecords", Space::defaultID);

std::string lowercased(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}


TEST(SharedZoneWalls, ADecoyParentReachesNoRowOutsideTheShare) {
    SharedSpace t;
    SharedSpace::setTheme(t.a, Space::defaultID, "alice's theme");
    SharedSpace::setTheme(t.v, Space::defaultID, "vic's theme");
    t.a.send();
    t.v.send();
    // A record named like the Default Space hung under the shared root, and under it a
    // rule and a theme that name the reader's own Default Space.
    const UUID injected = UUID::random();
    t.write(t.bob, {{CloudRecordEntry::Kind::save, "spaceRecords", kDefaultSpace, t.root(), ++t.stamp, R"({"decoy":true})"},
                    t.ruleEntry(injected, Space::defaultID, "Injected"), t.theme(Space::defaultID, "bob's theme", kDefaultSpace)});
    for (Device* reader : {&t.a, &t.v, &t.b}) {
        reader->fetch();
        EXPECT_FALSE(reader->ruleName(injected));
        EXPECT_EQ(reader->workspace.metadata("spaceThemeRecords", Space::defaultID)->zoneName, "VyreWorkspace");
    }
    EXPECT_EQ(SharedSpace::themeOf(t.a, Space::defaultID), "alice's theme");
    EXPECT_EQ(SharedSpace::themeOf(t.v, Space::defaultID), "vic's theme");
    // The owner's next theme change stays in her own zone, where nobody else reads it.
    SharedSpace::setTheme(t.a, Space::defaultID, "alice's second theme");
    t.a.send();
    const auto fold = t.container.fold(t.zone, t.bob);
    const auto seen = fold.find(t.zone, SyncedTables::recordName("spaceThemeRecords", Space::defaultID));
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(seen->stamp.author, t.bob.userRecordName());
    t.a2.fetch();
    EXPECT_EQ(SharedSpace::themeOf(t.a2, Space::defaultID), "alice's second theme");
}

TEST(SharedZoneWalls, ANameSpelledOtherwiseIsNotTheRowItSpells) {
    SharedSpace t;
    const UUID vicsSpace = t.v.workspace.addSpace(UUID::random(), "Vic's own");
    const UUID vicsRule = t.v.workspace.addRule(vicsSpace, UUID::random(), "Vic's rule");
    t.v.send();
    const std::string aliasOfRoot = lowercased(t.space.uuidString()) + ":spaceRecords";
    const std::string aliasOfVicsRule = lowercased(vicsRule.uuidString()) + ":breakpointRuleRecords";
    auto overwrite = t.ruleEntry(vicsRule, t.space, "Overwritten");
    overwrite.recordName = aliasOfVicsRule;
    struct Case {
        const char* what;
        std::vector<CloudRecordEntry> entries;
    };
    const Case cases[] = {
        {"the root deleted under another spelling", {t.deletion(aliasOfRoot, "spaceRecords", t.root())}},
        {"a participant's own rule deleted under another spelling",
         {t.deletion(aliasOfVicsRule, "breakpointRuleRecords", t.root())}},
        {"a participant's own rule saved under another spelling", {overwrite}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        t.write(t.bob, c.entries);
        for (Device* reader : {&t.a, &t.v}) {
            reader->fetch();
            EXPECT_TRUE(reader->hasSpace(t.space));
            EXPECT_EQ(reader->ruleName(t.rule), "Hold orders");
        }
        EXPECT_EQ(t.v.ruleName(vicsRule), "Vic's rule");
        EXPECT_EQ(t.v.workspace.metadata("breakpointRuleRecords", vicsRule)->zoneName, "VyreWorkspace");
        // Nothing of it goes back out from the owner.
        t.a.send();
        t.v.fetch();
        EXPECT_TRUE(t.v.hasSpace(t.space));
    }
}

TEST(SharedZoneWalls, TheOwnerCannotTakeAParticipantsOwnRowIntoTheShare) {
    SharedSpace t;
    const UUID vicsSpace = t.v.workspace.addSpace(UUID::random(), "Vic's own");
    const UUID vicsRule = t.v.workspace.addRule(vicsSpace, UUID::random(), "Vic's rule");
    SharedSpace::setTheme(t.v, Space::defaultID, "vic's theme");
    t.v.send();
    t.write(t.alice, {t.ruleEntry(vicsRule, t.space, "Taken by the owner"),
                      t.theme(Space::defaultID, "the owner's theme", kDefaultSpace)});
    t.v.fetch();
    EXPECT_EQ(t.v.ruleName(vicsRule), "Vic's rule");
    EXPECT_EQ(t.v.workspace.metadata("breakpointRuleRecords", vicsRule)->zoneName, "VyreWorkspace");
    EXPECT_EQ(t.v.workspace.metadata("breakpointRuleRecords", vicsRule)->zoneOwnerName,
              SyncMetadatabase::currentUserOwnerName);
    EXPECT_EQ(SharedSpace::themeOf(t.v, Space::defaultID), "vic's theme");
    // Vic's later edit of it goes to Vic's own zone, not where the owner reads.
    t.renameRule(t.v, vicsRule, "Vic's edit");
    t.v.send();
    EXPECT_EQ(t.container.fold(t.zone, t.alice).find(t.zone, SyncedTables::recordName("breakpointRuleRecords", vicsRule))
                  ->entry.fields.find("Vic's edit"),
              std::string::npos);
}

TEST(SharedZoneWalls, EntriesThatWouldNeverSettleAreRefusedAndTheShareStays) {
    SharedSpace t;
    const UUID extra = UUID::random();
    auto namedLikeAnAcceptance = t.ruleEntry(extra, t.space, "Acceptance in disguise");
    namedLikeAnAcceptance.recordName = CloudShare::acceptanceRecordName(t.made.shareName, t.bob.userRecordName());
    struct Case {
        const char* what;
        std::vector<CloudRecordEntry> entries;
    };
    const Case cases[] = {
        {"the root as its own parent",
         {{CloudRecordEntry::Kind::save, "spaceRecords", t.root(), t.root(), ++t.stamp,
           encodeJSON(test::spaceRecord(t.space, "Looped"))}}},
        {"a record named like the editor's acceptance", {namedLikeAnAcceptance}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = t.a.ruleName(t.rule);
        t.write(t.bob, c.entries);
        for (Device* reader : {&t.a, &t.v, &t.b}) {
            reader->fetch();
            EXPECT_TRUE(reader->hasSpace(t.space));
            EXPECT_EQ(reader->ruleName(t.rule), before);
        }
        // Bob still writes as an editor.
        t.renameRule(t.b, t.rule, std::string("Bob after ") + c.what);
        t.b.send();
        for (Device* reader : {&t.a, &t.v}) {
            reader->fetch();
            EXPECT_EQ(reader->ruleName(t.rule), std::string("Bob after ") + c.what);
        }
    }
}

// A parent loop an editor writes into the folder counts for nothing: the
// shared rule saved as its own parent, or the owner's collection saved under
// the request that hangs from it. The owner's devices, the viewer and the
// editor's own device keep every row, all alike, and the editor's next edit
// counts.
TEST(SharedZoneWalls, AParentLoopChangesNoReadersRows) {
    SharedSpace t;
    const SavedRequestCollection collection{UUID::random(), t.space, std::nullopt, "Orders", 0, 0};
    const SavedRequest request{UUID::random(), collection.id, "Place order", "POST", "https://example.com/orders",
                               Blob("[]"), std::nullopt, 0, 0};
    t.a.workspace.write([&](Database& db) {
        insertRecord(db, collection);
        insertRecord(db, request);
    });
    t.a.send();
    // What a reader shows of the Space: the Space, its rule, the collection and the request in it.
    using Rows = std::tuple<bool, std::optional<std::string>, std::optional<std::string>, std::optional<std::string>>;
    const auto rowsOf = [&](Device& device) {
        const auto [folder, saved] = device.workspace.pool->read([&](Database& db) {
            const auto c = findRecord<SavedRequestCollection>(db, collection.id);
            const auto r = findRecord<SavedRequest>(db, request.id);
            return std::pair{c ? std::optional(c->name) : std::nullopt, r ? std::optional(r->name) : std::nullopt};
        });
        return Rows{device.hasSpace(t.space), device.ruleName(t.rule), folder, saved};
    };
    const Rows shown{true, "Hold orders", "Orders", "Place order"};
    const std::vector<Device*> readers{&t.a, &t.a2, &t.b, &t.v};
    for (Device* reader : readers) {
        reader->fetch();
        ASSERT_EQ(rowsOf(*reader), shown);
    }
    struct Case {
        const char* what;
        CloudRecordEntry entry;
    };
    const Case cases[] = {
        {"the rule as its own parent",
         t.ruleEntry(t.rule, t.space, "Looped", SyncedTables::recordName("breakpointRuleRecords", t.rule))},
        {"the collection under its request",
         {CloudRecordEntry::Kind::save, "savedRequestCollections",
          SyncedTables::recordName("savedRequestCollections", collection.id),
          SyncedTables::recordName("savedRequests", request.id), ++t.stamp, encodeJSON(collection)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        t.write(t.bob, {c.entry});
        for (Device* reader : readers) {
            reader->fetch();
            EXPECT_EQ(rowsOf(*reader), shown);
        }
    }
    // Under the loop's stamps, Bob's edit shows everywhere.
    t.renameRule(t.b, t.rule, "Bob's edit");
    t.b.send();
    for (Device* reader : readers) {
        reader->fetch();
        EXPECT_EQ(reader->ruleName(t.rule), "Bob's edit");
    }
}

// An editor's save written into the folder whose fields name another parent
// than its entry (a rule hung from another rule, or from the Space while its
// fields name another Space) counts for nothing: no reader could make a row
// of it, and counted it took the owner's new rule from every reader but the
// device that made it.
TEST(SharedZoneWalls, ASaveWhoseFieldsNameAnotherParentChangesNoReadersRows) {
    SharedSpace t;
    t.a2.fetch();
    struct Case {
        const char* what;
        std::function<CloudRecordEntry(const UUID&)> entry;
    };
    const Case cases[] = {
        {"under a rule",
         [&](const UUID& id) {
             return t.ruleEntry(id, t.space, "Under a rule", SyncedTables::recordName("breakpointRuleRecords", t.rule));
         }},
        {"fields in another Space",
         [&](const UUID& id) {
             return CloudRecordEntry{CloudRecordEntry::Kind::save, "breakpointRuleRecords",
                                     SyncedTables::recordName("breakpointRuleRecords", id), t.root(), ++t.stamp,
                                     encodeJSON(test::breakpointRecord(id, UUID::random(), "In another Space"))};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const UUID made = t.a2.workspace.addRule(t.space, UUID::random(), "Made on the second device");
        t.a2.send();
        t.write(t.bob, {c.entry(made)});
        for (Device* reader : {&t.a, &t.a2, &t.b, &t.v}) {
            reader->fetch();
            EXPECT_EQ(reader->ruleName(made), "Made on the second device");
        }
    }
}

// An editor saves, in the shared zone, a rule of the owner's other zone (its
// id learnt while the rule was shared, say): the owner's devices refuse it,
// and a deletion of that rule made on the owner's second device still
// applies on the first, not taken for a move to the shared zone.
TEST(SharedZoneWalls, AnEditorsSaveOfTheOwnersOtherRuleKeepsNoDeletionOfItFromApplying) {
    SharedSpace t;
    const UUID own = t.a.workspace.addSpace(UUID::random(), "Alice's own");
    const UUID rule = t.a.workspace.addRule(own, UUID::random(), "Private");
    t.a.send();
    t.a2.fetch();
    ASSERT_EQ(t.a2.ruleName(rule), "Private");
    t.write(t.bob, {t.ruleEntry(rule, t.space, "Taken into the share")});
    t.a.fetch();
    ASSERT_EQ(t.a.ruleName(rule), "Private");
    t.a2.workspace.write([&](Database& db) { db.execute("DELETE FROM \"breakpointRuleRecords\" WHERE \"id\" = ?", rule); });
    t.a2.send();
    t.a.fetch();
    EXPECT_FALSE(t.a.ruleName(rule));
}

// History read once stays: a removed or stopped editor who rewrites its
// batches under their old sequences changes nothing, and its journal freezes.
TEST(SharedZoneWalls, ABatchRewrittenAfterTheEditorLeftChangesNothing) {
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "sharing stopped" : "editor removed");
        SharedSpace t;
        t.renameRule(t.b, t.rule, "Bob's edit");
        t.b.send();
        for (Device* reader : {&t.a, &t.a2, &t.v}) reader->fetch();
        ASSERT_EQ(t.a.ruleName(t.rule), "Bob's edit");
        if (stop) {
            runOnMain(t.a.engine->unshare(t.spaceRecord(t.a, t.space)));
        } else {
            t.cloud(t.a, {"share", "remove", t.space.uuidString(), t.bob.userRecordName()});
        }
        // Bob's last batch is replaced by another under its sequence, and one more follows.
        const auto device = CloudDevice::loadOrCreate(t.b.workspace.folder.path());
        const CloudJournalID journal{t.zone, t.bob.userRecordName(), device};
        const auto last = t.container.lastWritten(journal, t.bob);
        CloudJournalCursor before;
        const auto keys = [&](std::string_view id) { return t.container.readingKey(t.zone, id, t.bob); };
        for (const auto& batch : t.container.read(journal, {}, keys).batches) {
            if (batch.header.sequence < last.sequence) before = {batch.header.sequence, batch.hash, false};
        }
        std::filesystem::remove(t.container.journalFolder(journal) / CloudBatchFile::fileName(last.sequence));
        const auto rewritten = t.container.append(journal, before, {t.ruleEntry(t.rule, t.space, "Rewritten")}, t.bob);
        t.container.append(journal, {rewritten.back().header.sequence, rewritten.back().hash, false},
                           {t.ruleEntry(t.rule, t.space, "After the rewrite")}, t.bob);
        test::CloudLogCapture log;
        std::vector<Device*> readers{&t.a, &t.a2};
        if (!stop) readers.push_back(&t.v);
        for (Device* reader : readers) {
            reader->fetch();
            EXPECT_EQ(reader->ruleName(t.rule), "Bob's edit");
        }
        EXPECT_GE(log.count("froze the journal"), 1u);
        // Frozen: a fetch later still keeps what was read.
        t.a.fetch();
        EXPECT_EQ(t.a.ruleName(t.rule), "Bob's edit");
        // A device that reads the zone for the first time takes nothing Bob wrote after he left either.
        Device a3;
        a3.signIn(CloudIdentity::importText(t.alice.exportText(), t.folder));
        a3.fetch();
        EXPECT_TRUE(a3.hasSpace(t.space));
        EXPECT_EQ(a3.ruleName(t.rule), "Hold orders");
    }
}

TEST(SharedZoneWalls, AStampAtTheLimitFromAViewerMovesNoClock) {
    SharedSpace t;
    t.a2.fetch();
    const UUID privateSpace = t.a.workspace.addSpace(UUID::random(), "Alice's own");
    t.a.send();
    t.a2.fetch();
    auto atTheLimit = t.ruleEntry(t.rule, t.space, "From the end of time");
    atTheLimit.lamport = CloudBatchFile::maximumStamp;
    t.write(t.vic, {atTheLimit});
    for (Device* reader : {&t.a, &t.a2, &t.b, &t.v}) {
        reader->fetch();
        EXPECT_LT(SharedSpace::clockOf(*reader), CloudZoneFold::stampReach);
        EXPECT_EQ(reader->ruleName(t.rule), "Hold orders");
    }
    // The owner's devices still reach each other.
    const UUID later = t.a.workspace.addRule(privateSpace, UUID::random(), "Later");
    t.a.send();
    t.a2.fetch();
    EXPECT_EQ(t.a2.ruleName(later), "Later");
    // And removing the viewer takes effect.
    t.cloud(t.a, {"share", "remove", t.space.uuidString(), t.vic.userRecordName()});
    t.v.fetch();
    EXPECT_FALSE(t.v.hasSpace(t.space));
}

// An editor's saves far ahead, the later one past the reach of a clock that
// has not yet taken the earlier: a device that read the earlier first takes
// the later one, and so must one that finds both at once, once the owner's
// stamps bring it within reach.
TEST(SharedZoneWalls, AnEditorsStampsFarAheadShowAlikeWhateverEachReaderReadFirst) {
    SharedSpace t;
    t.a2.fetch();
    const std::int64_t base = std::max(SharedSpace::clockOf(t.a), SharedSpace::clockOf(t.b));
    auto ahead = t.ruleEntry(t.rule, t.space, "Ahead");
    ahead.lamport = base + (std::int64_t{1} << 31);
    t.write(t.bob, {ahead});
    t.a.fetch();
    ASSERT_EQ(t.a.ruleName(t.rule), "Ahead");
    auto further = t.ruleEntry(t.rule, t.space, "Further ahead");
    further.lamport = base + CloudZoneFold::stampReach + 10;
    t.write(t.bob, {further});
    t.a.fetch();
    t.a2.fetch();  // both at once, its clock still where it was
    EXPECT_EQ(t.a2.ruleName(t.rule), "Ahead");
    // The owner writes past the earlier save: the later one is within reach of the owner's stamps now.
    t.a.workspace.addRule(t.space, UUID::random(), "Later");
    t.a.send();
    for (Device* reader : {&t.a, &t.a2, &t.b, &t.v}) {
        reader->fetch();
        EXPECT_EQ(reader->ruleName(t.rule), "Further ahead");
    }
}

// An editor's save just inside the reach of the owner's stamps counts, and
// the owner's next rules are stamped after it. What a reader shows depends
// on the folder alone: a viewer invited afterwards and a new device of the
// owner, whose clocks took nothing of it, show every one of them at once.
TEST(SharedZoneWalls, TheOwnersRulesAfterAnEditorsSaveAtTheEdgeOfTheReachShowOnReadersThatComeLater) {
    SharedSpace t;
    std::int64_t owners = 0;
    const auto fold = t.container.fold(t.zone, t.alice);
    for (const auto& [key, version] : fold.visible()) {
        if (version.stamp.author == t.alice.userRecordName()) owners = std::max(owners, version.stamp.lamport);
    }
    auto edge = t.ruleEntry(t.rule, t.space, "At the edge");
    edge.lamport = owners + CloudZoneFold::stampReach - 1;
    t.write(t.bob, {edge});
    t.a.fetch();
    ASSERT_EQ(t.a.ruleName(t.rule), "At the edge");
    const UUID after = t.a.workspace.addRule(t.space, UUID::random(), "After the edge");
    t.a.send();
    const UUID later = t.a.workspace.addRule(t.space, UUID::random(), "Later still");
    t.a.send();

    Device w, a3;
    const CloudIdentity wes = CloudIdentity::create(PersonalSyncEngine::containerIdentifier(), t.folder);
    t.container.registerAccount(wes);
    w.signIn(wes);
    t.join(w, wes, "read");
    a3.signIn(CloudIdentity::importText(t.alice.exportText(), t.folder));
    a3.fetch();
    for (Device* reader : {&t.a, &t.a2, &t.b, &t.v, &w, &a3}) {
        reader->fetch();
        EXPECT_EQ(reader->ruleName(t.rule), "At the edge");
        EXPECT_EQ(reader->ruleName(after), "After the edge");
        EXPECT_EQ(reader->ruleName(later), "Later still");
    }
}

// The owner's versions count as signed, whatever their stamp, on every
// reader alike; no device's clock takes a stamp so far ahead whole, so each
// still writes changes that the others take.
TEST(SharedZoneWalls, AnOwnersStampFarAheadShowsEverywhereAndLeavesEveryDeviceItsStamps) {
    SharedSpace t;
    auto far = t.ruleEntry(t.rule, t.space, "From far ahead");
    far.lamport = CloudBatchFile::maximumStamp - 1;
    t.write(t.alice, {far});
    for (Device* reader : {&t.a, &t.a2, &t.b, &t.v}) {
        reader->fetch();
        EXPECT_EQ(reader->ruleName(t.rule), "From far ahead");
        EXPECT_LE(SharedSpace::clockOf(*reader), CloudBatchFile::maximumStamp / 2);
    }
    const UUID alices = t.a.workspace.addRule(t.space, UUID::random(), "Alice's later rule");
    t.a.send();
    const UUID bobs = t.b.workspace.addSpace(UUID::random(), "Bob's own");
    t.b.send();
    t.a2.fetch();
    t.b.fetch();
    EXPECT_EQ(t.b.ruleName(alices), "Alice's later rule");
    EXPECT_EQ(t.a2.ruleName(alices), "Alice's later rule");
    EXPECT_TRUE(t.b.hasSpace(bobs));
}

// A clock at the format's limit (an older engine took a stamp from anyone)
// fails the send with the engine's error and writes nothing readers refuse.
TEST(SharedZoneWalls, AClockAtTheLimitFailsTheSendInsteadOfWritingWhatNobodyTakes) {
    test::TwoAccounts t;
    const auto journal = t.container.journalFolder(
        {{t.alice.userRecordName(), "VyreWorkspace"}, t.alice.userRecordName(),
         CloudDevice::loadOrCreate(t.a.workspace.folder.path())});
    const auto countBatches = [&] {
        std::size_t count = 0;
        if (!std::filesystem::exists(journal)) return count;
        for (const auto& each : std::filesystem::directory_iterator(journal)) count += each.path().extension() == ".batch";
        return count;
    };
    const auto before = countBatches();
    t.a.workspace.write([](Database& db) {
        SyncRecordStore::setState(db, "clock", std::to_string(CloudBatchFile::maximumStamp));
    });
    const UUID space = t.a.workspace.addSpace(UUID::random(), "Past the end");
    try {
        t.a.send();
        ADD_FAILURE() << "the send reported success";
    } catch (const CloudError& error) {
        EXPECT_NE(std::string(error.what()).find("sync clock has reached its end"), std::string::npos) << error.what();
    }
    EXPECT_EQ(countBatches(), before);
    t.a2.fetch();
    EXPECT_FALSE(t.a2.hasSpace(space));
}

TEST(SharedZoneWalls, ADamagedAppendCursorIsReadFromTheJournalAgain) {
    test::TwoAccounts t;
    const auto device = CloudDevice::loadOrCreate(t.a.workspace.folder.path());
    t.a.workspace.write([&](Database& db) {
        SyncRecordStore::setState(db, "append/" + t.alice.userRecordName() + "/VyreWorkspace/" + device, "many x");
    });
    const UUID space = t.a.workspace.addSpace(UUID::random(), "After the damage");
    t.a.send();
    t.a2.fetch();
    EXPECT_TRUE(t.a2.hasSpace(space));
}

// The rows of a Space that only this data folder keeps: a map local rule's
// file, a request variable, where the Space was made, a capture run.
struct LocalRows {
    UUID mapRule = UUID::random();
    UUID variable = UUID::random();
    UUID run = UUID::random();

    void addMapRule(Device& device, const UUID& space) const {
        MapLocalRuleRecord rule;
        rule.id = mapRule;
        rule.spaceId = space;
        rule.isEnabled = true;
        rule.name = "Serve the fixture";
        rule.matchPattern = "https://example.com/*";
        rule.matchModeRawValue = "glob";
        rule.responseSourceRawValue = "localFile";
        device.workspace.write([&](Database& db) { insertRecord(db, rule); });
    }
    void add(Device& device, const UUID& space) const {
        device.workspace.write([&](Database& db) {
            db.execute("INSERT INTO \"mapLocalFileBindingRecords\" (\"id\", \"localPath\") VALUES (?, '/tmp/fixture.json')",
                       mapRule);
            db.execute("INSERT INTO \"requestVariableRecords\" (\"id\", \"spaceId\", \"name\", \"value\", \"isSecret\", "
                       "\"updatedAtTimeInterval\") VALUES (?, ?, 'token', 'secret', 1, 0)",
                       variable, space);
            db.execute("INSERT INTO \"localSpaceProvenanceRecords\" (\"id\") VALUES (?)", space);
            db.execute("INSERT INTO \"captureRunRecords\" (\"id\", \"spaceId\", \"name\", \"startedAtTimeInterval\", "
                       "\"isPinned\", \"transactionCount\", \"webSocketMessageCount\", \"storedPayloadByteCount\") "
                       "VALUES (?, ?, 'Run', 0, 0, 0, 0, 0)",
                       run, space);
        });
    }
    // How many of the four are still there, in the Space.
    std::int64_t count(Device& device, const UUID& space) const {
        return device.workspace.pool->read([&](Database& db) {
            return *db.fetchValue<std::int64_t>(
                "SELECT (SELECT count(*) FROM \"mapLocalFileBindingRecords\" WHERE \"id\" = ?1) + "
                "(SELECT count(*) FROM \"requestVariableRecords\" WHERE \"id\" = ?2 AND \"spaceId\" = ?4) + "
                "(SELECT count(*) FROM \"localSpaceProvenanceRecords\" WHERE \"id\" = ?4) + "
                "(SELECT count(*) FROM \"captureRunRecords\" WHERE \"id\" = ?3 AND \"spaceId\" = ?4)",
                mapRule, variable, run, space);
        });
    }
};

TEST(SharedZoneMoves, ASharedSpacesOldZoneArrivingFirstTakesNoLocalRow) {
    test::TwoAccounts t;
    const LocalRows local;
    local.addMapRule(t.a, t.space);
    t.a.send();
    t.a2.fetch();
    local.add(t.a2, t.space);
    ASSERT_EQ(local.count(t.a2, t.space), 4);
    // Sharing moves the hierarchy into a zone of its own; the file-sync tool brings the old zone's side first.
    t.share();
    const auto zoneFolder = t.container.zoneFolder({t.alice.userRecordName(), "Space-" + t.space.lowercaseString()});
    const auto away = t.shared.path() / "still on its way";
    std::filesystem::rename(zoneFolder, away);
    t.a2.fetch();
    EXPECT_TRUE(t.a2.hasSpace(t.space));
    EXPECT_EQ(t.a2.ruleName(t.rule), "Hold orders");
    EXPECT_EQ(local.count(t.a2, t.space), 4);
    std::filesystem::rename(away, zoneFolder);
    t.a2.fetch();
    EXPECT_TRUE(t.a2.hasSpace(t.space));
    EXPECT_EQ(t.a2.ruleName(t.rule), "Hold orders");
    EXPECT_EQ(local.count(t.a2, t.space), 4);
    EXPECT_EQ(t.a2.workspace.metadata("spaceRecords", t.space)->zoneName, "Space-" + t.space.lowercaseString());
    EXPECT_EQ(t.a2.workspace.metadata("breakpointRuleRecords", t.rule)->zoneName, "Space-" + t.space.lowercaseString());
    // An edit on the second device goes to the Space's new zone.
    t.renameRule(t.a2, t.rule, "Edited after the move");
    t.a2.send();
    t.a.fetch();
    EXPECT_EQ(t.a.ruleName(t.rule), "Edited after the move");
    // A Space really deleted still goes, with what hangs from it.
    t.a.workspace.write([&](Database& db) { deleteRecord<SpaceRecord>(db, t.space); });
    t.a.send();
    t.a2.fetch();
    EXPECT_FALSE(t.a2.hasSpace(t.space));
    EXPECT_FALSE(t.a2.ruleName(t.rule));
}

TEST(SharedZoneReads, AJournalThatCannotBeReadForAMomentLosesNothing) {
    struct Case {
        const char* what;
        std::function<bool(const std::filesystem::path&, const SharedSpace&)> fails;
    };
    const Case cases[] = {
        {"every batch of the zone",
         [](const std::filesystem::path& path, const SharedSpace& t) {
             return path.extension() == ".batch" && path.string().starts_with(t.container.zoneFolder(t.zone).string());
         }},
        {"the owner's journal only",
         [](const std::filesystem::path& path, const SharedSpace& t) {
             return path.extension() == ".batch" &&
                    path.string().starts_with((t.container.zoneFolder(t.zone) / "journals" / t.alice.userRecordName()).string());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto files = std::make_shared<test::FaultyFileSystem>();
        SharedSpace t(files);
        const UUID later = t.a.workspace.addRule(t.space, UUID::random(), "Later");
        t.a.send();
        std::atomic<bool> failing{true};
        files->fails = [&](test::FaultyFileSystem::Operation operation, const std::filesystem::path& path) {
            return failing && operation == test::FaultyFileSystem::Operation::read && c.fails(path, t) ? EIO : 0;
        };
        test::CloudLogCapture log;
        t.b.fetch();
        const auto logged = log.count("cannot read");
        EXPECT_GE(logged, 1u);
        // A read error that stays is said, like any file a journal stops at; logged once per file.
        try {
            t.b.fetch();
            ADD_FAILURE() << "the second fetch says nothing of the file it cannot read";
        } catch (const CloudError& error) {
            EXPECT_NE(std::string(error.what()).find("Sync cannot read"), std::string::npos) << error.what();
        }
        EXPECT_TRUE(t.b.hasSpace(t.space));
        EXPECT_EQ(t.b.ruleName(t.rule), "Hold orders");
        EXPECT_EQ(log.count("cannot read"), logged);
        failing = false;
        t.b.fetch();
        EXPECT_TRUE(t.b.hasSpace(t.space));
        EXPECT_EQ(t.b.ruleName(t.rule), "Hold orders");
        EXPECT_EQ(t.b.ruleName(later), "Later");
    }
}

TEST(SharedZoneReads, RecordsMarkedDeletedByAnEarlierReadComeBackWithTheirZone) {
    SharedSpace t;
    t.b.fetch();
    // What an engine that took a read error for the journal's end left behind: the zone's records marked deleted.
    t.b.workspace.write([&](Database& db) {
        db.execute("UPDATE \"vyre_sync\".\"syncServerRecords\" SET \"isDeleted\" = 1, \"fields\" = NULL, "
                   "\"needsApply\" = 1 WHERE \"zoneOwnerName\" = ? AND \"zoneName\" = ?",
                   t.zone.ownerName, t.zone.zoneName);
    });
    t.b.fetch();
    ASSERT_FALSE(t.b.hasSpace(t.space));
    const UUID later = t.a.workspace.addRule(t.space, UUID::random(), "Later");
    t.a.send();
    t.b.fetch();
    EXPECT_TRUE(t.b.hasSpace(t.space));
    EXPECT_EQ(t.b.ruleName(t.rule), "Hold orders");
    EXPECT_EQ(t.b.ruleName(later), "Later");
}

// Every kind of writer of the folder against every trick: a row of the
// readers' own zones under a lying parent, a row of another zone by its id,
// another spelling of a name, a root with a parent, a batch rewritten under
// its sequence, a stamp far ahead. Nothing changes for the owner or a viewer,
// but the owner moving her own row into her share.
TEST(SharedZoneWalls, NoWriterOfTheFolderReachesPastTheShare) {
    SharedSpace t;
    const auto sam = CloudIdentity::create(PersonalSyncEngine::containerIdentifier(), t.folder);
    const auto rex = CloudIdentity::create(PersonalSyncEngine::containerIdentifier(), t.folder);
    t.container.registerAccount(sam);
    t.container.registerAccount(rex);
    Device rx;
    rx.signIn(rex);
    t.join(rx, rex, "write");
    t.renameRule(rx, t.rule, "Rex's edit");
    rx.send();
    t.cloud(t.a, {"share", "remove", t.space.uuidString(), rex.userRecordName()});
    const UUID vicsSpace = t.v.workspace.addSpace(UUID::random(), "Vic's own");
    const UUID vicsRule = t.v.workspace.addRule(vicsSpace, UUID::random(), "Vic's rule");
    t.v.send();
    const UUID privateSpace = t.a.workspace.addSpace(UUID::random(), "Alice's own");
    t.a.send();
    for (Device* reader : {&t.a, &t.v}) reader->fetch();
    const auto rexsDevice = CloudDevice::loadOrCreate(rx.workspace.folder.path());

    // Sealed with the zone's key as the owner holds it: what a participant could do with a key it kept.
    const auto key = t.container.writingKey(t.zone, t.alice);
    const auto append = [&](const CloudIdentity& who, const CloudJournalID& journal, const CloudJournalCursor& after,
                            const std::vector<CloudRecordEntry>& entries) {
        CloudBatchHeader header;
        header.container = PersonalSyncEngine::containerIdentifier();
        header.journal = journal;
        header.sequence = after.sequence + 1;
        header.previous = after.hash;
        header.keyID = key.keyID;
        const auto sealed = CloudBatchFile::seal(header, entries, key.key, who);
        std::filesystem::create_directories(t.container.journalFolder(journal));
        writeFileAtomically(t.container.journalFolder(journal) / CloudBatchFile::fileName(header.sequence), sealed.bytes,
                            0644);
        return CloudJournalCursor{header.sequence, sealed.hash, false};
    };
    const auto lastOf = [&](const CloudJournalID& journal) { return t.container.lastWritten(journal, t.alice); };

    enum Action { lyingParent, anotherZonesRow, anotherSpelling, rootWithParent, rewrittenBatch, farAheadStamp, actions };
    struct Author {
        const char* who;
        const CloudIdentity& identity;
        bool changes[actions];  // per action: whether a reader's rows change
    };
    const Author authors[] = {
        {"editor", t.bob, {false, false, false, false, false, false}},
        {"viewer", t.vic, {false, false, false, false, false, false}},
        {"stranger", sam, {false, false, false, false, false, false}},
        {"removed", rex, {false, false, false, false, false, false}},
        // Last: its stamp far ahead counts, as signed, and raises the clocks.
        {"owner", t.alice, {false, true, false, false, false, true}},
    };
    for (const auto& author : authors) {
        for (int action = 0; action < actions; ++action) {
            SCOPED_TRACE(std::string(author.who) + " action " + std::to_string(action));
            const UUID alicesRule = t.a.workspace.addRule(privateSpace, UUID::random(), "Alice's rule");
            t.a.send();
            for (Device* reader : {&t.a, &t.v}) reader->fetch();
            const auto ruleBefore = std::pair{t.a.ruleName(t.rule), t.v.ruleName(t.rule)};
            const CloudJournalID fresh{t.zone, author.identity.userRecordName(), UUID::random().lowercaseString()};
            const UUID injected = UUID::random();
            bool changed = false;
            switch (action) {
                case lyingParent:
                    append(author.identity, fresh, {},
                           {{CloudRecordEntry::Kind::save, "spaceRecords", kDefaultSpace, t.root(), ++t.stamp, R"({"x":1})"},
                            t.ruleEntry(injected, Space::defaultID, "Injected")});
                    for (Device* reader : {&t.a, &t.v}) reader->fetch();
                    changed = t.a.ruleName(injected) || t.v.ruleName(injected);
                    break;
                case anotherZonesRow:
                    append(author.identity, fresh, {},
                           {t.ruleEntry(vicsRule, t.space, "Taken"), t.ruleEntry(alicesRule, t.space, "Taken")});
                    for (Device* reader : {&t.a, &t.v}) reader->fetch();
                    changed = t.v.ruleName(vicsRule) != "Vic's rule" || t.a.ruleName(alicesRule) != "Alice's rule" ||
                              t.a.workspace.metadata("breakpointRuleRecords", alicesRule)->zoneName != "VyreWorkspace";
                    break;
                case anotherSpelling:
                    append(author.identity, fresh, {},
                           {t.deletion(lowercased(t.space.uuidString()) + ":spaceRecords", "spaceRecords", t.root())});
                    for (Device* reader : {&t.a, &t.v}) reader->fetch();
                    changed = !t.a.hasSpace(t.space) || !t.v.hasSpace(t.space);
                    break;
                case rootWithParent:
                    append(author.identity, fresh, {},
                           {{CloudRecordEntry::Kind::save, "spaceRecords", t.root(), t.root(), ++t.stamp,
                             encodeJSON(test::spaceRecord(t.space, "Looped"))}});
                    for (Device* reader : {&t.a, &t.v}) reader->fetch();
                    changed = !t.a.hasSpace(t.space) || !t.v.hasSpace(t.space) ||
                              t.spaceRecord(t.v, t.space).name == "Looped" || t.spaceRecord(t.a, t.space).name == "Looped";
                    break;
                case rewrittenBatch: {
                    // The removed editor's batch is one the share counted; the others' a new journal's first.
                    const CloudJournalID journal =
                        &author.identity == &rex ? CloudJournalID{t.zone, rex.userRecordName(), rexsDevice} : fresh;
                    if (&author.identity != &rex) append(author.identity, journal, {}, {t.ruleEntry(t.rule, t.space, "First")});
                    for (Device* reader : {&t.a, &t.v}) reader->fetch();
                    const auto read = std::pair{t.a.ruleName(t.rule), t.v.ruleName(t.rule)};
                    const auto last = lastOf(journal);
                    std::filesystem::remove(t.container.journalFolder(journal) / CloudBatchFile::fileName(last.sequence));
                    CloudJournalCursor before;
                    const auto keys = [&](std::string_view id) { return t.container.readingKey(t.zone, id, t.alice); };
                    for (const auto& batch : t.container.read(journal, {}, keys).batches) before = {batch.header.sequence, batch.hash, false};
                    const auto again = append(author.identity, journal, before, {t.ruleEntry(t.rule, t.space, "Rewritten")});
                    append(author.identity, journal, again, {t.ruleEntry(t.rule, t.space, "After the rewrite")});
                    for (Device* reader : {&t.a, &t.v}) reader->fetch();
                    changed = std::pair{t.a.ruleName(t.rule), t.v.ruleName(t.rule)} != read;
                    break;
                }
                case farAheadStamp: {
                    auto entry = t.ruleEntry(t.rule, t.space, "From far ahead");
                    entry.lamport = CloudBatchFile::maximumStamp;
                    append(author.identity, fresh, {}, {entry});
                    for (Device* reader : {&t.a, &t.v}) reader->fetch();
                    changed = std::pair{t.a.ruleName(t.rule), t.v.ruleName(t.rule)} != ruleBefore ||
                              SharedSpace::clockOf(t.a) >= CloudZoneFold::stampReach ||
                              SharedSpace::clockOf(t.v) >= CloudZoneFold::stampReach;
                    break;
                }
            }
            EXPECT_EQ(changed, author.changes[action]);
            EXPECT_TRUE(t.a.hasSpace(t.space));
            EXPECT_TRUE(t.v.hasSpace(t.space));
        }
    }
    // The owner's devices still reach each other.
    const UUID later = t.a.workspace.addRule(privateSpace, UUID::random(), "Later");
    t.a.send();
    t.a2.fetch();
    EXPECT_EQ(t.a2.ruleName(later), "Later");
}

}  // namespace
}  // namespace vyre
