#pragma once

// The sync engine's metadata rows as the private workspace steps and the
// reseed read and write them: plain SQL on the metadata table of the
// metadatabase attached to the connection,
// inside the caller's transaction. Without the metadatabase every call fails
// with the database's error.
//
// A row's metadata is the row whose record type is the row's table name and
// whose record primary key is the row's id as stored.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Database/Database.hpp"
#include "Platform/Database/Statement.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "VyreDatabase/Schema/SyncMetadatabase.hpp"

namespace vyre::PersonalSyncEngine {

struct SyncMetadataRow {
    std::string recordType;
    std::string recordPrimaryKey;
    std::string zoneName;
    std::string zoneOwnerName;  // SyncMetadatabase::currentUserOwnerName for the user's own zones
    std::string recordName;
    std::optional<Blob> lastKnownServerRecord;
    bool isDeleted = false;

    bool isOwnedByCurrentUser() const { return zoneOwnerName == SyncMetadatabase::currentUserOwnerName; }
    // The facts the record tests of PersonalSyncEngine.hpp take.
    SyncRecordMetadata facts() const { return {isDeleted, zoneOwnerName, std::nullopt}; }
};

// The metadata of the row of `recordType` whose id is `primaryKey`, or nothing.
std::optional<SyncMetadataRow> syncMetadata(Database& db, std::string_view recordType,
                                            const UUID& primaryKey);

// The share archive kept on that row; nothing when the row is missing, is
// marked deleted or holds no share.
std::optional<std::string> liveShareArchive(Database& db, std::string_view recordType, const UUID& primaryKey);

// The last known server record of that row becomes `serverRecord`.
void writeLastKnownServerRecord(Database& db, std::string_view recordType,
                                const UUID& primaryKey, const Blob& serverRecord);

// The deleted flag of the first row that names this record in this zone, or
// nothing when none does; and setting it on every row that names it.
std::optional<bool> deletedFlagOfRecord(Database& db, std::string_view recordName,
                                        std::string_view zoneName, std::string_view ownerName);
void setDeletedFlagOfRecord(Database& db, std::string_view recordName,
                            std::string_view zoneName, std::string_view ownerName, bool isDeleted);

// How many rows of `recordType` are marked deleted.
std::int64_t deletedMetadataCount(Database& db, std::string_view recordType);

}  // namespace vyre::PersonalSyncEngine
