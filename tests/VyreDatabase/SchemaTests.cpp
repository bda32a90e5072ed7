#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "MigratedDatabase.hpp"
#include "Platform/Database/TableRecord.hpp"
#include "VyreDatabase/Records/ConfigurationRecord.hpp"
#include "VyreDatabase/Records/SpaceRecords.hpp"
#include "VyreDatabase/Schema/DatabaseMigrations.hpp"
#include "VyreDatabase/Schema/VyreDatabase.hpp"
#include "VyreDatabase/Stores/CaptureRunStore.hpp"

namespace vyre {
namespace {

using namespace std::chrono_literals;

// One table as the migrations must leave it. A column is "name TYPE" with
// flags: "null" (nullable), "pk", "default=<SQL>". A reference is
// "column>table" (to its "id", ON DELETE CASCADE); an index is
// "[unique ]name:col,col".
struct ExpectedTable {
    std::string name;
    std::vector<std::string> columns;
    std::vector<std::string> references;
    std::vector<std::string> indexes;
};

const std::vector<ExpectedTable> kSchema = {
    {"configurationRecords",
     {"id INTEGER pk", "activeSpaceId TEXT", "port INTEGER", "bindAddress TEXT", "mitmEnabled INTEGER",
      "maxBodyCaptureSize INTEGER", "inspectedHostsData BLOB", "maxPortRetries INTEGER"},
     {},
     {}},
    {"spaceRecords",
     {"id TEXT pk", "name TEXT", "colorHex TEXT", "sortOrder INTEGER", "createdAtTimeInterval REAL", "isShared INTEGER"},
     {},
     {}},
    {"spaceThemeRecords", {"id TEXT pk", "themeData BLOB"}, {"id>spaceRecords"}, {}},
    {"spacePreferenceRecords",
     {"id TEXT pk", "spaceId TEXT", "sortOrder INTEGER"},
     {},
     {"index_spacePreferenceRecords_on_sortOrder_id:sortOrder,id"}},
    {"localSpaceProvenanceRecords", {"id TEXT pk"}, {"id>spaceRecords"}, {}},
    {"ruleFolderRecords",
     {"id TEXT pk", "spaceId TEXT", "parentFolderId TEXT null", "name TEXT", "isEnabled INTEGER", "sortOrder INTEGER",
      "isAgentFolder INTEGER default=0", "createdAtTimeInterval REAL"},
     {"spaceId>spaceRecords"},
     {"index_ruleFolderRecords_on_spaceId_sortOrder:spaceId,sortOrder"}},
    {"breakpointRuleRecords",
     {"id TEXT pk", "spaceId TEXT", "isEnabled INTEGER", "name TEXT", "matchPattern TEXT null", "matchMethod TEXT null",
      "matchModeRawValue TEXT", "interceptRequest INTEGER", "interceptResponse INTEGER", "sortOrder INTEGER",
      "folderId TEXT null"},
     {"spaceId>spaceRecords"},
     {"index_breakpointRuleRecords_on_spaceId_sortOrder:spaceId,sortOrder"}},
    {"mapLocalRuleRecords",
     {"id TEXT pk", "spaceId TEXT", "isEnabled INTEGER", "name TEXT", "matchPattern TEXT null", "matchMethod TEXT null",
      "matchModeRawValue TEXT", "responseSourceRawValue TEXT", "responseBodyData BLOB null",
      "responseContentType TEXT null", "statusCode INTEGER", "responseHeadersData BLOB", "sortOrder INTEGER",
      "folderId TEXT null", "matchLimit INTEGER null"},
     {"spaceId>spaceRecords"},
     {"index_mapLocalRuleRecords_on_spaceId_sortOrder:spaceId,sortOrder"}},
    {"mapLocalFileBindingRecords", {"id TEXT pk", "localPath TEXT"}, {"id>mapLocalRuleRecords"}, {}},
    {"mapLocalRuleSchemaRecords", {"id TEXT pk", "schemaData BLOB"}, {"id>mapLocalRuleRecords"}, {}},
    {"rewriteRuleRecords",
     {"id TEXT pk", "spaceId TEXT", "isEnabled INTEGER", "name TEXT", "matchPattern TEXT null", "matchMethod TEXT null",
      "matchModeRawValue TEXT", "actionsData BLOB", "sortOrder INTEGER", "folderId TEXT null"},
     {"spaceId>spaceRecords"},
     {"index_rewriteRuleRecords_on_spaceId_sortOrder:spaceId,sortOrder"}},
    {"privateMutedHostRecords",
     {"id TEXT pk", "spaceId TEXT", "host TEXT"},
     {},
     {"index_privateMutedHostRecords_on_spaceId:spaceId"}},
    {"mutedHostRecords",
     {"id TEXT pk", "spaceId TEXT", "host TEXT"},
     {"spaceId>spaceRecords"},
     {"index_mutedHostRecords_on_spaceId:spaceId"}},
    {"legacyMutedHostCleanupRecords", {"id TEXT pk", "recordName TEXT", "zoneName TEXT", "ownerName TEXT"}, {}, {}},
    {"savedRequestCollections",
     {"id TEXT pk", "spaceId TEXT", "name TEXT", "sortOrder INTEGER", "createdAtTimeInterval REAL",
      "parentCollectionId TEXT null"},
     {"spaceId>spaceRecords"},
     {"index_savedRequestCollections_on_spaceId_sortOrder:spaceId,sortOrder"}},
    {"savedRequests",
     {"id TEXT pk", "collectionId TEXT", "name TEXT", "method TEXT", "urlString TEXT", "headersData BLOB",
      "bodyData BLOB null", "sortOrder INTEGER", "createdAtTimeInterval REAL"},
     {"collectionId>savedRequestCollections"},
     {"index_savedRequests_on_collectionId_sortOrder:collectionId,sortOrder"}},
    {"savedRequestCaptureRecords", {"id TEXT pk", "capturesData BLOB"}, {"id>savedRequests"}, {}},
    {"requestVariableRecords",
     {"id TEXT pk", "spaceId TEXT", "name TEXT", "value TEXT", "isSecret INTEGER", "sourceRequestName TEXT null",
      "updatedAtTimeInterval REAL"},
     {"spaceId>spaceRecords"},
     {"unique index_requestVariableRecords_on_spaceId_name:spaceId,name"}},
    {"workspaceSharingMigrationRecords", {"id INTEGER pk", "version INTEGER", "stateRawValue TEXT"}, {}, {}},
    {"personalSyncReseedSnapshotRecords", {"id INTEGER pk", "snapshotData BLOB"}, {}, {}},
    {"captureRunRecords",
     {"id TEXT pk", "spaceId TEXT", "name TEXT", "startedAtTimeInterval REAL", "completedAtTimeInterval REAL null",
      "isPinned INTEGER", "transactionCount INTEGER", "webSocketMessageCount INTEGER", "storedPayloadByteCount INTEGER",
      "tagsData BLOB null", "environment TEXT null", "deviceLabel TEXT null", "clientSummary TEXT null",
      "notes TEXT null", "sessionTypeRawValue TEXT default='snapshot'", "archivedAtTimeInterval REAL null",
      "rulesSnapshotData BLOB null", "ruleSnapshotCount INTEGER default=0"},
     {"spaceId>spaceRecords"},
     {"index_captureRunRecords_on_spaceId_startedAtTimeInterval:spaceId,startedAtTimeInterval"}},
    {"httpTransactionRecords",
     {"id TEXT pk", "captureRunId TEXT", "sequenceNumber INTEGER", "method TEXT", "urlString TEXT", "host TEXT",
      "requestHeadersData BLOB", "responseHeadersData BLOB null", "statusCode INTEGER null", "statusMessage TEXT null",
      "requestSize INTEGER", "responseSize INTEGER null", "contentTypeRawValue TEXT", "connectionStateRawValue TEXT",
      "isHTTPS INTEGER", "clientAddress TEXT null", "startTimeInterval REAL", "requestSentTimeInterval REAL null",
      "firstByteTimeInterval REAL null", "completionTimeInterval REAL null", "isWebSocket INTEGER",
      "webSocketMessageCount INTEGER", "highlightColorRawValue TEXT null", "appliedRulesData BLOB null",
      "modifiedStatusCode INTEGER null", "modifiedStatusMessage TEXT null", "modifiedResponseHeadersData BLOB null",
      "isSentByVyre INTEGER default=0", "clientAppName TEXT null", "clientAppBundleId TEXT null",
      "clientAppPath TEXT null", "duplicateOf TEXT null", "nPlusOneGroup TEXT null"},
     {"captureRunId>captureRunRecords"},
     {"index_httpTransactionRecords_on_captureRunId_sequenceNumber:captureRunId,sequenceNumber",
      "index_httpTransactionRecords_on_captureRunId_host:captureRunId,host",
      "index_httpTransactionRecords_on_captureRunId_statusCode:captureRunId,statusCode",
      "index_httpTransactionRecords_on_captureRunId_startTimeInterval:captureRunId,startTimeInterval",
      "index_httpTransactionRecords_on_captureRunId_nPlusOneGroup:captureRunId,nPlusOneGroup,sequenceNumber"}},
    {"httpBodyRecords",
     {"id TEXT pk", "captureRunId TEXT", "transactionId TEXT", "phaseRawValue TEXT", "originalByteCount INTEGER",
      "storedByteCount INTEGER", "isTruncated INTEGER", "compressionRawValue TEXT null", "sha256Hex TEXT null",
      "payloadData BLOB"},
     {"captureRunId>captureRunRecords", "transactionId>httpTransactionRecords"},
     {"unique index_httpBodyRecords_on_transactionId_phaseRawValue:transactionId,phaseRawValue",
      "index_httpBodyRecords_on_captureRunId:captureRunId"}},
    {"webSocketMessageRecords",
     {"id TEXT pk", "captureRunId TEXT", "transactionId TEXT", "sortOrder INTEGER", "timestampTimeInterval REAL",
      "directionRawValue TEXT", "opcodeRawValue TEXT", "originalByteCount INTEGER", "storedByteCount INTEGER",
      "isTruncated INTEGER"},
     {"captureRunId>captureRunRecords", "transactionId>httpTransactionRecords"},
     {"index_webSocketMessageRecords_on_transactionId_sortOrder:transactionId,sortOrder",
      "index_webSocketMessageRecords_on_captureRunId_timestampTimeInterval:captureRunId,timestampTimeInterval"}},
    {"webSocketPayloadRecords",
     {"id TEXT pk", "captureRunId TEXT", "messageId TEXT", "compressionRawValue TEXT null", "sha256Hex TEXT null",
      "payloadData BLOB"},
     {"captureRunId>captureRunRecords", "messageId>webSocketMessageRecords"},
     {"unique index_webSocketPayloadRecords_on_messageId:messageId",
      "index_webSocketPayloadRecords_on_captureRunId:captureRunId"}},
};

const std::vector<std::string> kIdentifiers = {
    "Create SQLite persistence tables",
    "Create capture persistence tables",
    "Add session metadata to captureRunRecords",
    "Add rule snapshot columns for PS-118",
    "Add modified response columns for PS-118",
    "Prepare workspace tables for CloudKit sync",
    "Add durable personal sync reseed snapshot",
    "Add Collections workspace tables",
    "Add private Shared Space persistence",
    "Track legacy Muted Host cleanup",
    "Add Rule folders",
    "Add Collection folders",
    "Add Sent by Vyre to saved transactions",
    "Inspect only listed hosts",
    "Add client app to saved transactions",
    "Add duplicate calls to saved transactions",
    "Keep API spec schemas with Map Local rules",
    "Add N+1 calls to saved transactions",
    "Add request variables",
    "Add match limit to Map Local rules",
    "Index N+1 runs of saved transactions",
};

std::vector<std::string> strings(Database& db, const std::string& sql, const std::string& argument) {
    std::vector<std::string> values;
    auto statement = db.prepare(sql);
    statement.bind(1, argument);
    while (statement.step()) values.push_back(statement.row().read<std::optional<std::string>>(0).value_or("NULL"));
    return values;
}

// The table as the pragma tables describe it, in the notation of ExpectedTable.
ExpectedTable describe(Database& db, const std::string& table) {
    ExpectedTable found{table, {}, {}, {}};
    auto columns = db.prepare("SELECT name, type, \"notnull\", dflt_value, pk, hidden FROM pragma_table_xinfo(?)");
    columns.bind(1, table);
    while (columns.step()) {
        const Row row = columns.row();
        std::string text = row.read<std::string>(0) + " " + row.read<std::string>(1);
        if (row.read<std::int64_t>(4) > 0) text += " pk";
        if (!row.read<bool>(2)) text += " null";
        if (auto value = row.read<std::optional<std::string>>(3)) text += " default=" + *value;
        if (row.read<std::int64_t>(5) != 0) text += " hidden";
        found.columns.push_back(text);
    }
    auto references =
        db.prepare("SELECT \"from\", \"table\", \"to\", on_update, on_delete FROM pragma_foreign_key_list(?)");
    references.bind(1, table);
    while (references.step()) {
        const Row row = references.row();
        std::string text = row.read<std::string>(0) + ">" + row.read<std::string>(1);
        if (row.read<std::string>(2) != "id") text += " to " + row.read<std::string>(2);
        if (row.read<std::string>(3) != "NO ACTION") text += " on update " + row.read<std::string>(3);
        if (row.read<std::string>(4) != "CASCADE") text += " on delete " + row.read<std::string>(4);
        found.references.push_back(text);
    }
    auto indexes = db.prepare("SELECT name, \"unique\" FROM pragma_index_list(?) WHERE origin = 'c'");
    indexes.bind(1, table);
    while (indexes.step()) {
        const std::string name = indexes.row().read<std::string>(0);
        std::string text = (indexes.row().read<bool>(1) ? "unique " : "") + name + ":";
        const auto names = strings(db, "SELECT name FROM pragma_index_info(?) ORDER BY seqno", name);
        for (std::size_t i = 0; i < names.size(); ++i) text += (i ? "," : "") + names[i];
        found.indexes.push_back(text);
    }
    return found;
}

std::vector<std::string> sorted(std::vector<std::string> values) {
    std::sort(values.begin(), values.end());
    return values;
}

class FreshDatabase : public ::testing::Test {
protected:
    test::ScratchFolder folder;
};

TEST_F(FreshDatabase, MatchesTheSchemaAndRecordsEveryMigration) {
    const auto pool = VyreDatabase::openDatabase(folder.file("Vyre.sqlite"));
    pool->read([](Database& db) {
        std::set<std::string> expectedNames{"grdb_migrations"};
        for (const auto& table : kSchema) {
            SCOPED_TRACE(table.name);
            expectedNames.insert(table.name);
            const ExpectedTable found = describe(db, table.name);
            EXPECT_EQ(found.columns, table.columns);
            EXPECT_EQ(sorted(found.references), sorted(table.references));
            EXPECT_EQ(sorted(found.indexes), sorted(table.indexes));
            EXPECT_EQ(db.fetchValue<bool>("SELECT strict FROM pragma_table_list WHERE schema = 'main' AND name = ?",
                                          table.name),
                      true);
        }
        EXPECT_EQ(sorted(strings(db, "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE ?",
                                 "sqlite_%")),
                  std::vector<std::string>(expectedNames.begin(), expectedNames.end()));
        EXPECT_EQ(sorted(strings(db, "SELECT name || ' on ' || tbl_name FROM sqlite_schema WHERE type = ?", "trigger")),
                  (std::vector<std::string>{"preserve_default_space_before_delete on spaceRecords",
                                            "reassign_capture_runs_before_space_delete on spaceRecords"}));
        EXPECT_EQ(DatabaseMigrator::appliedIdentifiers(db), kIdentifiers);

        // Seeded: the default Space and its place in the user's order, nothing else.
        const auto space = findRecord<SpaceRecord>(db, Space::defaultID);
        EXPECT_TRUE(space && space->name == "Default" && space->colorHex == "#3D5BF2" && space->sortOrder == 0 &&
                    !space->isShared);
        EXPECT_LE(std::abs(space->createdAtTimeInterval - Date::now().timeIntervalSinceReferenceDate), 60.0);
        EXPECT_EQ(Query<SpaceRecord>().fetchCount(db), 1);
        EXPECT_EQ(Query<SpacePreferenceRecord>().fetchAll(db),
                  std::vector<SpacePreferenceRecord>{SpacePreferenceRecord::forSpace(Space::defaultID, 0)});
        EXPECT_EQ(Query<LocalSpaceProvenanceRecord>().fetchCount(db), 0);
        EXPECT_EQ(Query<ConfigurationRecord>().fetchCount(db), 0);
        return 0;
    });
    // Commits do not wait for the disk (NORMAL in WAL mode); the writer keeps
    // 16 MiB of pages, leaves checkpoints (every 16384 pages) to a connection
    // of their own and journals in memory.
    EXPECT_EQ(pool->configuration().writerCheckpointPages, 16384);
    EXPECT_TRUE(pool->configuration().checkpointsOffWriter);
    EXPECT_EQ(pool->write([](Database& db) { return *db.fetchValue<std::int64_t>("PRAGMA synchronous"); }), 1);
    EXPECT_EQ(pool->write([](Database& db) { return *db.fetchValue<std::int64_t>("PRAGMA cache_size"); }), -16384);
    EXPECT_EQ(pool->write([](Database& db) { return *db.fetchValue<std::int64_t>("PRAGMA wal_autocheckpoint"); }), 0);
    EXPECT_EQ(pool->write([](Database& db) { return *db.fetchValue<std::int64_t>("PRAGMA temp_store"); }), 2);
}

// Rows that the schema must refuse or accept, each tried on its own over a
// Space, a run with a transaction, a message and a collection with a request.
TEST(Schema, RefusesWhatBreaksItsConstraintsAndAcceptsDanglingPlainReferences) {
    Database db = test::openMigratedDatabase();
    db.execute(R"SQL(
INSERT INTO "spaceRecords" VALUES ('6f1d2c3b-4a59-4e8f-9a0b-1c2d3e4f5a6b', 'Checkout', '#FF9500', 1, 0, 0);
INSERT INTO "captureRunRecords" ("id", "spaceId", "name", "startedAtTimeInterval", "isPinned", "transactionCount",
  "webSocketMessageCount", "storedPayloadByteCount") VALUES ('run', '6f1d2c3b-4a59-4e8f-9a0b-1c2d3e4f5a6b', 'Run', 0, 0, 0, 0, 0);
INSERT INTO "httpTransactionRecords" ("id", "captureRunId", "sequenceNumber", "method", "urlString", "host",
  "requestHeadersData", "requestSize", "contentTypeRawValue", "connectionStateRawValue", "isHTTPS", "startTimeInterval",
  "isWebSocket", "webSocketMessageCount") VALUES ('tx', 'run', 1, 'GET', 'https://a.test/', 'a.test', X'5B5D', 0,
  'json', 'completed', 1, 0, 1, 1);
INSERT INTO "httpBodyRecords" VALUES ('body', 'run', 'tx', 'response', 1, 1, 0, NULL, NULL, X'41');
INSERT INTO "webSocketMessageRecords" VALUES ('msg', 'run', 'tx', 0, 0, 'sent', 'text', 1, 1, 0);
INSERT INTO "webSocketPayloadRecords" VALUES ('msg', 'run', 'msg', NULL, NULL, X'41');
INSERT INTO "requestVariableRecords" VALUES ('v1', '6f1d2c3b-4a59-4e8f-9a0b-1c2d3e4f5a6b', 'token', 't', 1, NULL, 0);
INSERT INTO "savedRequestCollections" ("id", "spaceId", "name", "sortOrder", "createdAtTimeInterval")
  VALUES ('col', '6f1d2c3b-4a59-4e8f-9a0b-1c2d3e4f5a6b', 'Auth', 0, 0);
)SQL");
    struct Case {
        std::string sql;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {R"(INSERT INTO "httpBodyRecords" VALUES ('body2', 'run', 'tx', 'response', 0, 0, 0, NULL, NULL, X''))", false},
        {R"(INSERT INTO "httpBodyRecords" VALUES ('body2', 'run', 'tx', 'request', 0, 0, 0, NULL, NULL, X''))", true},
        {R"(INSERT INTO "webSocketPayloadRecords" VALUES ('other', 'run', 'msg', NULL, NULL, X''))", false},
        {R"(INSERT INTO "requestVariableRecords" VALUES ('v2', '6f1d2c3b-4a59-4e8f-9a0b-1c2d3e4f5a6b', 'token', 'u', 0, NULL, 0))",
         false},
        {R"(INSERT INTO "requestVariableRecords" VALUES ('v2', '6f1d2c3b-4a59-4e8f-9a0b-1c2d3e4f5a6b', 'Token', 'u', 0, NULL, 0))",
         true},
        {R"(INSERT INTO "httpBodyRecords" VALUES ('body3', 'run', 'missing', 'request', 0, 0, 0, NULL, NULL, X''))", false},
        {R"(INSERT INTO "savedRequests" VALUES ('r', 'missing', 'n', 'GET', 'u', X'5B5D', NULL, 0, 0))", false},
        {R"(INSERT INTO "ruleFolderRecords" ("id", "spaceId", "parentFolderId", "name", "isEnabled", "sortOrder",
             "createdAtTimeInterval") VALUES ('f', '6f1d2c3b-4a59-4e8f-9a0b-1c2d3e4f5a6b', 'missing', 'F', 1, 0, 0))",
         true},
        {R"(UPDATE "breakpointRuleRecords" SET "folderId" = 'missing')", true},
        {R"(UPDATE "savedRequestCollections" SET "parentCollectionId" = 'missing')", true},
        {R"(UPDATE "httpTransactionRecords" SET "duplicateOf" = 'missing')", true},
        {R"(INSERT INTO "configurationRecords" VALUES (1, 'missing', 9090, '0.0.0.0', 1, 10, X'5B5D', 10))", true},
        {R"(UPDATE "httpTransactionRecords" SET "sequenceNumber" = 'seven')", false},
        {R"(UPDATE "httpTransactionRecords" SET "method" = NULL)", false},
        {R"(UPDATE "spaceRecords" SET "createdAtTimeInterval" = X'00')", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        try {
            db.inSavepoint([&](Database& d) { d.execute(c.sql); });
            EXPECT_TRUE(c.accepted);
        } catch (const DatabaseError& error) {
            EXPECT_FALSE(c.accepted) << error.what();
            EXPECT_TRUE(error.isConstraintViolation()) << error.what();
        }
    }

    // Columns with defaults, left out.
    db.execute(R"SQL(
INSERT INTO "captureRunRecords" ("id", "spaceId", "name", "startedAtTimeInterval", "isPinned", "transactionCount",
  "webSocketMessageCount", "storedPayloadByteCount") VALUES ('run2', '00000000-0000-0000-0000-000000000000', 'R', 0, 0, 0, 0, 0);
INSERT INTO "ruleFolderRecords" ("id", "spaceId", "name", "isEnabled", "sortOrder", "createdAtTimeInterval")
  VALUES ('f2', '00000000-0000-0000-0000-000000000000', 'F', 1, 0, 0);
)SQL");
    EXPECT_EQ(db.fetchValue<std::string>(R"(SELECT "sessionTypeRawValue" || '/' || "ruleSnapshotCount" FROM "captureRunRecords" WHERE "id" = 'run2')"),
              "snapshot/0");
    EXPECT_EQ(db.fetchValue<std::int64_t>(R"(SELECT "isAgentFolder" FROM "ruleFolderRecords" WHERE "id" = 'f2')"), 0);
    EXPECT_EQ(db.fetchValue<std::int64_t>(R"(SELECT "isSentByVyre" FROM "httpTransactionRecords" WHERE "id" = 'tx')"), 0);
}

TEST(Schema, DeletingSpacesKeepsTheDefaultAndMovesCaptureRunsToIt) {
    Database db = test::openMigratedDatabase();
    db.execute(R"SQL(
INSERT INTO "spaceRecords" VALUES ('aaaaaaaa-0000-4000-8000-000000000001', 'A', '#1', 1, 0, 0);
INSERT INTO "spaceRecords" VALUES ('aaaaaaaa-0000-4000-8000-000000000002', 'B', '#2', 2, 0, 0);
INSERT INTO "captureRunRecords" ("id", "spaceId", "name", "startedAtTimeInterval", "isPinned", "transactionCount",
  "webSocketMessageCount", "storedPayloadByteCount") VALUES ('run', 'aaaaaaaa-0000-4000-8000-000000000001', 'Run', 0, 0, 1, 0, 0);
INSERT INTO "httpTransactionRecords" ("id", "captureRunId", "sequenceNumber", "method", "urlString", "host",
  "requestHeadersData", "requestSize", "contentTypeRawValue", "connectionStateRawValue", "isHTTPS", "startTimeInterval",
  "isWebSocket", "webSocketMessageCount") VALUES ('tx', 'run', 1, 'GET', 'https://a.test/', 'a.test', X'5B5D', 0,
  'json', 'completed', 1, 0, 0, 0);
INSERT INTO "httpBodyRecords" VALUES ('body', 'run', 'tx', 'response', 1, 1, 0, NULL, NULL, X'41');
INSERT INTO "ruleFolderRecords" ("id", "spaceId", "name", "isEnabled", "sortOrder", "createdAtTimeInterval")
  VALUES ('f', 'aaaaaaaa-0000-4000-8000-000000000001', 'F', 1, 0, 0);
)SQL");

    db.execute(R"(DELETE FROM "spaceRecords" WHERE "id" = '00000000-0000-0000-0000-000000000000')");
    EXPECT_EQ(db.changesCount(), 0);
    db.execute(R"(DELETE FROM "spaceRecords" WHERE "id" IN ('00000000-0000-0000-0000-000000000000',
                 'aaaaaaaa-0000-4000-8000-000000000001'))");
    EXPECT_EQ(db.changesCount(), 1);
    EXPECT_EQ(strings(db, R"(SELECT "name" FROM "spaceRecords" WHERE "name" <> ? ORDER BY "name")", ""),
              (std::vector<std::string>{"B", "Default"}));
    // The run and everything under it moved to the default Space; the folder went with its Space.
    EXPECT_EQ(db.fetchValue<std::string>(R"(SELECT "spaceId" FROM "captureRunRecords" WHERE "id" = 'run')"),
              "00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(db.fetchValue<std::int64_t>(R"(SELECT COUNT(*) FROM "httpBodyRecords")"), 1);
    EXPECT_EQ(db.fetchValue<std::int64_t>(R"(SELECT COUNT(*) FROM "ruleFolderRecords")"), 0);
}

TEST(DatabaseLocation, FolderNamesFollowTheEnvironmentAndTheConfiguredName) {
    struct Case {
        std::optional<std::string> environment;
        std::string configured;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"Development", "Custom", "Vyre Development"},
        {"Production", "Custom", "Custom"},
        {std::nullopt, "", "Vyre"},
        {std::nullopt, " Spaced Name ", " Spaced Name "},
        {"development", "", "Vyre"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(VyreDatabase::dataFolderName(c.environment, c.configured), c.expected);
    }
    const auto info = [](std::string text) { return *JSONValue::parse(text).objectValue(); };
    EXPECT_EQ(VyreDatabase::configuredDataFolderName(nullptr), "Vyre");
    const auto named = info(R"({"VyreDataFolder":"Vyre Beta"})");
    EXPECT_EQ(VyreDatabase::configuredDataFolderName(&named), "Vyre Beta");
    const auto empty = info(R"({"VyreDataFolder":""})");
    EXPECT_EQ(VyreDatabase::dataFolderName(std::nullopt, VyreDatabase::configuredDataFolderName(&empty)), "Vyre");
    const auto number = info(R"({"VyreDataFolder":7})");
    EXPECT_EQ(VyreDatabase::configuredDataFolderName(&number), "Vyre");
    EXPECT_EQ(VyreDatabase::iCloudContainerEnvironment(), std::nullopt);
}

mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

TEST_F(FreshDatabase, TheUsersDatabaseIsPrivateAndReadableBySQLitesOwnShell) {
    const auto share = folder.path() / "share";  // missing: created
    ::setenv("XDG_DATA_HOME", share.c_str(), 1);
    const mode_t previousMask = ::umask(022);
    {
        const auto pool = VyreDatabase::openDatabase(std::nullopt);
        const auto file = share / "Vyre" / "Vyre.sqlite";
        EXPECT_EQ(pool->path(), file);
        pool->write([](Database& db) {
            db.execute(R"(INSERT INTO "requestVariableRecords" VALUES (?, ?, 'token', 'secret value', 1, NULL, 0))",
                       UUID::random(), Space::defaultID);
        });
        pool->read([](Database& db) { return db.fetchValue<std::int64_t>("SELECT COUNT(*) FROM spaceRecords"); });
        EXPECT_EQ(modeOf(share / "Vyre"), 0700u);
        for (const char* suffix : {"", "-wal", "-shm"}) {
            SCOPED_TRACE(suffix);
            EXPECT_EQ(modeOf(file.string() + suffix), 0600u);
        }
        // An existing folder is used again.
        EXPECT_EQ(VyreDatabase::databaseDirectory(std::nullopt, std::nullopt, "Vyre"), file);
    }
    ::umask(previousMask);
    ::unsetenv("XDG_DATA_HOME");

    const std::string command = "sqlite3 '" + (share / "Vyre" / "Vyre.sqlite").string() + "' .schema 2>&1";
    FILE* shell = ::popen(command.c_str(), "r");
    ASSERT_NE(shell, nullptr);
    std::string output;
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, shell)) output.append(buffer, n);
    ASSERT_EQ(::pclose(shell), 0) << output;
    for (const auto& table : kSchema) {
        // The shell may show a table with IF NOT EXISTS.
        const bool shown = output.find("CREATE TABLE \"" + table.name + "\" (") != std::string::npos ||
                           output.find("CREATE TABLE IF NOT EXISTS \"" + table.name + "\" (") != std::string::npos;
        EXPECT_TRUE(shown) << table.name;
    }
    EXPECT_NE(output.find("CREATE TRIGGER \"preserve_default_space_before_delete\""), std::string::npos);
    EXPECT_EQ(output.find("_cloudSync"), std::string::npos) << output;
}

TEST_F(FreshDatabase, OpeningAPathSkipsTheFolderAndFailsWhenItsFolderIsMissing) {
    EXPECT_THROW(VyreDatabase::openDatabase(folder.path() / "missing" / "Vyre.sqlite"), DatabaseError);
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "missing"));
}

// Deleting sessions gave no disk back: the pages stayed free inside the file,
// and workspaces made before stayed in that form.
TEST_F(FreshDatabase, DeletedSessionsGiveTheirDiskBackInAWorkspaceMadeBefore) {
    const auto file = folder.path() / "Vyre.sqlite";
    std::vector<UUID> runs(8);
    for (auto& run : runs) run = UUID::random();
    {
        // The older form: WAL mode and the whole schema, no auto_vacuum.
        Database made = Database::open(file);
        made.execute("PRAGMA journal_mode = WAL");
        made.execute("PRAGMA foreign_keys = ON");
        VyreDatabase::databaseMigrator(false).migrate(made);
        made.inTransaction(TransactionKind::immediate, [&](Database& db) {
            for (std::size_t run = 0; run < runs.size(); ++run) {
                const UUID& id = runs[run];
                db.execute(R"(INSERT INTO "captureRunRecords" ("id", "spaceId", "name", "startedAtTimeInterval",
                  "isPinned", "transactionCount", "webSocketMessageCount", "storedPayloadByteCount")
                  VALUES (?, ?, 'Run', ?, 0, 300, 0, 0))",
                           id, Space::defaultID, static_cast<double>(run));
                for (std::int64_t n = 0; n < 300; ++n) {
                    const std::string tx = id.uuidString() + "-" + std::to_string(n);
                    db.execute(R"(INSERT INTO "httpTransactionRecords" ("id", "captureRunId", "sequenceNumber", "method",
                      "urlString", "host", "requestHeadersData", "requestSize", "contentTypeRawValue",
                      "connectionStateRawValue", "isHTTPS", "startTimeInterval", "isWebSocket", "webSocketMessageCount")
                      VALUES (?, ?, ?, 'GET', 'https://a.test/', 'a.test', X'5B5D', 0, 'json', 'completed', 1, 0, 0, 0))",
                               tx, id, n);
                    db.execute(R"(INSERT INTO "httpBodyRecords" VALUES (?, ?, ?, 'response', 3000, 3000, 0, NULL, NULL,
                      randomblob(3000)))",
                               tx + "-body", id, tx);
                }
            }
        });
    }
    const auto pool = VyreDatabase::openDatabase(file);
    const auto log = folder.path() / "Vyre.sqlite-wal";
    const auto settled = [&](auto condition) {
        for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;
             std::this_thread::sleep_for(20ms)) {
            if (condition()) return true;
        }
        return condition();
    };
    ASSERT_TRUE(settled([&] { return std::filesystem::file_size(log) == 0; }));
    const auto before = std::filesystem::file_size(file);
    EXPECT_GE(before, 8u * 300 * 3000);

    pool->write([&](Database& db) {
        for (std::size_t run = 0; run < runs.size(); run += 2) CaptureRunStore::deleteRun(runs[run], db);
    });
    EXPECT_TRUE(settled([&] { return std::filesystem::file_size(file) < before * 6 / 10; }))
        << before << " -> " << std::filesystem::file_size(file);
    // Rebuilt once for it, with every row of the sessions kept.
    EXPECT_EQ(pool->read([](Database& db) { return *db.fetchValue<std::int64_t>("PRAGMA auto_vacuum"); }), 2);
    EXPECT_EQ(pool->read([](Database& db) {
                  return *db.fetchValue<std::int64_t>(R"(SELECT COUNT(*) FROM "httpBodyRecords" WHERE length("payloadData") = 3000)");
              }),
              4 * 300);
    EXPECT_EQ(pool->read([](Database& db) { return *db.fetchValue<std::string>("PRAGMA integrity_check"); }), "ok");
    EXPECT_EQ(pool->read([](Database& db) { return DatabaseMigrator::appliedIdentifiers(db); }), kIdentifiers);
}

TEST(TemporaryDatabase, EachOpenIsANewMigratedFile) {
    auto first = VyreDatabase::openTemporaryDatabase();
    auto second = VyreDatabase::openTemporaryDatabase();
    EXPECT_NE(first->path(), second->path());
    for (const auto& pool : {first, second}) {
        const std::string name = pool->path().filename().string();
        EXPECT_EQ(pool->path().parent_path(), std::filesystem::temp_directory_path());
        EXPECT_TRUE(name.starts_with("Vyre-") && name.ends_with(".sqlite") && name.size() == 5 + 36 + 7) << name;
        EXPECT_TRUE(UUID::parse(name.substr(5, 36)).has_value());
        EXPECT_EQ(pool->read([](Database& db) { return DatabaseMigrator::appliedIdentifiers(db); }), kIdentifiers);
        EXPECT_EQ(modeOf(pool->path()), 0600u);
    }
    const std::vector<std::filesystem::path> paths{first->path(), second->path()};
    first.reset();
    second.reset();
    for (const auto& path : paths) {
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
    }
}

}  // namespace
}  // namespace vyre
