#include "VyreDatabase/Schema/SyncMetadatabase.hpp"

#include "Platform/Database/TableRecord.hpp"

namespace vyre {

std::shared_ptr<const SyncMetadatabase> SyncMetadatabase::standard() {
    static const auto standard = std::make_shared<const SyncMetadatabase>();
    return standard;
}

void SyncMetadatabase::attach(Database&, std::string_view) const {}

void SyncMetadatabase::prepareWriter(Database&) const {}

std::optional<SyncRecordMetadata> SyncMetadatabase::recordMetadata(Database& db, std::string_view tableName,
                                                                   const UUID& primaryKey) const {
    // Names come from this object, never from stored data; the values are bound.
    auto statement = db.cachedStatement("SELECT \"isDeleted\", \"zoneOwnerName\" FROM " + quotedIdentifier(schemaName()) +
                                        "." + quotedIdentifier(metadataTableName()) +
                                        " WHERE \"recordType\" = ? AND \"recordPrimaryKey\" = ? ORDER BY rowid LIMIT 1");
    statement->bindAll(tableName, primaryKey);
    if (!statement->step()) return std::nullopt;
    const Row row = statement->row();
    return SyncRecordMetadata{row.read<bool>(0), row.read<std::string>(1), std::nullopt};
}

}  // namespace vyre
