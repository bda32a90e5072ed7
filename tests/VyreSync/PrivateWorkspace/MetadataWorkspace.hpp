#pragma once

// A migrated workspace database with the real sync metadatabase attached
// (its triggers track every write of the synced tables), whose metadata rows
// the tests also set by hand: what the engine would have recorded about a
// row after sending it, or about a Space shared in by another account.

#include <memory>
#include <optional>
#include <string>

#include "VyreDatabase/Schema/FileSyncMetadatabase.hpp"
#include "VyreDatabase/Schema/SyncServerRecord.hpp"
#include "VyreDatabase/Schema/SyncedTables.hpp"
#include "VyrePersistence/WorkspaceDatabase.hpp"
#include "VyreSync/Engine/PersonalSyncEngine.hpp"
#include "VyreSync/PrivateWorkspace/SyncMetadataRows.hpp"

namespace vyre::test {

// The Spaces and accounts of the private workspace and reseed tests.
inline const UUID kMine = *UUID::parse("6F1D2C3B-4A59-4E8F-9A0B-1C2D3E4F5A6B");    // made here, never synced
inline const UUID kSynced = *UUID::parse("A1B2C3D4-E5F6-4A7B-8C9D-0E1F2A3B4C5D");  // mine, synced
inline const UUID kTheirs = *UUID::parse("0D4E1F2A-3B4C-4D5E-8F60-718293A4B5C6");  // shared in by Alice
inline const UUID kGone = *UUID::parse("B2C3D4E5-F6A7-4B8C-9DAE-1F2A3B4C5D6E");    // a Space deleted meanwhile
inline const std::string kAlice = "_3f2a9c0d1e4b5a6978c0d1e2f3a4b5c6";            // another account
inline const std::string kZone = std::string(PersonalSyncEngine::defaultZoneName);
inline const std::string kMe = std::string(SyncMetadatabase::currentUserOwnerName);

// What the engine knows of one row.
struct Metadata {
    std::string recordType;
    UUID primaryKey;
    std::string owner = std::string(SyncMetadatabase::currentUserOwnerName);
    std::string zoneName = std::string(PersonalSyncEngine::defaultZoneName);
    bool isDeleted = false;
    // The server record: none (never sent), one in the metadata's own zone, or a given column.
    enum class Server { none, confirmed, given } server = Server::none;
    std::string serverRecord{};

    std::string recordName() const { return SyncedTables::recordName(recordType, primaryKey); }
};

inline Metadata confirmed(std::string recordType, const UUID& primaryKey) {
    return {std::move(recordType), primaryKey, std::string(SyncMetadatabase::currentUserOwnerName),
            std::string(PersonalSyncEngine::defaultZoneName), false, Metadata::Server::confirmed};
}

// A server record of `recordType` named `recordName` in the zone (`owner`, `zoneName`).
inline std::string serverRecord(std::string recordType, std::string recordName, std::string owner,
                                std::string zoneName, std::optional<std::string> parent = std::nullopt) {
    SyncServerRecord record;
    record.recordType = std::move(recordType);
    record.recordID = {std::move(recordName), {std::move(owner), std::move(zoneName)}};
    record.parentRecordName = std::move(parent);
    record.changeTag = "1-dddddddd-0000-4000-8000-000000000000";
    return record.encoded();
}

class MetadataWorkspace {
public:
    MetadataWorkspace()
        : sync(std::make_shared<FileSyncMetadatabase>(metadataFolder.file(std::string(FileSyncMetadatabase::fileName)))),
          workspace(sync) {}

    template <class F>
    auto write(F body) -> std::invoke_result_t<F&, Database&> {
        return workspace.pool->write(std::move(body));
    }
    template <class F>
    auto read(F body) -> std::invoke_result_t<F&, Database&> {
        return workspace.pool->read(std::move(body));
    }

    // Sets the row's metadata as given, over what tracking wrote.
    void add(const Metadata& row) {
        write([&](Database& db) { add(db, row); });
    }
    static void add(Database& db, const Metadata& row) {
        const SyncTrackingPause pause;
        std::optional<Blob> server;
        if (row.server == Metadata::Server::confirmed) {
            server = Blob(serverRecord(row.recordType, row.recordName(), row.owner, row.zoneName));
        } else if (row.server == Metadata::Server::given) {
            server = Blob(row.serverRecord);
        }
        db.execute(R"(INSERT INTO "vyre_sync"."syncRecordMetadata" ("recordType", "recordPrimaryKey", "zoneName",
                      "zoneOwnerName", "recordName", "lastKnownServerRecord", "isDeleted") VALUES (?, ?, ?, ?, ?, ?, ?)
                      ON CONFLICT ("recordType", "recordPrimaryKey") DO UPDATE SET "zoneName" = excluded."zoneName",
                      "zoneOwnerName" = excluded."zoneOwnerName", "recordName" = excluded."recordName",
                      "lastKnownServerRecord" = excluded."lastKnownServerRecord", "isDeleted" = excluded."isDeleted")",
                   row.recordType, row.primaryKey, row.zoneName, row.owner, row.recordName(), server, row.isDeleted);
    }
    // As if the engine had never tracked the row.
    void forget(std::string_view recordType, const UUID& primaryKey) {
        write([&](Database& db) {
            const SyncTrackingPause pause;
            db.execute(R"(DELETE FROM "vyre_sync"."syncRecordMetadata" WHERE "recordType" = ? AND "recordPrimaryKey" = ?)",
                       recordType, primaryKey);
        });
    }
    // Nothing pending, as after a send.
    void settle() {
        write([](Database& db) {
            const SyncTrackingPause pause;
            db.execute(R"(UPDATE "vyre_sync"."syncRecordMetadata" SET "pendingChange" = 0)");
        });
    }
    // The engine's pending change of a row: 0 none, 1 save, 2 deletion.
    std::optional<std::int64_t> pendingChange(std::string_view recordType, const UUID& primaryKey) {
        return read([&](Database& db) {
            return db.fetchValue<std::int64_t>(R"(SELECT "pendingChange" FROM "vyre_sync"."syncRecordMetadata"
                                         WHERE "recordType" = ? AND "recordPrimaryKey" = ?)",
                                      recordType, primaryKey);
        });
    }

    std::optional<PersonalSyncEngine::SyncMetadataRow> metadata(std::string_view recordType, const UUID& primaryKey) {
        return read([&](Database& db) { return PersonalSyncEngine::syncMetadata(db, recordType, primaryKey); });
    }

    ScratchFolder metadataFolder;
    std::shared_ptr<FileSyncMetadatabase> sync;
    WorkspaceDatabase workspace;
};

}  // namespace vyre::test
