#include "VyreDatabase/Schema/DatabaseMigrations.hpp"

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Platform/Database/TableRecord.hpp"
#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/Logger.hpp"
#include "VyreDatabase/Records/MutedHostRecords.hpp"
#include "VyreDatabase/Records/SpaceRecords.hpp"
#include "VyreDatabase/Schema/VyreDatabase.hpp"
#include "VyreFoundation/Spaces/Space.hpp"

namespace vyre::VyreDatabase {

namespace {


// --- 1: the first workspace tables --------------------------------------------

constexpr std::string_view kCreatePersistenceTables = R"SQL(
CREATE TABLE IF NOT EXISTS "configurationRecords" ("id" INTEGER PRIMARY KEY NOT NULL, "activeSpaceId" TEXT NOT NULL,
  "port" INTEGER NOT NULL, "bindAddress" TEXT NOT NULL, "mitmEnabled" INTEGER NOT NULL,
  "maxBodyCaptureSize" INTEGER NOT NULL, "excludedHostsData" BLOB NOT NULL, "maxPortRetries" INTEGER NOT NULL) STRICT;
CREATE TABLE IF NOT EXISTS "spaceRecords" ("id" TEXT PRIMARY KEY NOT NULL, "name" TEXT NOT NULL,
  "colorHex" TEXT NOT NULL, "sortOrder" INTEGER NOT NULL, "createdAtTimeInterval" REAL NOT NULL,
  "isShared" INTEGER NOT NULL) STRICT;
CREATE TABLE IF NOT EXISTS "spaceThemeRecords" ("id" TEXT PRIMARY KEY NOT NULL, "themeData" BLOB NOT NULL) STRICT;
CREATE TABLE IF NOT EXISTS "breakpointRuleRecords" ("id" TEXT PRIMARY KEY NOT NULL, "spaceId" TEXT NOT NULL,
  "isEnabled" INTEGER NOT NULL, "name" TEXT NOT NULL, "matchPattern" TEXT, "matchMethod" TEXT,
  "matchModeRawValue" TEXT NOT NULL, "interceptRequest" INTEGER NOT NULL, "interceptResponse" INTEGER NOT NULL,
  "sortOrder" INTEGER NOT NULL) STRICT;
CREATE INDEX IF NOT EXISTS "index_breakpointRuleRecords_on_spaceId_sortOrder"
  ON "breakpointRuleRecords" ("spaceId", "sortOrder");
CREATE TABLE IF NOT EXISTS "mapLocalRuleRecords" ("id" TEXT PRIMARY KEY NOT NULL, "spaceId" TEXT NOT NULL,
  "isEnabled" INTEGER NOT NULL, "name" TEXT NOT NULL, "matchPattern" TEXT, "matchMethod" TEXT,
  "matchModeRawValue" TEXT NOT NULL, "responseSourceRawValue" TEXT NOT NULL, "localPath" TEXT NOT NULL,
  "responseBody" TEXT, "responseContentType" TEXT, "statusCode" INTEGER NOT NULL, "responseHeadersData" BLOB NOT NULL,
  "sortOrder" INTEGER NOT NULL) STRICT;
CREATE INDEX IF NOT EXISTS "index_mapLocalRuleRecords_on_spaceId_sortOrder"
  ON "mapLocalRuleRecords" ("spaceId", "sortOrder");
CREATE TABLE IF NOT EXISTS "rewriteRuleRecords" ("id" TEXT PRIMARY KEY NOT NULL, "spaceId" TEXT NOT NULL,
  "isEnabled" INTEGER NOT NULL, "name" TEXT NOT NULL, "matchPattern" TEXT, "matchMethod" TEXT,
  "matchModeRawValue" TEXT NOT NULL, "actionsData" BLOB NOT NULL, "sortOrder" INTEGER NOT NULL) STRICT;
CREATE INDEX IF NOT EXISTS "index_rewriteRuleRecords_on_spaceId_sortOrder"
  ON "rewriteRuleRecords" ("spaceId", "sortOrder");
CREATE TABLE IF NOT EXISTS "mutedHostRecords" ("id" TEXT PRIMARY KEY NOT NULL, "spaceId" TEXT NOT NULL,
  "host" TEXT NOT NULL) STRICT;
CREATE INDEX IF NOT EXISTS "index_mutedHostRecords_on_spaceId" ON "mutedHostRecords" ("spaceId");
)SQL";

// --- 2: the capture tables -------------------------------------------------------

constexpr std::string_view kCreateCaptureTables = R"SQL(
CREATE TABLE IF NOT EXISTS "captureRunRecords" ("id" TEXT PRIMARY KEY NOT NULL,
  "spaceId" TEXT NOT NULL REFERENCES "spaceRecords"("id") ON DELETE CASCADE, "name" TEXT NOT NULL,
  "startedAtTimeInterval" REAL NOT NULL, "completedAtTimeInterval" REAL, "isPinned" INTEGER NOT NULL,
  "transactionCount" INTEGER NOT NULL, "webSocketMessageCount" INTEGER NOT NULL,
  "storedPayloadByteCount" INTEGER NOT NULL) STRICT;
CREATE INDEX IF NOT EXISTS "index_captureRunRecords_on_spaceId_startedAtTimeInterval"
  ON "captureRunRecords" ("spaceId", "startedAtTimeInterval");
CREATE TABLE IF NOT EXISTS "httpTransactionRecords" ("id" TEXT PRIMARY KEY NOT NULL,
  "captureRunId" TEXT NOT NULL REFERENCES "captureRunRecords"("id") ON DELETE CASCADE,
  "sequenceNumber" INTEGER NOT NULL, "method" TEXT NOT NULL, "urlString" TEXT NOT NULL, "host" TEXT NOT NULL,
  "requestHeadersData" BLOB NOT NULL, "responseHeadersData" BLOB, "statusCode" INTEGER, "statusMessage" TEXT,
  "requestSize" INTEGER NOT NULL, "responseSize" INTEGER, "contentTypeRawValue" TEXT NOT NULL,
  "connectionStateRawValue" TEXT NOT NULL, "isHTTPS" INTEGER NOT NULL, "clientAddress" TEXT,
  "startTimeInterval" REAL NOT NULL, "requestSentTimeInterval" REAL, "firstByteTimeInterval" REAL,
  "completionTimeInterval" REAL, "isWebSocket" INTEGER NOT NULL, "webSocketMessageCount" INTEGER NOT NULL,
  "highlightColorRawValue" TEXT) STRICT;
CREATE INDEX IF NOT EXISTS "index_httpTransactionRecords_on_captureRunId_sequenceNumber"
  ON "httpTransactionRecords" ("captureRunId", "sequenceNumber");
CREATE INDEX IF NOT EXISTS "index_httpTransactionRecords_on_captureRunId_host"
  ON "httpTransactionRecords" ("captureRunId", "host");
CREATE INDEX IF NOT EXISTS "index_httpTransactionRecords_on_captureRunId_statusCode"
  ON "httpTransactionRecords" ("captureRunId", "statusCode");
CREATE INDEX IF NOT EXISTS "index_httpTransactionRecords_on_captureRunId_startTimeInterval"
  ON "httpTransactionRecords" ("captureRunId", "startTimeInterval");
CREATE TABLE IF NOT EXISTS "httpBodyRecords" ("id" TEXT PRIMARY KEY NOT NULL,
  "captureRunId" TEXT NOT NULL REFERENCES "captureRunRecords"("id") ON DELETE CASCADE,
  "transactionId" TEXT NOT NULL REFERENCES "httpTransactionRecords"("id") ON DELETE CASCADE,
  "phaseRawValue" TEXT NOT NULL, "originalByteCount" INTEGER NOT NULL, "storedByteCount" INTEGER NOT NULL,
  "isTruncated" INTEGER NOT NULL, "compressionRawValue" TEXT, "sha256Hex" TEXT, "payloadData" BLOB NOT NULL) STRICT;
CREATE UNIQUE INDEX IF NOT EXISTS "index_httpBodyRecords_on_transactionId_phaseRawValue"
  ON "httpBodyRecords" ("transactionId", "phaseRawValue");
CREATE INDEX IF NOT EXISTS "index_httpBodyRecords_on_captureRunId" ON "httpBodyRecords" ("captureRunId");
CREATE TABLE IF NOT EXISTS "webSocketMessageRecords" ("id" TEXT PRIMARY KEY NOT NULL,
  "captureRunId" TEXT NOT NULL REFERENCES "captureRunRecords"("id") ON DELETE CASCADE,
  "transactionId" TEXT NOT NULL REFERENCES "httpTransactionRecords"("id") ON DELETE CASCADE,
  "sortOrder" INTEGER NOT NULL, "timestampTimeInterval" REAL NOT NULL, "directionRawValue" TEXT NOT NULL,
  "opcodeRawValue" TEXT NOT NULL, "originalByteCount" INTEGER NOT NULL, "storedByteCount" INTEGER NOT NULL,
  "isTruncated" INTEGER NOT NULL) STRICT;
CREATE INDEX IF NOT EXISTS "index_webSocketMessageRecords_on_transactionId_sortOrder"
  ON "webSocketMessageRecords" ("transactionId", "sortOrder");
CREATE INDEX IF NOT EXISTS "index_webSocketMessageRecords_on_captureRunId_timestampTimeInterval"
  ON "webSocketMessageRecords" ("captureRunId", "timestampTimeInterval");
CREATE TABLE IF NOT EXISTS "webSocketPayloadRecords" ("id" TEXT PRIMARY KEY NOT NULL,
  "captureRunId" TEXT NOT NULL REFERENCES "captureRunRecords"("id") ON DELETE CASCADE,
  "messageId" TEXT NOT NULL REFERENCES "webSocketMessageRecords"("id") ON DELETE CASCADE,
  "compressionRawValue" TEXT, "sha256Hex" TEXT, "payloadData" BLOB NOT NULL) STRICT;
CREATE UNIQUE INDEX IF NOT EXISTS "index_webSocketPayloadRecords_on_messageId"
  ON "webSocketPayloadRecords" ("messageId");
CREATE INDEX IF NOT EXISTS "index_webSocketPayloadRecords_on_captureRunId"
  ON "webSocketPayloadRecords" ("captureRunId");
)SQL";

// --- 3 to 5: columns added to the capture tables ----------------------------------

constexpr std::string_view kAddSessionMetadata = R"SQL(
ALTER TABLE "captureRunRecords" ADD COLUMN "tagsData" BLOB;
ALTER TABLE "captureRunRecords" ADD COLUMN "environment" TEXT;
ALTER TABLE "captureRunRecords" ADD COLUMN "deviceLabel" TEXT;
ALTER TABLE "captureRunRecords" ADD COLUMN "clientSummary" TEXT;
ALTER TABLE "captureRunRecords" ADD COLUMN "notes" TEXT;
ALTER TABLE "captureRunRecords" ADD COLUMN "sessionTypeRawValue" TEXT NOT NULL DEFAULT 'snapshot';
ALTER TABLE "captureRunRecords" ADD COLUMN "archivedAtTimeInterval" REAL;
)SQL";

constexpr std::string_view kAddRuleSnapshots = R"SQL(
ALTER TABLE "captureRunRecords" ADD COLUMN "rulesSnapshotData" BLOB;
ALTER TABLE "captureRunRecords" ADD COLUMN "ruleSnapshotCount" INTEGER NOT NULL DEFAULT 0;
ALTER TABLE "httpTransactionRecords" ADD COLUMN "appliedRulesData" BLOB;
)SQL";

constexpr std::string_view kAddModifiedResponses = R"SQL(
ALTER TABLE "httpTransactionRecords" ADD COLUMN "modifiedStatusCode" INTEGER;
ALTER TABLE "httpTransactionRecords" ADD COLUMN "modifiedStatusMessage" TEXT;
ALTER TABLE "httpTransactionRecords" ADD COLUMN "modifiedResponseHeadersData" BLOB;
)SQL";

// --- 6: workspace tables keyed to their Space -------------------------------------

// Each rebuilt table takes only the rows whose Space exists: the table gains
// a foreign key here, and one row of a deleted Space would otherwise fail
// this migration, and with it every later open.
constexpr std::string_view kRebuildWorkspaceTables = R"SQL(
CREATE TABLE "spaceThemeRecords_cloudSync" (
  "id" TEXT PRIMARY KEY NOT NULL REFERENCES "spaceRecords"("id") ON DELETE CASCADE, "themeData" BLOB NOT NULL) STRICT;
INSERT INTO "spaceThemeRecords_cloudSync" ("id", "themeData")
  SELECT "id", "themeData" FROM "spaceThemeRecords" WHERE "id" IN (SELECT "id" FROM "spaceRecords");
CREATE TABLE "breakpointRuleRecords_cloudSync" ("id" TEXT PRIMARY KEY NOT NULL,
  "spaceId" TEXT NOT NULL REFERENCES "spaceRecords"("id") ON DELETE CASCADE, "isEnabled" INTEGER NOT NULL,
  "name" TEXT NOT NULL, "matchPattern" TEXT, "matchMethod" TEXT, "matchModeRawValue" TEXT NOT NULL,
  "interceptRequest" INTEGER NOT NULL, "interceptResponse" INTEGER NOT NULL, "sortOrder" INTEGER NOT NULL) STRICT;
INSERT INTO "breakpointRuleRecords_cloudSync" ("id", "spaceId", "isEnabled", "name", "matchPattern", "matchMethod",
  "matchModeRawValue", "interceptRequest", "interceptResponse", "sortOrder")
  SELECT "id", "spaceId", "isEnabled", "name", "matchPattern", "matchMethod", "matchModeRawValue",
    "interceptRequest", "interceptResponse", "sortOrder"
  FROM "breakpointRuleRecords" WHERE "spaceId" IN (SELECT "id" FROM "spaceRecords");
CREATE TABLE "mapLocalRuleRecords_cloudSync" ("id" TEXT PRIMARY KEY NOT NULL,
  "spaceId" TEXT NOT NULL REFERENCES "spaceRecords"("id") ON DELETE CASCADE, "isEnabled" INTEGER NOT NULL,
  "name" TEXT NOT NULL, "matchPattern" TEXT, "matchMethod" TEXT, "matchModeRawValue" TEXT NOT NULL,
  "responseSourceRawValue" TEXT NOT NULL, "responseBodyData" BLOB, "responseContentType" TEXT,
  "statusCode" INTEGER NOT NULL, "responseHeadersData" BLOB NOT NULL, "sortOrder" INTEGER NOT NULL) STRICT;
INSERT INTO "mapLocalRuleRecords_cloudSync" ("id", "spaceId", "isEnabled", "name", "matchPattern", "matchMethod",
  "matchModeRawValue", "responseSourceRawValue", "responseBodyData", "responseContentType", "statusCode",
  "responseHeadersData", "sortOrder")
  SELECT "id", "spaceId", "isEnabled", "name", "matchPattern", "matchMethod", "matchModeRawValue",
    "responseSourceRawValue", CAST("responseBody" AS BLOB), "responseContentType", "statusCode",
    "responseHeadersData", "sortOrder"
  FROM "mapLocalRuleRecords" WHERE "spaceId" IN (SELECT "id" FROM "spaceRecords");
CREATE TABLE "rewriteRuleRecords_cloudSync" ("id" TEXT PRIMARY KEY NOT NULL,
  "spaceId" TEXT NOT NULL REFERENCES "spaceRecords"("id") ON DELETE CASCADE, "isEnabled" INTEGER NOT NULL,
  "name" TEXT NOT NULL, "matchPattern" TEXT, "matchMethod" TEXT, "matchModeRawValue" TEXT NOT NULL,
  "actionsData" BLOB NOT NULL, "sortOrder" INTEGER NOT NULL) STRICT;
INSERT INTO "rewriteRuleRecords_cloudSync" ("id", "spaceId", "isEnabled", "name", "matchPattern", "matchMethod",
  "matchModeRawValue", "actionsData", "sortOrder")
  SELECT "id", "spaceId", "isEnabled", "name", "matchPattern", "matchMethod", "matchModeRawValue", "actionsData",
    "sortOrder"
  FROM "rewriteRuleRecords" WHERE "spaceId" IN (SELECT "id" FROM "spaceRecords");
CREATE TABLE "mutedHostRecords_cloudSync" ("id" TEXT PRIMARY KEY NOT NULL,
  "spaceId" TEXT NOT NULL REFERENCES "spaceRecords"("id") ON DELETE CASCADE, "host" TEXT NOT NULL) STRICT;
)SQL";

constexpr std::string_view kReplaceWorkspaceTables = R"SQL(
DROP TABLE "spaceThemeRecords";
DROP TABLE "breakpointRuleRecords";
DROP TABLE "mapLocalRuleRecords";
DROP TABLE "rewriteRuleRecords";
DROP TABLE "mutedHostRecords";
ALTER TABLE "spaceThemeRecords_cloudSync" RENAME TO "spaceThemeRecords";
ALTER TABLE "breakpointRuleRecords_cloudSync" RENAME TO "breakpointRuleRecords";
ALTER TABLE "mapLocalRuleRecords_cloudSync" RENAME TO "mapLocalRuleRecords";
ALTER TABLE "rewriteRuleRecords_cloudSync" RENAME TO "rewriteRuleRecords";
ALTER TABLE "mutedHostRecords_cloudSync" RENAME TO "mutedHostRecords";
CREATE INDEX "index_breakpointRuleRecords_on_spaceId_sortOrder" ON "breakpointRuleRecords" ("spaceId", "sortOrder");
CREATE INDEX "index_mapLocalRuleRecords_on_spaceId_sortOrder" ON "mapLocalRuleRecords" ("spaceId", "sortOrder");
CREATE INDEX "index_rewriteRuleRecords_on_spaceId_sortOrder" ON "rewriteRuleRecords" ("spaceId", "sortOrder");
CREATE INDEX "index_mutedHostRecords_on_spaceId" ON "mutedHostRecords" ("spaceId");
CREATE TABLE "mapLocalFileBindingRecords" (
  "id" TEXT PRIMARY KEY NOT NULL REFERENCES "mapLocalRuleRecords"("id") ON DELETE CASCADE,
  "localPath" TEXT NOT NULL) STRICT;
)SQL";

constexpr std::string_view kCreateSpaceTriggers = R"SQL(
CREATE TRIGGER "reassign_capture_runs_before_space_delete" BEFORE DELETE ON "spaceRecords" FOR EACH ROW
  WHEN OLD."id" <> '00000000-0000-0000-0000-000000000000'
BEGIN
  UPDATE "captureRunRecords" SET "spaceId" = '00000000-0000-0000-0000-000000000000' WHERE "spaceId" = OLD."id";
END;
CREATE TRIGGER "preserve_default_space_before_delete" BEFORE DELETE ON "spaceRecords" FOR EACH ROW
  WHEN OLD."id" = '00000000-0000-0000-0000-000000000000'
BEGIN
  SELECT RAISE(IGNORE);
END;
)SQL";

bool spaceExists(Database& db, const UUID& spaceID) {
    return db.fetchValue<bool>("SELECT EXISTS (SELECT 1 FROM \"spaceRecords\" WHERE \"id\" = ?)", spaceID)
        .value_or(false);
}

// Rows of a Space that no longer exists, which the rebuild below leaves
// behind: said in the log, so the loss is never silent.
void logRowsWithoutSpace(Database& db) {
    static constexpr std::pair<std::string_view, std::string_view> keyed[] = {
        {"spaceThemeRecords", "id"},       {"breakpointRuleRecords", "spaceId"}, {"mapLocalRuleRecords", "spaceId"},
        {"rewriteRuleRecords", "spaceId"}, {"mutedHostRecords", "spaceId"},
    };
    static const Logger logger("VyreDatabase");
    for (const auto& [table, key] : keyed) {
        const auto count = db.fetchValue<std::int64_t>("SELECT COUNT(*) FROM " + quotedIdentifier(table) + " WHERE " +
                                                       quotedIdentifier(key) +
                                                       " NOT IN (SELECT \"id\" FROM \"spaceRecords\")")
                               .value_or(0);
        if (count == 0) continue;
        logger.warning("Upgrading the database dropped " + std::to_string(count) + (count == 1 ? " row" : " rows") +
                       " of " + std::string(table) + " whose Space no longer exists");
    }
}

void prepareWorkspaceForSync(Database& db) {
    const Date now = Date::now();
    db.execute(
        "INSERT OR IGNORE INTO \"spaceRecords\" (\"id\", \"name\", \"colorHex\", \"sortOrder\", "
        "\"createdAtTimeInterval\", \"isShared\") VALUES (?, 'Default', ?, 0, ?, 0)",
        Space::defaultID, Space::defaultColorHex, now);

    std::vector<std::pair<UUID, std::string>> filePaths;
    {
        auto statement =
            db.cachedStatement("SELECT \"id\", \"localPath\" FROM \"mapLocalRuleRecords\" WHERE \"localPath\" <> ''");
        while (statement->step()) {
            const Row row = statement->row();
            filePaths.emplace_back(row.read<UUID>(0), row.read<std::string>(1));
        }
    }
    std::vector<std::pair<UUID, std::string>> mutedHosts;
    {
        auto statement = db.cachedStatement("SELECT \"spaceId\", \"host\" FROM \"mutedHostRecords\"");
        while (statement->step()) {
            const Row row = statement->row();
            mutedHosts.emplace_back(row.read<UUID>(0), row.read<std::string>(1));
        }
    }

    logRowsWithoutSpace(db);
    db.execute(kRebuildWorkspaceTables);
    for (const auto& [spaceID, host] : mutedHosts) {
        const MutedHostRecord record = MutedHostRecord::fromHost(host, spaceID);
        if (record.host.empty() || !spaceExists(db, spaceID)) continue;
        db.execute("INSERT OR REPLACE INTO \"mutedHostRecords_cloudSync\" (\"id\", \"spaceId\", \"host\") VALUES (?, ?, ?)",
                   record.id, record.spaceId, record.host);
    }
    db.execute(kReplaceWorkspaceTables);
    for (const auto& [ruleID, localPath] : filePaths) {
        // Rules of a Space that no longer exists were left behind above.
        db.execute(
            "INSERT INTO \"mapLocalFileBindingRecords\" (\"id\", \"localPath\") SELECT ?, ? "
            "WHERE EXISTS (SELECT 1 FROM \"mapLocalRuleRecords\" WHERE \"id\" = ?)",
            ruleID, localPath, ruleID);
    }
    // Runs recorded under a Space that is gone go where deleting the Space
    // would have put them.
    db.execute(
        "UPDATE \"captureRunRecords\" SET \"spaceId\" = ? WHERE \"spaceId\" NOT IN (SELECT \"id\" FROM \"spaceRecords\")",
        Space::defaultID);
    db.execute(kCreateSpaceTriggers);
}

// --- 7, 8 ---------------------------------------------------------------------------

constexpr std::string_view kCreateReseedSnapshot = R"SQL(
CREATE TABLE "personalSyncReseedSnapshotRecords" ("id" INTEGER PRIMARY KEY NOT NULL,
  "snapshotData" BLOB NOT NULL) STRICT;
)SQL";

constexpr std::string_view kCreateCollections = R"SQL(
CREATE TABLE "savedRequestCollections" ("id" TEXT PRIMARY KEY NOT NULL,
  "spaceId" TEXT NOT NULL REFERENCES "spaceRecords"("id") ON DELETE CASCADE, "name" TEXT NOT NULL,
  "sortOrder" INTEGER NOT NULL, "createdAtTimeInterval" REAL NOT NULL) STRICT;
CREATE INDEX "index_savedRequestCollections_on_spaceId_sortOrder"
  ON "savedRequestCollections" ("spaceId", "sortOrder");
CREATE TABLE "savedRequests" ("id" TEXT PRIMARY KEY NOT NULL,
  "collectionId" TEXT NOT NULL REFERENCES "savedRequestCollections"("id") ON DELETE CASCADE,
  "name" TEXT NOT NULL, "method" TEXT NOT NULL, "urlString" TEXT NOT NULL, "headersData" BLOB NOT NULL,
  "bodyData" BLOB, "sortOrder" INTEGER NOT NULL, "createdAtTimeInterval" REAL NOT NULL) STRICT;
CREATE INDEX "index_savedRequests_on_collectionId_sortOrder" ON "savedRequests" ("collectionId", "sortOrder");
)SQL";

// --- 9: the user's own Spaces and private muted hosts ---------------------------

constexpr std::string_view kCreateSpacePreferences = R"SQL(
CREATE TABLE "spacePreferenceRecords" ("id" TEXT PRIMARY KEY NOT NULL, "spaceId" TEXT NOT NULL,
  "sortOrder" INTEGER NOT NULL) STRICT;
CREATE INDEX "index_spacePreferenceRecords_on_sortOrder_id" ON "spacePreferenceRecords" ("sortOrder", "id");
INSERT INTO "spacePreferenceRecords" ("id", "spaceId", "sortOrder") SELECT "id", "id", "sortOrder" FROM "spaceRecords";
CREATE TABLE "localSpaceProvenanceRecords" (
  "id" TEXT PRIMARY KEY NOT NULL REFERENCES "spaceRecords"("id") ON DELETE CASCADE) STRICT;
)SQL";

constexpr std::string_view kCreatePrivateMutedHosts = R"SQL(
CREATE TABLE "workspaceSharingMigrationRecords" ("id" INTEGER PRIMARY KEY NOT NULL, "version" INTEGER NOT NULL,
  "stateRawValue" TEXT NOT NULL) STRICT;
CREATE TABLE "privateMutedHostRecords" ("id" TEXT PRIMARY KEY NOT NULL, "spaceId" TEXT NOT NULL,
  "host" TEXT NOT NULL) STRICT;
CREATE INDEX "index_privateMutedHostRecords_on_spaceId" ON "privateMutedHostRecords" ("spaceId");
)SQL";

// Without the metadatabase every Space was made here. With it, a Space is
// the user's own unless its record is deleted or lives in another user's zone.
bool isOwnSpace(Database& db, const SyncMetadatabase& sync, bool metadatabaseAttached, const UUID& spaceID) {
    if (!metadatabaseAttached) return true;
    const auto metadata = sync.recordMetadata(db, SpaceRecord::tableName, spaceID);
    return !metadata || (!metadata->isDeleted && metadata->zoneOwnerName == SyncMetadatabase::currentUserOwnerName);
}

void addPrivateSharedSpacePersistence(Database& db, const SyncMetadatabase& sync) {
    db.execute(kCreateSpacePreferences);
    const bool attached = isCloudMetadatabaseAttached(db, sync);
    for (const SpaceRecord& space : Query<SpaceRecord>().fetchAll(db)) {
        if (space.id == Space::defaultID || !isOwnSpace(db, sync, attached, space.id)) continue;
        insertRecord(db, LocalSpaceProvenanceRecord{space.id});
    }
    db.execute(kCreatePrivateMutedHosts);

    std::unordered_set<UUID> ownSpaces{Space::defaultID};
    for (const auto& provenance : Query<LocalSpaceProvenanceRecord>().fetchAll(db)) ownSpaces.insert(provenance.id);
    for (const LegacyMutedHostRecord& legacy : Query<LegacyMutedHostRecord>().fetchAll(db)) {
        if (!ownSpaces.contains(legacy.spaceId)) continue;
        const MutedHostRecord record = legacy.privateRecord();
        // An empty host mutes nothing, and two legacy rows of one host are
        // one private row; either would otherwise fail every later open.
        if (record.host.empty()) continue;
        insertRecord(db, record, record::Conflict::ignore);
    }
}

// --- 10 to 20 -------------------------------------------------------------------------

constexpr std::string_view kCreateLegacyMutedHostCleanup = R"SQL(
CREATE TABLE "legacyMutedHostCleanupRecords" ("id" TEXT PRIMARY KEY NOT NULL, "recordName" TEXT NOT NULL,
  "zoneName" TEXT NOT NULL, "ownerName" TEXT NOT NULL) STRICT;
)SQL";

constexpr std::string_view kAddRuleFolders = R"SQL(
CREATE TABLE "ruleFolderRecords" ("id" TEXT PRIMARY KEY NOT NULL,
  "spaceId" TEXT NOT NULL REFERENCES "spaceRecords"("id") ON DELETE CASCADE, "parentFolderId" TEXT,
  "name" TEXT NOT NULL, "isEnabled" INTEGER NOT NULL, "sortOrder" INTEGER NOT NULL,
  "isAgentFolder" INTEGER NOT NULL DEFAULT 0, "createdAtTimeInterval" REAL NOT NULL) STRICT;
CREATE INDEX "index_ruleFolderRecords_on_spaceId_sortOrder" ON "ruleFolderRecords" ("spaceId", "sortOrder");
ALTER TABLE "mapLocalRuleRecords" ADD COLUMN "folderId" TEXT;
ALTER TABLE "rewriteRuleRecords" ADD COLUMN "folderId" TEXT;
ALTER TABLE "breakpointRuleRecords" ADD COLUMN "folderId" TEXT;
)SQL";

constexpr std::string_view kAddCollectionFolders =
    R"SQL(ALTER TABLE "savedRequestCollections" ADD COLUMN "parentCollectionId" TEXT)SQL";

constexpr std::string_view kAddSentByVyre =
    R"SQL(ALTER TABLE "httpTransactionRecords" ADD COLUMN "isSentByVyre" INTEGER NOT NULL DEFAULT 0)SQL";

void inspectOnlyListedHosts(Database& db) {
    db.execute(R"SQL(ALTER TABLE "configurationRecords" RENAME COLUMN "excludedHostsData" TO "inspectedHostsData")SQL");
    // The excluded hosts mean nothing as inspected hosts: every row starts empty.
    db.execute("UPDATE \"configurationRecords\" SET \"inspectedHostsData\" = ?", Blob(std::string_view("[]")));
}

constexpr std::string_view kAddClientApps = R"SQL(
ALTER TABLE "httpTransactionRecords" ADD COLUMN "clientAppName" TEXT;
ALTER TABLE "httpTransactionRecords" ADD COLUMN "clientAppBundleId" TEXT;
ALTER TABLE "httpTransactionRecords" ADD COLUMN "clientAppPath" TEXT;
)SQL";

constexpr std::string_view kAddDuplicateCalls =
    R"SQL(ALTER TABLE "httpTransactionRecords" ADD COLUMN "duplicateOf" TEXT)SQL";

constexpr std::string_view kCreateMapLocalSchemas = R"SQL(
CREATE TABLE "mapLocalRuleSchemaRecords" (
  "id" TEXT PRIMARY KEY NOT NULL REFERENCES "mapLocalRuleRecords"("id") ON DELETE CASCADE,
  "schemaData" BLOB NOT NULL) STRICT;
)SQL";

constexpr std::string_view kAddNPlusOneCalls =
    R"SQL(ALTER TABLE "httpTransactionRecords" ADD COLUMN "nPlusOneGroup" TEXT)SQL";

constexpr std::string_view kCreateRequestVariables = R"SQL(
CREATE TABLE "savedRequestCaptureRecords" (
  "id" TEXT PRIMARY KEY NOT NULL REFERENCES "savedRequests"("id") ON DELETE CASCADE,
  "capturesData" BLOB NOT NULL) STRICT;
CREATE TABLE "requestVariableRecords" ("id" TEXT PRIMARY KEY NOT NULL,
  "spaceId" TEXT NOT NULL REFERENCES "spaceRecords"("id") ON DELETE CASCADE, "name" TEXT NOT NULL,
  "value" TEXT NOT NULL, "isSecret" INTEGER NOT NULL, "sourceRequestName" TEXT,
  "updatedAtTimeInterval" REAL NOT NULL) STRICT;
CREATE UNIQUE INDEX "index_requestVariableRecords_on_spaceId_name" ON "requestVariableRecords" ("spaceId", "name");
)SQL";

constexpr std::string_view kAddMatchLimits =
    R"SQL(ALTER TABLE "mapLocalRuleRecords" ADD COLUMN "matchLimit" INTEGER)SQL";

// --- 21: a saved transaction's N+1 run found without reading its session -----

constexpr std::string_view kIndexNPlusOneRuns = R"SQL(
CREATE INDEX IF NOT EXISTS "index_httpTransactionRecords_on_captureRunId_nPlusOneGroup"
  ON "httpTransactionRecords" ("captureRunId", "nPlusOneGroup", "sequenceNumber") WHERE "nPlusOneGroup" IS NOT NULL;
)SQL";

DatabaseMigrator::Body running(std::string_view sql) {
    return [sql](Database& db) { db.execute(sql); };
}

}  // namespace

DatabaseMigrator databaseMigrator(bool eraseDatabaseOnSchemaChange, std::shared_ptr<const SyncMetadatabase> sync) {
    const std::array<DatabaseMigrator::Body, migrationIdentifiers.size()> bodies = {
        running(kCreatePersistenceTables),
        running(kCreateCaptureTables),
        running(kAddSessionMetadata),
        running(kAddRuleSnapshots),
        running(kAddModifiedResponses),
        prepareWorkspaceForSync,
        running(kCreateReseedSnapshot),
        running(kCreateCollections),
        [sync = std::move(sync)](Database& db) { addPrivateSharedSpacePersistence(db, *sync); },
        running(kCreateLegacyMutedHostCleanup),
        running(kAddRuleFolders),
        running(kAddCollectionFolders),
        running(kAddSentByVyre),
        inspectOnlyListedHosts,
        running(kAddClientApps),
        running(kAddDuplicateCalls),
        running(kCreateMapLocalSchemas),
        running(kAddNPlusOneCalls),
        running(kCreateRequestVariables),
        running(kAddMatchLimits),
        running(kIndexNPlusOneRuns),
    };
    DatabaseMigrator migrator;
    migrator.eraseDatabaseOnSchemaChange = eraseDatabaseOnSchemaChange;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        migrator.registerMigration(std::string(migrationIdentifiers[i]), DatabaseMigrator::ForeignKeyChecks::deferred,
                                   bodies[i]);
    }
    return migrator;
}

}  // namespace vyre::VyreDatabase
