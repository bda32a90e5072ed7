#include "VyreSync/PrivateWorkspace/SyncMetadataRows.hpp"

#include "Platform/Database/TableRecord.hpp"

namespace vyre::PersonalSyncEngine {

namespace {

// The metadata table's qualified name, as the metadatabase is attached.
const std::string& table() {
    static const std::string name = [] {
        const auto& sync = *SyncMetadatabase::standard();
        return quotedIdentifier(sync.schemaName()) + "." + quotedIdentifier(sync.metadataTableName());
    }();
    return name;
}

constexpr std::string_view kByRecordName = R"( WHERE "recordName" = ? AND "zoneName" = ? AND "zoneOwnerName" = ?)";

}  // namespace

std::optional<SyncMetadataRow> syncMetadata(Database& db, std::string_view recordType,
                                            const UUID& primaryKey) {
    auto statement = db.cachedStatement(
        R"(SELECT "recordType", "recordPrimaryKey", "zoneName", "zoneOwnerName", "recordName", "lastKnownServerRecord",
           "isDeleted" FROM )" + table() + R"( WHERE "recordType" = ? AND "recordPrimaryKey" = ? LIMIT 1)");
    statement->bindAll(recordType, primaryKey);
    if (!statement->step()) return std::nullopt;
    const Row row = statement->row();
    return SyncMetadataRow{row.read<std::string>(0), row.read<std::string>(1), row.read<std::string>(2),
                           row.read<std::string>(3), row.read<std::string>(4), row.read<std::optional<Blob>>(5),
                           row.read<bool>(6)};
}

std::optional<std::string> liveShareArchive(Database& db, std::string_view recordType, const UUID& primaryKey) {
    auto statement = db.cachedStatement(R"(SELECT "share", "isDeleted" FROM )" + table() +
                                        R"( WHERE "recordType" = ? AND "recordPrimaryKey" = ? LIMIT 1)");
    statement->bindAll(recordType, primaryKey);
    if (!statement->step()) return std::nullopt;
    const Row row = statement->row();
    const auto share = row.read<std::optional<Blob>>(0);
    if (row.read<bool>(1) || !share) return std::nullopt;
    return share->bytes;
}

void writeLastKnownServerRecord(Database& db, std::string_view recordType,
                                const UUID& primaryKey, const Blob& serverRecord) {
    db.execute("UPDATE " + table() +
                   R"( SET "lastKnownServerRecord" = ? WHERE "recordType" = ? AND "recordPrimaryKey" = ?)",
               serverRecord, recordType, primaryKey);
}

std::optional<bool> deletedFlagOfRecord(Database& db, std::string_view recordName,
                                        std::string_view zoneName, std::string_view ownerName) {
    auto statement =
        db.cachedStatement(R"(SELECT "isDeleted" FROM )" + table() + std::string(kByRecordName) + " LIMIT 1");
    statement->bindAll(recordName, zoneName, ownerName);
    if (!statement->step()) return std::nullopt;
    return statement->row().read<bool>(0);
}

void setDeletedFlagOfRecord(Database& db, std::string_view recordName,
                            std::string_view zoneName, std::string_view ownerName, bool isDeleted) {
    db.execute("UPDATE " + table() + R"( SET "isDeleted" = ?)" + std::string(kByRecordName), isDeleted, recordName,
               zoneName, ownerName);
}

std::int64_t deletedMetadataCount(Database& db, std::string_view recordType) {
    return db
        .fetchValue<std::int64_t>(R"(SELECT COUNT(*) FROM )" + table() +
                                      R"( WHERE "recordType" = ? AND "isDeleted" <> 0)",
                                  recordType)
        .value_or(0);
}

}  // namespace vyre::PersonalSyncEngine
