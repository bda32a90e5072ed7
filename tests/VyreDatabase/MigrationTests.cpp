#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "MigratedDatabase.hpp"
#include "Platform/Database/TableRecord.hpp"
#include "Platform/Foundation/Logger.hpp"
#include "VyreDatabase/Records/ConfigurationRecord.hpp"
#include "VyreDatabase/Records/MapLocalRuleRecord.hpp"
#include "VyreDatabase/Records/MutedHostRecords.hpp"
#include "VyreDatabase/Records/SpaceRecords.hpp"
#include "VyreDatabase/Schema/DatabaseMigrations.hpp"
#include "VyreDatabase/Schema/VyreDatabase.hpp"

namespace vyre {
namespace {

const UUID kDefault = Space::defaultID;
const UUID kSpaceA = *UUID::parse("aaaaaaaa-0000-4000-8000-00000000000a");
const UUID kSpaceB = *UUID::parse("bbbbbbbb-0000-4000-8000-00000000000b");
const UUID kGone = *UUID::parse("dddddddd-0000-4000-8000-0000000000dd");  // a Space deleted long ago

// The sync engine's metadatabase as tests see it: a file with the metadata
// table, attached to every connection.
class AttachedMetadatabase : public SyncMetadatabase {
public:
    struct Row {
        UUID spaceID;
        std::string owner;
        bool isDeleted;
    };

    AttachedMetadatabase(std::filesystem::path file, const std::optional<std::vector<Row>>& rows)
        : file_(std::move(file)) {
        Database db = Database::open(file_);
        if (!rows) return;  // attached, but without its table yet
        db.execute(R"(CREATE TABLE "syncRecordMetadata" ("recordType" TEXT NOT NULL, "recordPrimaryKey" TEXT NOT NULL,
                      "zoneOwnerName" TEXT NOT NULL, "isDeleted" INTEGER NOT NULL))");
        for (const auto& row : *rows) {
            db.execute(R"(INSERT INTO "syncRecordMetadata" VALUES ('spaceRecords', ?, ?, ?))", row.spaceID, row.owner,
                       row.isDeleted);
        }
    }

    void attach(Database& db, std::string_view) const override {
        db.execute("ATTACH DATABASE ? AS " + quotedIdentifier(schemaName()), file_.string());
    }

private:
    std::filesystem::path file_;
};

// A file as an older program left it: the migrations up to `lastIdentifier`.
Database olderLayout(const std::filesystem::path& path, std::string_view lastIdentifier) {
    Database db = Database::open(path);
    db.execute("PRAGMA foreign_keys = ON");
    VyreDatabase::databaseMigrator(false).migrate(db, lastIdentifier);
    return db;
}

void insertSpace(Database& db, const UUID& id, std::string_view name, double createdAt = 0) {
    db.execute(R"(INSERT INTO "spaceRecords" VALUES (?, ?, '#FF9500', 3, ?, 0))", id, name, createdAt);
}

void insertLegacyMutedHost(Database& db, const UUID& spaceID, std::string_view host) {
    db.execute(R"(INSERT INTO "mutedHostRecords" VALUES (?, ?, ?))", UUID::random(), spaceID, host);
}

template <class R>
std::set<UUID> ids(Database& db) {
    std::set<UUID> found;
    for (const auto& record : Query<R>().fetchAll(db)) found.insert(record.id);
    return found;
}

class Upgrade : public ::testing::Test {
protected:
    test::ScratchFolder folder;
    const std::filesystem::path path = folder.file("Vyre.sqlite");
};

TEST_F(Upgrade, TheFirstLayoutsGainSpacesKeysAndPrivateHosts) {
    const UUID inlineRule = UUID::random();
    const UUID fileRule = UUID::random();
    const UUID lostRule = UUID::random();
    {
        Database db = olderLayout(path, "Add modified response columns for PS-118");
        // The default Space as an older program made it: its row stays as it is.
        insertSpace(db, kDefault, "Mine", 123.5);
        insertSpace(db, kSpaceA, "A");
        insertSpace(db, kSpaceB, "B");
        insertLegacyMutedHost(db, kSpaceA, " \tAPI.Shop.Test..\n");
        insertLegacyMutedHost(db, kSpaceA, "api.shop.test");  // the same host once normalised
        insertLegacyMutedHost(db, kSpaceA, "...");            // nothing left of it
        insertLegacyMutedHost(db, kDefault, "Ads.Test");
        insertLegacyMutedHost(db, kGone, "orphan.test");
        const auto rule = [&](const UUID& id, const UUID& space, std::string_view path, std::optional<std::string> body) {
            db.execute(R"(INSERT INTO "mapLocalRuleRecords" VALUES (?, ?, 1, 'Mock', NULL, NULL, 'glob', 'inlineBody', ?, ?,
                          'application/json', 200, X'5B5D', 0))",
                       id, space, path, body);
        };
        rule(inlineRule, kSpaceA, "", "abc");
        rule(fileRule, kSpaceB, "/home/dev/mocks/users.json", std::nullopt);
        rule(lostRule, kGone, "/home/dev/mocks/lost.json", std::nullopt);
        db.execute(R"(INSERT INTO "spaceThemeRecords" VALUES (?, X'01'), (?, X'02'))", kSpaceA, kGone);
        db.execute(R"(INSERT INTO "rewriteRuleRecords" VALUES (?, ?, 1, 'R', NULL, NULL, 'glob', X'5B5D', 0))",
                   UUID::random(), kGone);
        db.execute(R"(INSERT INTO "breakpointRuleRecords" VALUES (?, ?, 1, 'B', NULL, NULL, 'glob', 1, 0, 0))",
                   UUID::random(), kSpaceB);
        db.execute(R"(INSERT INTO "configurationRecords" VALUES (1, ?, 9090, '0.0.0.0', 1, 10, CAST('["ads.test"]' AS BLOB), 10))",
                   kSpaceA);
        db.execute("PRAGMA foreign_keys = OFF");  // an older writer did not enforce them
        db.execute(R"(INSERT INTO "captureRunRecords" ("id", "spaceId", "name", "startedAtTimeInterval", "isPinned",
                      "transactionCount", "webSocketMessageCount", "storedPayloadByteCount") VALUES (?, ?, 'Run', 0, 0, 0, 0, 0))",
                   UUID::random(), kGone);
    }

    std::mutex logMutex;
    std::vector<std::string> warnings;
    Logger::setSink([&](LogLevel level, std::string_view line) {
        std::lock_guard lock(logMutex);
        if (level == LogLevel::warning) warnings.emplace_back(line);
    });
    const auto pool = VyreDatabase::openDatabase(path);
    Logger::setSink(nullptr);
    // What the rebuild left behind is said, table by table.
    std::vector<std::string> dropped;
    for (const auto& line : warnings) {
        if (line.find("Upgrading the database dropped") != std::string::npos) dropped.push_back(line);
    }
    const std::vector<std::string> expectedDrops = {"1 row of spaceThemeRecords", "1 row of mapLocalRuleRecords",
                                                    "1 row of rewriteRuleRecords", "1 row of mutedHostRecords"};
    ASSERT_EQ(dropped.size(), expectedDrops.size()) << ::testing::PrintToString(warnings);
    for (std::size_t i = 0; i < dropped.size(); ++i) {
        EXPECT_NE(dropped[i].find("dropped " + expectedDrops[i] + " whose Space no longer exists"), std::string::npos)
            << dropped[i];
    }
    pool->read([&](Database& db) {
        EXPECT_EQ(DatabaseMigrator::appliedIdentifiers(db).size(), VyreDatabase::migrationIdentifiers.size());
        const auto defaultSpace = findRecord<SpaceRecord>(db, kDefault);
        EXPECT_EQ(defaultSpace->name, "Mine");
        EXPECT_EQ(defaultSpace->createdAtTimeInterval, 123.5);

        // Muted hosts: normalised, one row per host, nothing empty or orphaned.
        std::set<std::pair<UUID, std::string>> legacy;
        for (const auto& row : Query<LegacyMutedHostRecord>().fetchAll(db)) {
            EXPECT_EQ(row.id, MutedHostRecord::rowID(row.spaceId, row.host));
            legacy.emplace(row.spaceId, row.host);
        }
        const std::set<std::pair<UUID, std::string>> expectedHosts{{kSpaceA, "api.shop.test"}, {kDefault, "ads.test"}};
        EXPECT_EQ(legacy, expectedHosts);
        // Without the metadatabase every Space but the default is the user's own,
        // so every muted host has its private row.
        EXPECT_EQ(ids<LocalSpaceProvenanceRecord>(db), (std::set<UUID>{kSpaceA, kSpaceB}));
        std::set<std::pair<UUID, std::string>> privateHosts;
        for (const auto& row : Query<MutedHostRecord>().fetchAll(db)) privateHosts.emplace(row.spaceId, row.host);
        EXPECT_EQ(privateHosts, expectedHosts);
        EXPECT_EQ(Query<SpacePreferenceRecord>().fetchCount(db), 3);

        // Map local rules: the inline text as bytes, the path in its binding;
        // the rule, theme and rewrite rule of the deleted Space are gone.
        EXPECT_EQ(ids<MapLocalRuleRecord>(db), (std::set<UUID>{inlineRule, fileRule}));
        EXPECT_EQ(findRecord<MapLocalRuleRecord>(db, inlineRule)->responseBodyData, Blob(std::string_view("abc")));
        EXPECT_EQ(findRecord<MapLocalRuleRecord>(db, fileRule)->responseBodyData, std::nullopt);
        EXPECT_EQ(Query<MapLocalFileBindingRecord>().fetchAll(db),
                  (std::vector<MapLocalFileBindingRecord>{{fileRule, "/home/dev/mocks/users.json"}}));
        EXPECT_EQ(ids<SpaceThemeRecord>(db), (std::set<UUID>{kSpaceA}));
        EXPECT_EQ(db.fetchValue<std::int64_t>(R"(SELECT COUNT(*) FROM "rewriteRuleRecords")"), 0);
        EXPECT_EQ(db.fetchValue<std::int64_t>(R"(SELECT COUNT(*) FROM "breakpointRuleRecords")"), 1);
        // The run of the deleted Space went where deleting a Space puts runs.
        EXPECT_EQ(db.fetchValue<UUID>(R"(SELECT "spaceId" FROM "captureRunRecords")"), kDefault);
        // The excluded hosts are not carried over as inspected hosts.
        EXPECT_EQ(db.fetchValue<Blob>(R"(SELECT "inspectedHostsData" FROM "configurationRecords")"),
                  Blob(std::string_view("[]")));
        EXPECT_EQ(db.fetchValue<std::string>("PRAGMA foreign_key_check"), std::nullopt);
        return 0;
    });
}

TEST_F(Upgrade, SpacesOfAnotherOwnerOrDeletedInSyncAreNotTheUsersOwn) {
    const UUID own = *UUID::parse("11111111-0000-4000-8000-000000000001");
    const UUID ownUnsynced = *UUID::parse("11111111-0000-4000-8000-000000000002");
    const UUID foreign = *UUID::parse("22222222-0000-4000-8000-000000000001");
    const UUID deleted = *UUID::parse("22222222-0000-4000-8000-000000000002");
    {
        Database db = olderLayout(path, "Add Collections workspace tables");
        for (const UUID& space : {own, ownUnsynced, foreign, deleted}) {
            insertSpace(db, space, "S");
            insertLegacyMutedHost(db, space, "api.test");
        }
        insertLegacyMutedHost(db, kDefault, "ads.test");
        insertLegacyMutedHost(db, kDefault, "ADS.test.");  // the same private row: ignored
        db.execute(R"(INSERT INTO "mutedHostRecords" VALUES (?, ?, ''))", UUID::random(), kDefault);
    }
    const auto sync = std::make_shared<AttachedMetadatabase>(
        folder.file("metadata.sqlite"),
        std::vector<AttachedMetadatabase::Row>{{own, std::string(SyncMetadatabase::currentUserOwnerName), false},
                                               {foreign, "_8f3c1a", false},
                                               {deleted, std::string(SyncMetadatabase::currentUserOwnerName), true}});

    const auto pool = VyreDatabase::openDatabase(path, std::nullopt, sync);
    pool->read([&](Database& db) {
        EXPECT_EQ(ids<LocalSpaceProvenanceRecord>(db), (std::set<UUID>{own, ownUnsynced}));
        std::set<std::pair<UUID, std::string>> privateHosts;
        for (const auto& row : Query<MutedHostRecord>().fetchAll(db)) privateHosts.emplace(row.spaceId, row.host);
        EXPECT_EQ(privateHosts, (std::set<std::pair<UUID, std::string>>{
                                    {kDefault, "ads.test"}, {own, "api.test"}, {ownUnsynced, "api.test"}}));
        // The legacy table itself is left as it was.
        EXPECT_EQ(Query<LegacyMutedHostRecord>().fetchCount(db), 7);
        return 0;
    });
}

TEST_F(Upgrade, TheMetadatabaseCountsOnlyWhenAttachedWithItsTable) {
    struct Case {
        std::string name;
        std::shared_ptr<const SyncMetadatabase> sync;
        bool attached;
    };
    const std::vector<Case> cases = {
        {"nothing attached", SyncMetadatabase::standard(), false},
        {"attached without its table",
         std::make_shared<AttachedMetadatabase>(folder.file("empty.sqlite"), std::nullopt), false},
        {"attached with its table",
         std::make_shared<AttachedMetadatabase>(folder.file("metadata.sqlite"), std::vector<AttachedMetadatabase::Row>{}),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto pool = VyreDatabase::openDatabase(folder.file(c.name + ".sqlite"), std::nullopt, c.sync);
        const auto check = [&](Database& db) { return VyreDatabase::isCloudMetadatabaseAttached(db, *c.sync); };
        EXPECT_EQ(pool->read(check), c.attached);
        EXPECT_EQ(pool->write(check), c.attached);
    }
}

TEST_F(Upgrade, AFailingMigrationKeepsTheEarlierOnesAndFailsAgainNextTime) {
    {
        Database db = olderLayout(path, "Add modified response columns for PS-118");
        db.execute(R"(INSERT INTO "mutedHostRecords" VALUES (?, 'not a Space id', 'ads.test'))", UUID::random());
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_THROW(VyreDatabase::openDatabase(path), RecordDecodingError);
        Database db = Database::open(path);
        const auto applied = DatabaseMigrator::appliedIdentifiers(db);
        EXPECT_EQ(applied, std::vector<std::string>(VyreDatabase::migrationIdentifiers.begin(),
                                                    VyreDatabase::migrationIdentifiers.begin() + 5));
        EXPECT_FALSE(db.fetchValue<bool>("SELECT 1 FROM sqlite_schema WHERE name = 'mapLocalFileBindingRecords'"));
    }
}

TEST_F(Upgrade, ADatabaseWithEveryMigrationRunsNoneAgain) {
    VyreDatabase::openDatabase(path)->write([](Database& db) {
        db.execute(R"(DELETE FROM "spacePreferenceRecords")");
        db.execute(R"(DELETE FROM "mutedHostRecords")");
    });
    const auto pool = VyreDatabase::openDatabase(path);
    pool->read([](Database& db) {
        // Migration 9 would have filled the preferences again (or failed on its tables).
        EXPECT_EQ(Query<SpacePreferenceRecord>().fetchCount(db), 0);
        EXPECT_EQ(DatabaseMigrator::appliedIdentifiers(db).size(), VyreDatabase::migrationIdentifiers.size());
        return 0;
    });
}

}  // namespace
}  // namespace vyre
