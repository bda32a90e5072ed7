#pragma once

// The real sync metadatabase: its own SQLite file ("VyreSync.sqlite", 0600)
// beside Vyre.sqlite, attached to every connection as "vyre_sync", holding
//
//   syncRecordMetadata   one row per synchronised row, with the columns the
//                        sync code reads by role (record type, primary key,
//                        zone name and owner, record name, parent type and
//                        key, last known server record and its all-fields
//                        copy, share, deleted flag) and the engine's own
//                        pending change (0 none, 1 save, 2 delete) and change
//                        serial (raised by every tracked change);
//   syncServerRecords    the visible version of every record the engine has
//                        folded from the container, applied or still to apply;
//   syncJournalCursors   how far each journal has been read (its last batch's
//                        sequence and hash, which every batch before it leads to);
//   syncZoneVersions     of zones whose shares judge their entries, every
//                        version the fold keeps, so the next fold starts from it;
//   syncFoldedBatches    the hash of every batch folded of those zones;
//   syncRestoredRows     what each row in step with its zone held when the
//                        local data was last deleted (a digest of its fields),
//                        so a reseed's copy not changed since is known as one;
//   syncEngineState      the engine's small values (clock, accounts).
//
// Change tracking: on the writer connection, once the migrations have run,
// temporary triggers on the 13 synced tables (SyncedTables.hpp) record every
// insert, update and delete, cascaded ones included, as a pending change of
// the row's metadata. An update that writes `id` back (`SET "id" = "id"`, the
// touch) marks the row to send again; a metadata row whose deleted flag goes
// from false to true is sent as a deletion again. The engine pauses tracking
// (SyncTrackingPause) while it applies fetched records or deletes local data.
// Each open marks rows that have no metadata (a workspace from before the
// metadatabase, rows written while nothing tracked them) to be sent, and live
// metadata whose row is gone as deleted.

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "VyreDatabase/Schema/SyncMetadatabase.hpp"

namespace vyre {

class FileSyncMetadatabase final : public SyncMetadatabase {
public:
    static constexpr std::string_view fileName = "VyreSync.sqlite";
    static constexpr std::string_view serverRecordsTableName = "syncServerRecords";
    static constexpr std::string_view journalCursorsTableName = "syncJournalCursors";
    static constexpr std::string_view engineStateTableName = "syncEngineState";

    // The metadatabase of the workspace database file `databaseFile`.
    static std::shared_ptr<FileSyncMetadatabase> beside(const std::filesystem::path& databaseFile);
    explicit FileSyncMetadatabase(std::filesystem::path file);

    const std::filesystem::path& file() const { return file_; }

    void attach(Database& db, std::string_view containerIdentifier) const override;
    void prepareWriter(Database& writer) const override;
    // With the record's share (the archive the engine keeps in "share") as
    // the current user sees it; a share that cannot be read is logged and left out.
    std::optional<SyncRecordMetadata> recordMetadata(Database& db, std::string_view tableName,
                                                     const UUID& primaryKey) const override;

    // Called on the writer's thread whenever tracking recorded a change
    // (once per changed row: keep it cheap). Replaces the previous listener.
    void setChangeListener(std::function<void()> listener) const;

    // Marks rows without metadata to be sent and live metadata without a row
    // as deleted; inside the caller's write.
    static void reconcileTracking(Database& writer);

private:
    struct Listener;
    std::filesystem::path file_;
    std::shared_ptr<Listener> listener_;
};

// While one lives on the writer's thread, writes to the synced tables are
// not tracked.
class SyncTrackingPause {
public:
    SyncTrackingPause();
    ~SyncTrackingPause();
    SyncTrackingPause(const SyncTrackingPause&) = delete;
    SyncTrackingPause& operator=(const SyncTrackingPause&) = delete;
};

}  // namespace vyre
