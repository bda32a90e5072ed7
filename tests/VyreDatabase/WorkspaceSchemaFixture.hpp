#pragma once

// The workspace tables as the migrations leave them (STRICT, same columns in
// the same physical order, keys, references, indexes and the default Space
// with its delete guard), for record tests and the records benchmark.

#include "Platform/Database/Database.hpp"

namespace vyre::test {

inline void createWorkspaceTables(Database& db) {
    db.execute(R"SQL(
CREATE TABLE "configurationRecords" ("id" INTEGER PRIMARY KEY NOT NULL, "activeSpaceId" TEXT NOT NULL,
  "port" INTEGER NOT NULL, "bindAddress" TEXT NOT NULL, "mitmEnabled" INTEGER NOT NULL,
  "maxBodyCaptureSize" INTEGER NOT NULL, "inspectedHostsData" BLOB NOT NULL, "maxPortRetries" INTEGER NOT NULL) STRICT;
CREATE TABLE "spaceRecords" ("id" TEXT PRIMARY KEY NOT NULL, "name" TEXT NOT NULL, "colorHex" TEXT NOT NULL,
  "sortOrder" INTEGER NOT NULL, "createdAtTimeInterval" REAL NOT NULL, "isShared" INTEGER NOT NULL) STRICT;
INSERT INTO "spaceRecords" VALUES ('00000000-0000-0000-0000-000000000000', 'Default', '#3D5BF2', 0, 0, 0);
CREATE TRIGGER "preserve_default_space_before_delete" BEFORE DELETE ON "spaceRecords"
  WHEN OLD."id" = '00000000-0000-0000-0000-000000000000' BEGIN SELECT RAISE(IGNORE); END;
CREATE TABLE "spaceThemeRecords" ("id" TEXT PRIMARY KEY NOT NULL REFERENCES "spaceRecords"("id") ON DELETE CASCADE,
  "themeData" BLOB NOT NULL) STRICT;
CREATE TABLE "spacePreferenceRecords" ("id" TEXT PRIMARY KEY NOT NULL, "spaceId" TEXT NOT NULL,
  "sortOrder" INTEGER NOT NULL) STRICT;
CREATE INDEX "index_spacePreferenceRecords_on_sortOrder_id" ON "spacePreferenceRecords" ("sortOrder", "id");
CREATE TABLE "localSpaceProvenanceRecords" (
  "id" TEXT PRIMARY KEY NOT NULL REFERENCES "spaceRecords"("id") ON DELETE CASCADE) STRICT;
CREATE TABLE "workspaceSharingMigrationRecords" ("id" INTEGER PRIMARY KEY NOT NULL, "version" INTEGER NOT NULL,
  "stateRawValue" TEXT NOT NULL) STRICT;
CREATE TABLE "legacyMutedHostCleanupRecords" ("id" TEXT PRIMARY KEY NOT NULL, "recordName" TEXT NOT NULL,
  "zoneName" TEXT NOT NULL, "ownerName" TEXT NOT NULL) STRICT;
CREATE TABLE "breakpointRuleRecords" ("id" TEXT PRIMARY KEY NOT NULL,
  "spaceId" TEXT NOT NULL REFERENCES "spaceRecords"("id") ON DELETE CASCADE, "isEnabled" INTEGER NOT NULL,
  "name" TEXT NOT NULL, "matchPattern" TEXT, "matchMethod" TEXT, "matchModeRawValue" TEXT NOT NULL,
  "interceptRequest" INTEGER NOT NULL, "interceptResponse" INTEGER NOT NULL, "sortOrder" INTEGER NOT NULL,
  "folderId" TEXT) STRICT;
CREATE INDEX "index_breakpointRuleRecords_on_spaceId_sortOrder" ON "breakpointRuleRecords" ("spaceId", "sortOrder");
CREATE TABLE "ruleFolderRecords" ("id" TEXT PRIMARY KEY NOT NULL,
  "spaceId" TEXT NOT NULL REFERENCES "spaceRecords"("id") ON DELETE CASCADE, "parentFolderId" TEXT,
  "name" TEXT NOT NULL, "isEnabled" INTEGER NOT NULL, "sortOrder" INTEGER NOT NULL,
  "isAgentFolder" INTEGER NOT NULL DEFAULT 0, "createdAtTimeInterval" REAL NOT NULL) STRICT;
CREATE INDEX "index_ruleFolderRecords_on_spaceId_sortOrder" ON "ruleFolderRecords" ("spaceId", "sortOrder");
CREATE TABLE "mapLocalRuleRecords" ("id" TEXT PRIMARY KEY NOT NULL,
  "spaceId" TEXT NOT NULL REFERENCES "spaceRecords"("id") ON DELETE CASCADE, "isEnabled" INTEGER NOT NULL,
  "name" TEXT NOT NULL, "matchPattern" TEXT, "matchMethod" TEXT, "matchModeRawValue" TEXT NOT NULL,
  "responseSourceRawValue" TEXT NOT NULL, "responseBodyData" BLOB, "responseContentType" TEXT,
  "statusCode" INTEGER NOT NULL, "responseHeadersData" BLOB NOT NULL, "sortOrder" INTEGER NOT NULL,
  "folderId" TEXT, "matchLimit" INTEGER) STRICT;
CREATE INDEX "index_mapLocalRuleRecords_on_spaceId_sortOrder" ON "mapLocalRuleRecords" ("spaceId", "sortOrder");
CREATE TABLE "mapLocalFileBindingRecords" (
  "id" TEXT PRIMARY KEY NOT NULL REFERENCES "mapLocalRuleRecords"("id") ON DELETE CASCADE,
  "localPath" TEXT NOT NULL) STRICT;
CREATE TABLE "mapLocalRuleSchemaRecords" (
  "id" TEXT PRIMARY KEY NOT NULL REFERENCES "mapLocalRuleRecords"("id") ON DELETE CASCADE,
  "schemaData" BLOB NOT NULL) STRICT;
CREATE TABLE "rewriteRuleRecords" ("id" TEXT PRIMARY KEY NOT NULL,
  "spaceId" TEXT NOT NULL REFERENCES "spaceRecords"("id") ON DELETE CASCADE, "isEnabled" INTEGER NOT NULL,
  "name" TEXT NOT NULL, "matchPattern" TEXT, "matchMethod" TEXT, "matchModeRawValue" TEXT NOT NULL,
  "actionsData" BLOB NOT NULL, "sortOrder" INTEGER NOT NULL, "folderId" TEXT) STRICT;
CREATE INDEX "index_rewriteRuleRecords_on_spaceId_sortOrder" ON "rewriteRuleRecords" ("spaceId", "sortOrder");
CREATE TABLE "mutedHostRecords" ("id" TEXT PRIMARY KEY NOT NULL,
  "spaceId" TEXT NOT NULL REFERENCES "spaceRecords"("id") ON DELETE CASCADE, "host" TEXT NOT NULL) STRICT;
CREATE INDEX "index_mutedHostRecords_on_spaceId" ON "mutedHostRecords" ("spaceId");
CREATE TABLE "privateMutedHostRecords" ("id" TEXT PRIMARY KEY NOT NULL, "spaceId" TEXT NOT NULL,
  "host" TEXT NOT NULL) STRICT;
CREATE INDEX "index_privateMutedHostRecords_on_spaceId" ON "privateMutedHostRecords" ("spaceId");
CREATE TABLE "savedRequestCollections" ("id" TEXT PRIMARY KEY NOT NULL,
  "spaceId" TEXT NOT NULL REFERENCES "spaceRecords"("id") ON DELETE CASCADE, "name" TEXT NOT NULL,
  "sortOrder" INTEGER NOT NULL, "createdAtTimeInterval" REAL NOT NULL, "parentCollectionId" TEXT) STRICT;
CREATE INDEX "index_savedRequestCollections_on_spaceId_sortOrder" ON "savedRequestCollections" ("spaceId", "sortOrder");
CREATE TABLE "savedRequests" ("id" TEXT PRIMARY KEY NOT NULL,
  "collectionId" TEXT NOT NULL REFERENCES "savedRequestCollections"("id") ON DELETE CASCADE, "name" TEXT NOT NULL,
  "method" TEXT NOT NULL, "urlString" TEXT NOT NULL, "headersData" BLOB NOT NULL, "bodyData" BLOB,
  "sortOrder" INTEGER NOT NULL, "createdAtTimeInterval" REAL NOT NULL) STRICT;
CREATE INDEX "index_savedRequests_on_collectionId_sortOrder" ON "savedRequests" ("collectionId", "sortOrder");
CREATE TABLE "savedRequestCaptureRecords" (
  "id" TEXT PRIMARY KEY NOT NULL REFERENCES "savedRequests"("id") ON DELETE CASCADE,
  "capturesData" BLOB NOT NULL) STRICT;
CREATE TABLE "requestVariableRecords" ("id" TEXT PRIMARY KEY NOT NULL,
  "spaceId" TEXT NOT NULL REFERENCES "spaceRecords"("id") ON DELETE CASCADE, "name" TEXT NOT NULL,
  "value" TEXT NOT NULL, "isSecret" INTEGER NOT NULL, "sourceRequestName" TEXT,
  "updatedAtTimeInterval" REAL NOT NULL) STRICT;
CREATE UNIQUE INDEX "index_requestVariableRecords_on_spaceId_name" ON "requestVariableRecords" ("spaceId", "name");
)SQL");
}

inline Database openWorkspaceDatabase() {
    Database db = Database::openInMemory();
    db.execute("PRAGMA foreign_keys = ON");
    createWorkspaceTables(db);
    return db;
}

}  // namespace vyre::test
