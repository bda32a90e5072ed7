#pragma once

// The schema of Vyre.sqlite, built and carried forward from older layouts by
// 21 ordered migrations. Their identifiers are stored in every database the
// program (or the app, which shares the file) has written, so they never
// change, byte for byte. Each migration runs in its own transaction with
// foreign keys off and a check of every foreign key before it commits.
//
// Tables and columns, in the order the migrations leave them (STRICT, names
// in double quotes, ids as lower-case UUID text):
//   workspace  configurationRecords, spaceRecords, spaceThemeRecords,
//              spacePreferenceRecords, localSpaceProvenanceRecords,
//              ruleFolderRecords, the three rule tables, mapLocalFileBindingRecords,
//              mapLocalRuleSchemaRecords, privateMutedHostRecords and the legacy
//              mutedHostRecords, legacyMutedHostCleanupRecords,
//              savedRequestCollections, savedRequests, savedRequestCaptureRecords,
//              requestVariableRecords, workspaceSharingMigrationRecords,
//              personalSyncReseedSnapshotRecords;
//   captures   captureRunRecords and below it httpTransactionRecords,
//              httpBodyRecords, webSocketMessageRecords, webSocketPayloadRecords.
// Two triggers guard Spaces: deleting a Space moves its capture runs to the
// default Space first, and the default Space's row is never deleted.

#include <array>
#include <memory>
#include <string_view>

#include "Platform/Database/DatabaseMigrator.hpp"
#include "VyreDatabase/Schema/SyncMetadatabase.hpp"

namespace vyre::VyreDatabase {

inline constexpr std::array<std::string_view, 21> migrationIdentifiers = {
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

// The 21 migrations in order, each with deferred foreign-key checks; the
// sync metadatabase decides which existing Spaces are the user's own.
DatabaseMigrator databaseMigrator(bool eraseDatabaseOnSchemaChange,
                                  std::shared_ptr<const SyncMetadatabase> sync = SyncMetadatabase::standard());

}  // namespace vyre::VyreDatabase
