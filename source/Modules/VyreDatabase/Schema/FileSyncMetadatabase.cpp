#include "VyreDatabase/Schema/FileSyncMetadatabase.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <utility>

#include "Platform/Cloud/CloudShareArchive.hpp"
#include "Platform/Foundation/Logger.hpp"
#include "VyreDatabase/Schema/SyncedTables.hpp"

namespace vyre {

namespace {

thread_local int trackingPauses = 0;

constexpr std::string_view kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS "vyre_sync"."syncRecordMetadata" ("recordType" TEXT NOT NULL,
  "recordPrimaryKey" TEXT NOT NULL, "zoneName" TEXT NOT NULL, "zoneOwnerName" TEXT NOT NULL,
  "recordName" TEXT NOT NULL, "parentRecordType" TEXT, "parentRecordPrimaryKey" TEXT,
  "lastKnownServerRecord" BLOB, "lastKnownServerRecordAllFields" BLOB, "share" BLOB,
  "isDeleted" INTEGER NOT NULL DEFAULT 0, "pendingChange" INTEGER NOT NULL DEFAULT 0,
  "changeSerial" INTEGER NOT NULL DEFAULT 0, PRIMARY KEY ("recordType", "recordPrimaryKey")) STRICT;
CREATE INDEX IF NOT EXISTS "vyre_sync"."index_syncRecordMetadata_on_recordName"
  ON "syncRecordMetadata" ("recordName", "zoneName", "zoneOwnerName");
CREATE INDEX IF NOT EXISTS "vyre_sync"."index_syncRecordMetadata_on_parent"
  ON "syncRecordMetadata" ("parentRecordType", "parentRecordPrimaryKey");
CREATE INDEX IF NOT EXISTS "vyre_sync"."index_syncRecordMetadata_pending"
  ON "syncRecordMetadata" ("pendingChange") WHERE "pendingChange" <> 0;
CREATE TABLE IF NOT EXISTS "vyre_sync"."syncServerRecords" ("zoneOwnerName" TEXT NOT NULL,
  "zoneName" TEXT NOT NULL, "recordName" TEXT NOT NULL, "recordType" TEXT NOT NULL, "parentRecordName" TEXT,
  "isDeleted" INTEGER NOT NULL, "fields" TEXT, "lamport" INTEGER NOT NULL, "device" TEXT NOT NULL,
  "author" TEXT NOT NULL, "sequence" INTEGER NOT NULL, "entryIndex" INTEGER NOT NULL,
  "needsApply" INTEGER NOT NULL, PRIMARY KEY ("zoneOwnerName", "zoneName", "recordName")) STRICT;
CREATE INDEX IF NOT EXISTS "vyre_sync"."index_syncServerRecords_needsApply"
  ON "syncServerRecords" ("needsApply") WHERE "needsApply" <> 0;
CREATE TABLE IF NOT EXISTS "vyre_sync"."syncJournalCursors" ("zoneOwnerName" TEXT NOT NULL,
  "zoneName" TEXT NOT NULL, "author" TEXT NOT NULL, "device" TEXT NOT NULL, "sequence" INTEGER NOT NULL,
  "hash" TEXT NOT NULL, "frozen" INTEGER NOT NULL,
  PRIMARY KEY ("zoneOwnerName", "zoneName", "author", "device")) STRICT;
CREATE TABLE IF NOT EXISTS "vyre_sync"."syncEngineState" ("key" TEXT PRIMARY KEY NOT NULL,
  "value" TEXT NOT NULL) STRICT;
CREATE TABLE IF NOT EXISTS "vyre_sync"."syncZoneVersions" ("zoneOwnerName" TEXT NOT NULL,
  "zoneName" TEXT NOT NULL, "author" TEXT NOT NULL, "device" TEXT NOT NULL, "sequence" INTEGER NOT NULL,
  "entryIndex" INTEGER NOT NULL, "recordType" TEXT NOT NULL, "recordName" TEXT NOT NULL, "parentRecordName" TEXT,
  "isDeleted" INTEGER NOT NULL, "fields" TEXT, "lamport" INTEGER NOT NULL, "movedTo" TEXT,
  PRIMARY KEY ("zoneOwnerName", "zoneName", "author", "device", "sequence", "entryIndex")) STRICT;
CREATE INDEX IF NOT EXISTS "vyre_sync"."index_syncZoneVersions_on_recordName"
  ON "syncZoneVersions" ("zoneOwnerName", "zoneName", "recordName");
CREATE TABLE IF NOT EXISTS "vyre_sync"."syncFoldedBatches" ("zoneOwnerName" TEXT NOT NULL,
  "zoneName" TEXT NOT NULL, "author" TEXT NOT NULL, "device" TEXT NOT NULL, "sequence" INTEGER NOT NULL,
  "hash" TEXT NOT NULL, PRIMARY KEY ("zoneOwnerName", "zoneName", "author", "device", "sequence")) STRICT;
CREATE TABLE IF NOT EXISTS "vyre_sync"."syncRestoredRows" ("recordType" TEXT NOT NULL,
  "recordPrimaryKey" TEXT NOT NULL, "digest" TEXT NOT NULL, PRIMARY KEY ("recordType", "recordPrimaryKey")) STRICT;
)SQL";

// Columns later versions added to tables an older metadatabase already has.
constexpr std::pair<std::string_view, std::string_view> kAddedColumns[] = {
    {"syncServerRecords", "\"movedTo\" TEXT"},
};

std::string sqlText(std::string_view text) { return "'" + std::string(text) + "'"; }

// The zone of a new metadata row: its parent's (a rule added to a Space in
// another user's zone goes to that zone), else the user's own default zone.
std::string zoneColumn(const SyncedTables::Table& table, std::string_view column, std::string_view fallback,
                       std::string_view row) {
    if (table.parentTable.empty()) return sqlText(fallback);
    return "COALESCE((SELECT \"" + std::string(column) +
           "\" FROM \"vyre_sync\".\"syncRecordMetadata\" WHERE \"recordType\" = " + sqlText(table.parentTable) +
           " AND \"recordPrimaryKey\" = " + std::string(row) + ".\"" + std::string(table.parentColumn) + "\"), " +
           sqlText(fallback) + ")";
}

// The metadata row's values for the row `row` ("NEW" or a table alias).
std::string metadataValues(const SyncedTables::Table& table, std::string_view row) {
    const std::string id = std::string(row) + ".\"id\"";
    const bool root = table.parentTable.empty();
    return sqlText(table.name) + ", " + id + ", " +
           zoneColumn(table, "zoneName", SyncMetadatabase::defaultZoneName, row) + ", " +
           zoneColumn(table, "zoneOwnerName", SyncMetadatabase::currentUserOwnerName, row) + ", upper(" + id +
           ") || " + sqlText(":" + std::string(table.name)) + ", " + (root ? "NULL" : sqlText(table.parentTable)) + ", " +
           (root ? std::string("NULL") : std::string(row) + ".\"" + std::string(table.parentColumn) + "\"") +
           ", 0, 1, 1";
}

constexpr std::string_view kMetadataColumns =
    "(\"recordType\", \"recordPrimaryKey\", \"zoneName\", \"zoneOwnerName\", \"recordName\", \"parentRecordType\", "
    "\"parentRecordPrimaryKey\", \"isDeleted\", \"pendingChange\", \"changeSerial\")";

// Inside a temporary trigger the modified table is named without its schema;
// only "vyre_sync" has one of this name.
std::string markSaved(const SyncedTables::Table& table) {
    return "INSERT INTO \"syncRecordMetadata\" " + std::string(kMetadataColumns) + " VALUES (" +
           metadataValues(table, "NEW") +
           ") ON CONFLICT (\"recordType\", \"recordPrimaryKey\") DO UPDATE SET \"isDeleted\" = 0, "
           "\"pendingChange\" = 1, \"changeSerial\" = \"changeSerial\" + 1, "
           // A row keeps its zone unless it moved to another parent.
           "\"zoneName\" = CASE WHEN \"parentRecordPrimaryKey\" IS excluded.\"parentRecordPrimaryKey\" "
           "THEN \"zoneName\" ELSE excluded.\"zoneName\" END, "
           "\"zoneOwnerName\" = CASE WHEN \"parentRecordPrimaryKey\" IS excluded.\"parentRecordPrimaryKey\" "
           "THEN \"zoneOwnerName\" ELSE excluded.\"zoneOwnerName\" END, "
           "\"parentRecordType\" = excluded.\"parentRecordType\", "
           "\"parentRecordPrimaryKey\" = excluded.\"parentRecordPrimaryKey\";";
}

std::string markDeleted(const SyncedTables::Table& table, std::string_view extraCondition = "") {
    return "UPDATE \"syncRecordMetadata\" SET \"isDeleted\" = 1, \"pendingChange\" = 2, "
           "\"changeSerial\" = \"changeSerial\" + 1 WHERE \"recordType\" = " +
           sqlText(table.name) + " AND \"recordPrimaryKey\" = OLD.\"id\"" + std::string(extraCondition) + ";";
}

std::string triggers(const SyncedTables::Table& table) {
    const std::string on = " ON \"main\".\"" + std::string(table.name) + "\" FOR EACH ROW WHEN vyre_sync_tracking() BEGIN ";
    const std::string prefix = "CREATE TEMP TRIGGER IF NOT EXISTS \"vyre_sync_";
    const std::string name = std::string(table.name) + "\"";
    return prefix + "insert_" + name + " AFTER INSERT" + on + markSaved(table) +
           " SELECT vyre_sync_changed(); END;\n" + prefix + "update_" + name + " AFTER UPDATE" + on +
           markDeleted(table, " AND OLD.\"id\" IS NOT NEW.\"id\"") + " " + markSaved(table) +
           " SELECT vyre_sync_changed(); END;\n" + prefix + "delete_" + name + " AFTER DELETE" + on +
           markDeleted(table) + " SELECT vyre_sync_changed(); END;\n";
}

// A deleted flag set by hand (false, then true) sends the deletion again.
constexpr std::string_view kFlaggedDeletionTrigger = R"SQL(
CREATE TEMP TRIGGER IF NOT EXISTS "vyre_sync_flagged_deletion" AFTER UPDATE OF "isDeleted"
  ON "vyre_sync"."syncRecordMetadata" FOR EACH ROW
  WHEN OLD."isDeleted" = 0 AND NEW."isDeleted" = 1 AND NEW."pendingChange" <> 2 AND vyre_sync_tracking()
BEGIN
  UPDATE "syncRecordMetadata" SET "pendingChange" = 2, "changeSerial" = "changeSerial" + 1
    WHERE "recordType" = NEW."recordType" AND "recordPrimaryKey" = NEW."recordPrimaryKey";
  SELECT vyre_sync_changed();
END;
)SQL";

void createPrivateMetadatabaseFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return;  // there already, or the attach reports why not
    ::fchmod(fd, 0600);
    ::close(fd);
}

void tracking(sqlite3_context* context, int, sqlite3_value**) { sqlite3_result_int(context, trackingPauses == 0); }

}  // namespace

struct FileSyncMetadatabase::Listener {
    std::mutex mutex;
    std::function<void()> callback;

    void notify() {
        std::function<void()> copy;
        {
            std::lock_guard lock(mutex);
            copy = callback;
        }
        if (copy) copy();
    }
    static void changed(sqlite3_context* context, int, sqlite3_value**) {
        (*static_cast<std::shared_ptr<Listener>*>(sqlite3_user_data(context)))->notify();
        sqlite3_result_null(context);
    }
    static void release(void* data) { delete static_cast<std::shared_ptr<Listener>*>(data); }
};

SyncTrackingPause::SyncTrackingPause() { ++trackingPauses; }
SyncTrackingPause::~SyncTrackingPause() { --trackingPauses; }

std::shared_ptr<FileSyncMetadatabase> FileSyncMetadatabase::beside(const std::filesystem::path& databaseFile) {
    return std::make_shared<FileSyncMetadatabase>(databaseFile.parent_path() / fileName);
}

FileSyncMetadatabase::FileSyncMetadatabase(std::filesystem::path file)
    : file_(std::move(file)), listener_(std::make_shared<Listener>()) {}

void FileSyncMetadatabase::setChangeListener(std::function<void()> listener) const {
    std::lock_guard lock(listener_->mutex);
    listener_->callback = std::move(listener);
}

void FileSyncMetadatabase::attach(Database& db, std::string_view) const {
    createPrivateMetadatabaseFile(file_);
    db.execute("ATTACH DATABASE ? AS " + quotedIdentifier(schemaName()), file_.string());
    sqlite3* handle = db.handle();
    if (sqlite3_create_function_v2(handle, "vyre_sync_tracking", 0, SQLITE_UTF8, nullptr, tracking, nullptr, nullptr,
                                   nullptr) != SQLITE_OK ||
        sqlite3_create_function_v2(handle, "vyre_sync_changed", 0, SQLITE_UTF8,
                                   new std::shared_ptr<Listener>(listener_), Listener::changed, nullptr, nullptr,
                                   Listener::release) != SQLITE_OK) {
        throw DatabaseError(sqlite3_errcode(handle), sqlite3_errmsg(handle));
    }
    // Readers only read; the writer, opened first, makes the tables.
    if (db.fetchValue<bool>("PRAGMA query_only").value_or(false)) return;
    db.execute("PRAGMA \"vyre_sync\".journal_mode = WAL");
    db.execute(kSchema);
    for (const auto& [table, column] : kAddedColumns) {
        const std::string name(column.substr(1, column.find('"', 1) - 1));
        const bool present =
            db.fetchValue<bool>("SELECT EXISTS (SELECT 1 FROM pragma_table_info(?, 'vyre_sync') WHERE \"name\" = ?)",
                                table, name)
                .value_or(false);
        if (!present) {
            db.execute("ALTER TABLE \"vyre_sync\"." + quotedIdentifier(table) + " ADD COLUMN " + std::string(column));
        }
    }
}

void FileSyncMetadatabase::prepareWriter(Database& writer) const {
    writer.inTransaction(TransactionKind::immediate, [](Database& db) {
        for (const auto& table : SyncedTables::all()) db.execute(triggers(table));
        db.execute(kFlaggedDeletionTrigger);
        reconcileTracking(db);
    });
}

void FileSyncMetadatabase::reconcileTracking(Database& db) {
    for (const auto& table : SyncedTables::all()) {
        const std::string name = "\"main\".\"" + std::string(table.name) + "\"";
        db.execute("INSERT INTO \"vyre_sync\".\"syncRecordMetadata\" " + std::string(kMetadataColumns) + " SELECT " +
                   metadataValues(table, "\"row\"") + " FROM " + name +
                   " AS \"row\" WHERE NOT EXISTS (SELECT 1 FROM \"vyre_sync\".\"syncRecordMetadata\" AS \"m\" WHERE "
                   "\"m\".\"recordType\" = " +
                   sqlText(table.name) + " AND \"m\".\"recordPrimaryKey\" = \"row\".\"id\")");
        db.execute("UPDATE \"vyre_sync\".\"syncRecordMetadata\" SET \"isDeleted\" = 1, \"pendingChange\" = 2, "
                   "\"changeSerial\" = \"changeSerial\" + 1 WHERE \"recordType\" = " +
                   sqlText(table.name) + " AND \"isDeleted\" = 0 AND NOT EXISTS (SELECT 1 FROM " + name +
                   " AS \"row\" WHERE \"row\".\"id\" = \"syncRecordMetadata\".\"recordPrimaryKey\")");
    }
}

std::optional<SyncRecordMetadata> FileSyncMetadatabase::recordMetadata(Database& db, std::string_view tableName,
                                                                       const UUID& primaryKey) const {
    auto statement = db.cachedStatement(
        "SELECT \"isDeleted\", \"zoneOwnerName\", \"share\" FROM \"vyre_sync\".\"syncRecordMetadata\" "
        "WHERE \"recordType\" = ? AND \"recordPrimaryKey\" = ? ORDER BY rowid LIMIT 1");
    statement->bindAll(tableName, primaryKey);
    if (!statement->step()) return std::nullopt;
    const Row row = statement->row();
    SyncRecordMetadata metadata{row.read<bool>(0), row.read<std::string>(1), std::nullopt};
    const auto archive = row.read<std::optional<Blob>>(2);
    if (!archive) return metadata;
    try {
        const auto share = CloudShareArchive::share(archive->bytes);
        SyncShareFacts facts;
        facts.publicPermission = static_cast<std::int64_t>(share.publicPermission);
        for (const auto& participant : share.participants) {
            const SyncShareFacts::Participant each{static_cast<std::int64_t>(participant.role),
                                                   static_cast<std::int64_t>(participant.acceptanceStatus),
                                                   static_cast<std::int64_t>(participant.permission)};
            facts.participants.push_back(each);
            if (participant.account.userRecordName == share.currentUserRecordName) facts.currentUserParticipant = each;
        }
        metadata.share = std::move(facts);
    } catch (const std::exception& error) {
        static const Logger logger("PersonalSync");
        logger.warning(std::string("a stored share cannot be read: ") + error.what());
    }
    return metadata;
}

}  // namespace vyre
