#include "VyreSync/Engine/SyncRecordStore.hpp"

#include <algorithm>
#include <charconv>
#include <set>

#include <sqlite3.h>

#include "Platform/Database/TableRecord.hpp"
#include "Platform/Foundation/Logger.hpp"
#include "VyreDatabase/Schema/FileSyncMetadatabase.hpp"
#include "VyreDatabase/Schema/SyncServerRecord.hpp"
#include "VyreDatabase/Schema/SyncedTables.hpp"

namespace vyre::SyncRecordStore {

namespace {

constexpr std::string_view kOwner = SyncMetadatabase::currentUserOwnerName;
constexpr std::string_view kClockKey = "clock";

const Logger& logger() {
    static const Logger shared("PersonalSync");
    return shared;
}

std::string localOwner(const std::string& owner, const std::string& me) {
    return owner == me ? std::string(kOwner) : owner;
}

std::string containerOwner(const std::string& owner, const std::string& me) { return owner == kOwner ? me : owner; }

void raiseClock(Database& db, std::int64_t seen) {
    if (seen > clock(db)) setState(db, kClockKey, std::to_string(seen));
}

CloudRecordVersion versionOf(const Row& row, int first) {
    // Columns from `first`: owner, zone, name, type, parent, deleted, fields, lamport, device, author, sequence, index.
    CloudRecordVersion version;
    version.zone = {row.read<std::string>(first), row.read<std::string>(first + 1)};
    version.entry.recordName = row.read<std::string>(first + 2);
    version.entry.recordType = row.read<std::string>(first + 3);
    version.entry.parentRecordName = row.read<std::optional<std::string>>(first + 4);
    version.entry.kind = row.read<bool>(first + 5) ? CloudRecordEntry::Kind::deletion : CloudRecordEntry::Kind::save;
    version.entry.fields = row.read<std::optional<std::string>>(first + 6).value_or("");
    version.entry.lamport = row.read<std::int64_t>(first + 7);
    version.stamp = {version.entry.lamport, row.read<std::string>(first + 8), row.read<std::string>(first + 9),
                     row.read<std::int64_t>(first + 10), row.read<std::int64_t>(first + 11)};
    return version;
}

constexpr std::string_view kVersionColumns =
    "\"zoneOwnerName\", \"zoneName\", \"recordName\", \"recordType\", \"parentRecordName\", \"isDeleted\", "
    "\"fields\", \"lamport\", \"device\", \"author\", \"sequence\", \"entryIndex\"";

struct Metadata {
    int pendingChange = 0;
    std::int64_t changeSerial = 0;
};

std::optional<Metadata> metadata(Database& db, std::string_view type, const std::string& key) {
    auto statement = db.cachedStatement(
        "SELECT \"pendingChange\", \"changeSerial\" FROM \"vyre_sync\".\"syncRecordMetadata\" "
        "WHERE \"recordType\" = ? AND \"recordPrimaryKey\" = ?");
    statement->bindAll(type, key);
    if (!statement->step()) return std::nullopt;
    return Metadata{static_cast<int>(statement->row().read<std::int64_t>(0)), statement->row().read<std::int64_t>(1)};
}

void setServerRecord(Database& db, std::string_view type, const std::string& key, const CloudRecordVersion& version,
                     const std::string& me) {
    db.execute("UPDATE \"vyre_sync\".\"syncRecordMetadata\" SET \"lastKnownServerRecord\" = ?, "
               "\"lastKnownServerRecordAllFields\" = ? WHERE \"recordType\" = ? AND \"recordPrimaryKey\" = ?",
               Blob(serverRecordBlob(version, me, false)), Blob(serverRecordBlob(version, me, true)), type, key);
}

// The metadata of a row the engine wrote from a server version: in step, nothing pending.
void writeAppliedMetadata(Database& db, const SyncedTables::Table& table, const UUID& id,
                          const std::optional<UUID>& parent, const CloudRecordVersion& version, const std::string& me) {
    db.execute(
        "INSERT INTO \"vyre_sync\".\"syncRecordMetadata\" (\"recordType\", \"recordPrimaryKey\", \"zoneName\", "
        "\"zoneOwnerName\", \"recordName\", \"parentRecordType\", \"parentRecordPrimaryKey\", \"lastKnownServerRecord\", "
        "\"lastKnownServerRecordAllFields\", \"isDeleted\", \"pendingChange\") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0) "
        "ON CONFLICT (\"recordType\", \"recordPrimaryKey\") DO UPDATE SET \"zoneName\" = excluded.\"zoneName\", "
        "\"zoneOwnerName\" = excluded.\"zoneOwnerName\", \"recordName\" = excluded.\"recordName\", "
        "\"parentRecordType\" = excluded.\"parentRecordType\", "
        "\"parentRecordPrimaryKey\" = excluded.\"parentRecordPrimaryKey\", "
        "\"lastKnownServerRecord\" = excluded.\"lastKnownServerRecord\", "
        "\"lastKnownServerRecordAllFields\" = excluded.\"lastKnownServerRecordAllFields\", "
        "\"isDeleted\" = excluded.\"isDeleted\", \"pendingChange\" = 0",
        table.name, id.lowercaseString(), version.zone.zoneName, localOwner(version.zone.ownerName, me),
        SyncedTables::recordName(table.name, id),
        parent ? std::optional<std::string>(std::string(table.parentTable)) : std::nullopt,
        parent ? std::optional<std::string>(parent->lowercaseString()) : std::nullopt,
        Blob(serverRecordBlob(version, me, false)), Blob(serverRecordBlob(version, me, true)), version.isDeleted());
}

// Applied: its fields live in the row and the metadata's all-fields copy now.
void markApplied(Database& db, const CloudRecordVersion& version) {
    db.execute("UPDATE \"vyre_sync\".\"syncServerRecords\" SET \"needsApply\" = 0, \"fields\" = NULL "
               "WHERE \"zoneOwnerName\" = ? AND "
               "\"zoneName\" = ? AND \"recordName\" = ?",
               version.zone.ownerName, version.zone.zoneName, version.entry.recordName);
}

// A record deleted in one zone and live in another moved there.
bool movedElsewhere(Database& db, const CloudRecordVersion& version) {
    return db.fetchValue<bool>("SELECT EXISTS (SELECT 1 FROM \"vyre_sync\".\"syncServerRecords\" WHERE \"recordName\" = ? "
                               "AND \"isDeleted\" = 0 AND NOT (\"zoneOwnerName\" = ? AND \"zoneName\" = ?))",
                               version.entry.recordName, version.zone.ownerName, version.zone.zoneName)
        .value_or(false);
}

// Replaces the kept version of the record; with `onlyWhenGreater`, only when this one's stamp is greater
// (the stamp's fields in order).
void upsertVersion(Database& db, const CloudRecordVersion& version, bool needsApply, bool onlyWhenGreater) {
    const auto& entry = version.entry;
    static const std::string statement =
        "INSERT INTO \"vyre_sync\".\"syncServerRecords\" (" + std::string(kVersionColumns) +
        ", \"needsApply\") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT DO UPDATE SET \"recordType\" = excluded.\"recordType\", "
        "\"parentRecordName\" = excluded.\"parentRecordName\", \"isDeleted\" = excluded.\"isDeleted\", "
        "\"fields\" = excluded.\"fields\", \"lamport\" = excluded.\"lamport\", "
        "\"device\" = excluded.\"device\", \"author\" = excluded.\"author\", "
        "\"sequence\" = excluded.\"sequence\", \"entryIndex\" = excluded.\"entryIndex\", "
        "\"needsApply\" = excluded.\"needsApply\"";
    static const std::string whenGreater =
        statement + " WHERE (excluded.\"lamport\", excluded.\"device\", excluded.\"author\", excluded.\"sequence\", "
                    "excluded.\"entryIndex\") > (\"lamport\", \"device\", \"author\", \"sequence\", \"entryIndex\")";
    db.execute(onlyWhenGreater ? whenGreater : statement, version.zone.ownerName, version.zone.zoneName,
               entry.recordName, entry.recordType, entry.parentRecordName, version.isDeleted(),
               version.isDeleted() || !needsApply ? std::nullopt : std::optional<std::string>(entry.fields),
               version.stamp.lamport, version.stamp.device, version.stamp.author, version.stamp.sequence,
               version.stamp.index, needsApply);
}

}  // namespace

std::optional<std::string> state(Database& db, std::string_view key) {
    return db.fetchValue<std::string>("SELECT \"value\" FROM \"vyre_sync\".\"syncEngineState\" WHERE \"key\" = ?", key);
}

void setState(Database& db, std::string_view key, std::string_view value) {
    db.execute("INSERT INTO \"vyre_sync\".\"syncEngineState\" (\"key\", \"value\") VALUES (?, ?) "
               "ON CONFLICT (\"key\") DO UPDATE SET \"value\" = excluded.\"value\"",
               key, value);
}

void removeState(Database& db, std::string_view key) {
    db.execute("DELETE FROM \"vyre_sync\".\"syncEngineState\" WHERE \"key\" = ?", key);
}

std::int64_t clock(Database& db) {
    const auto text = state(db, kClockKey);
    std::int64_t value = 0;
    if (text) std::from_chars(text->data(), text->data() + text->size(), value);
    return value;
}

std::map<CloudJournalID, CloudJournalCursor> cursors(Database& db, const CloudZoneID& zone) {
    std::map<CloudJournalID, CloudJournalCursor> found;
    auto statement = db.cachedStatement(
        "SELECT \"author\", \"device\", \"sequence\", \"hash\", \"frozen\" FROM \"vyre_sync\".\"syncJournalCursors\" "
        "WHERE \"zoneOwnerName\" = ? AND \"zoneName\" = ?");
    statement->bindAll(zone.ownerName, zone.zoneName);
    while (statement->step()) {
        const Row row = statement->row();
        found[{zone, row.read<std::string>(0), row.read<std::string>(1)}] = {
            row.read<std::int64_t>(2), row.read<std::string>(3), row.read<bool>(4)};
    }
    return found;
}

void saveCursor(Database& db, const CloudJournalID& journal, const CloudJournalCursor& cursor) {
    db.execute("INSERT INTO \"vyre_sync\".\"syncJournalCursors\" (\"zoneOwnerName\", \"zoneName\", \"author\", "
               "\"device\", \"sequence\", \"hash\", \"frozen\") VALUES (?, ?, ?, ?, ?, ?, ?) "
               "ON CONFLICT DO UPDATE SET \"sequence\" = excluded.\"sequence\", \"hash\" = excluded.\"hash\", "
               "\"frozen\" = excluded.\"frozen\"",
               journal.zone.ownerName, journal.zone.zoneName, journal.author, journal.device, cursor.sequence,
               cursor.hash, cursor.frozen);
}

std::optional<CloudRecordVersion> visibleVersion(Database& db, const CloudRecordID& id) {
    auto statement = db.cachedStatement("SELECT " + std::string(kVersionColumns) +
                                        " FROM \"vyre_sync\".\"syncServerRecords\" WHERE \"zoneOwnerName\" = ? AND "
                                        "\"zoneName\" = ? AND \"recordName\" = ?");
    statement->bindAll(id.zone.ownerName, id.zone.zoneName, id.recordName);
    if (!statement->step()) return std::nullopt;
    return versionOf(statement->row(), 0);
}

std::size_t fold(Database& db, const std::vector<CloudRecordVersion>& versions, bool applied) {
    // The greatest of each record here first, then against what was folded before.
    std::map<std::pair<CloudZoneID, std::string>, const CloudRecordVersion*> greatest;
    std::int64_t highest = 0;
    for (const auto& version : versions) {
        highest = std::max(highest, version.stamp.lamport);
        auto& slot = greatest[{version.zone, version.entry.recordName}];
        if (!slot || CloudFold::supersedes(version.stamp, slot->stamp)) slot = &version;
    }
    std::size_t changed = 0;
    for (const auto& [key, version] : greatest) {
        upsertVersion(db, *version, !applied, true);
        changed += static_cast<std::size_t>(db.changesCount());
    }
    raiseClock(db, highest);
    return changed;
}

ApplyReport applyServerChanges(Database& db, const std::string& me) {
    std::vector<CloudRecordVersion> waiting;
    {
        auto statement = db.cachedStatement("SELECT " + std::string(kVersionColumns) +
                                            " FROM \"vyre_sync\".\"syncServerRecords\" WHERE \"needsApply\" <> 0");
        while (statement->step()) waiting.push_back(versionOf(statement->row(), 0));
    }
    ApplyReport report;
    if (waiting.empty()) return report;
    const auto depth = [](const CloudRecordVersion& version) {
        const auto named = SyncedTables::parseRecordName(version.entry.recordName);
        return named ? named->table->depth : 0;
    };
    // Deletions first, children before parents; then saves, parents before children.
    std::stable_sort(waiting.begin(), waiting.end(), [&](const auto& a, const auto& b) {
        if (a.isDeleted() != b.isDeleted()) return a.isDeleted();
        return a.isDeleted() ? depth(a) > depth(b) : depth(a) < depth(b);
    });

    const SyncTrackingPause pause;
    bool deletedRows = false;
    for (const auto& version : waiting) {
        const auto& entry = version.entry;
        const auto named = SyncedTables::parseRecordName(entry.recordName);
        if (!named || named->table->name != entry.recordType) {
            logger().warning("ignored the record " + entry.recordName + " of type " + entry.recordType +
                             ": not a row of a synced table");
            markApplied(db, version);
            ++report.refused;
            continue;
        }
        const SyncedTables::Table& table = *named->table;
        const std::string key = named->id.lowercaseString();
        const auto local = metadata(db, table.name, key);
        if (local && local->pendingChange != 0) {
            // The local change goes out after this and wins; the server's version is known meanwhile.
            setServerRecord(db, table.name, key, version, me);
            markApplied(db, version);
            ++report.keptLocal;
            continue;
        }
        if (version.isDeleted() && movedElsewhere(db, version)) {
            // Deleted here because it moved to another zone, whose version stands.
            markApplied(db, version);
            continue;
        }
        if (version.isDeleted()) {
            SyncedTables::deleteRow(db, table, named->id);
            const auto parent = entry.parentRecordName ? SyncedTables::parseRecordName(*entry.parentRecordName)
                                                       : std::nullopt;
            writeAppliedMetadata(db, table, named->id, parent ? std::optional(parent->id) : std::nullopt, version, me);
            markApplied(db, version);
            deletedRows = true;
            ++report.deleted;
            continue;
        }
        auto decoded = SyncedTables::decodeFetchedRecord(entry.recordType, entry.recordName, entry.parentRecordName,
                                                         entry.fields);
        if (const auto* reason = std::get_if<std::string>(&decoded)) {
            logger().warning("ignored the record " + entry.recordName + ": " + *reason);
            markApplied(db, version);
            ++report.refused;
            continue;
        }
        const auto& row = std::get<SyncedTables::Row>(decoded);
        const auto parent = row.parentID();
        try {
            // A failing statement undoes itself: one row the schema refuses holds back no other.
            row.upsert(db);
        } catch (const DatabaseError& error) {
            if (error.extendedResultCode() == SQLITE_CONSTRAINT_FOREIGNKEY) {
                ++report.waiting;  // its parent row is not here yet: stays marked for a later fetch
                continue;
            }
            logger().warning("ignored the record " + entry.recordName + ": " + error.what());
            markApplied(db, version);
            ++report.refused;
            continue;
        }
        writeAppliedMetadata(db, table, named->id, parent, version, me);
        markApplied(db, version);
        ++report.saved;
    }
    // Rows that went with a deleted parent are gone from the server as well.
    if (deletedRows) FileSyncMetadatabase::reconcileTracking(db);
    return report;
}

std::vector<Outgoing> pendingChanges(Database& db, const std::string& me) {
    struct Pending {
        PersonalSyncEngine::RecordKey key;
        CloudZoneID zone;
        std::optional<std::string> parentType, parentKey;
        int change;
        std::int64_t serial;
    };
    std::vector<Pending> pending;
    {
        auto statement = db.cachedStatement(
            "SELECT \"recordType\", \"recordPrimaryKey\", \"zoneOwnerName\", \"zoneName\", \"parentRecordType\", "
            "\"parentRecordPrimaryKey\", \"pendingChange\", \"changeSerial\" FROM \"vyre_sync\".\"syncRecordMetadata\" "
            "WHERE \"pendingChange\" <> 0");
        while (statement->step()) {
            const Row row = statement->row();
            pending.push_back({{row.read<std::string>(0), row.read<std::string>(1)},
                               {containerOwner(row.read<std::string>(2), me), row.read<std::string>(3)},
                               row.read<std::optional<std::string>>(4),
                               row.read<std::optional<std::string>>(5),
                               static_cast<int>(row.read<std::int64_t>(6)),
                               row.read<std::int64_t>(7)});
        }
    }
    std::vector<Outgoing> outgoing;
    outgoing.reserve(pending.size());
    for (auto& change : pending) {
        const auto* table = SyncedTables::find(change.key.recordType);
        const auto id = UUID::parse(change.key.primaryKey);
        if (!table || !id) {
            logger().warning("left out the change of " + change.key.recordType + " " + change.key.primaryKey +
                             ": not a row of a synced table");
            continue;
        }
        Outgoing out{change.key, change.zone, {}, change.serial};
        out.entry.recordType = std::string(table->name);
        out.entry.recordName = SyncedTables::recordName(table->name, *id);
        std::optional<SyncedTables::Row> row;
        if (change.change == 1) row = SyncedTables::Row::read(db, *table, *id);
        if (row) {
            out.entry.kind = CloudRecordEntry::Kind::save;
            out.entry.parentRecordName = row->parentRecordName();
            out.entry.fields = row->fields();
        } else {
            // Deleted, or gone since it was marked: the server's copy goes too.
            out.entry.kind = CloudRecordEntry::Kind::deletion;
            const auto parentID = change.parentKey ? UUID::parse(*change.parentKey) : std::nullopt;
            if (change.parentType && parentID) {
                out.entry.parentRecordName = SyncedTables::recordName(*change.parentType, *parentID);
            }
        }
        outgoing.push_back(std::move(out));
    }
    return outgoing;
}

void confirmSent(Database& db, const std::vector<Outgoing>& sent, const std::vector<CloudBatch>& written,
                 const std::string& me) {
    // The engine's own bookkeeping, not a change to send.
    const SyncTrackingPause pause;
    std::vector<CloudRecordVersion> versions;
    std::size_t next = 0;
    for (const auto& batch : written) {
        // This device's own entries, which the share allowed before they were written.
        for (auto& version : CloudFold::allVersions(batch)) {
            if (next >= sent.size()) break;
            const Outgoing& out = sent[next++];
            // The server's version is known in any case; the mark goes unless the row changed again meanwhile.
            db.execute("UPDATE \"vyre_sync\".\"syncRecordMetadata\" SET \"lastKnownServerRecord\" = ?, "
                       "\"lastKnownServerRecordAllFields\" = ?, "
                       "\"pendingChange\" = CASE WHEN \"changeSerial\" = ? THEN 0 ELSE \"pendingChange\" END, "
                       "\"isDeleted\" = CASE WHEN \"changeSerial\" = ? THEN ? ELSE \"isDeleted\" END "
                       "WHERE \"recordType\" = ? AND \"recordPrimaryKey\" = ?",
                       Blob(serverRecordBlob(version, me, false)), Blob(serverRecordBlob(version, me, true)),
                       out.changeSerial, out.changeSerial, version.isDeleted(), out.key.recordType,
                       out.key.primaryKey);
            versions.push_back(std::move(version));
        }
    }
    fold(db, versions, true);
}

void deleteLocalData(Database& db) {
    {
        const SyncTrackingPause pause;
        auto tables = SyncedTables::all();
        std::stable_sort(tables.begin(), tables.end(), [](const auto& a, const auto& b) { return a.depth > b.depth; });
        for (const auto& table : tables) db.execute("DELETE FROM " + quotedIdentifier(table.name));
        db.execute("DELETE FROM \"vyre_sync\".\"syncRecordMetadata\"");
        db.execute("DELETE FROM \"vyre_sync\".\"syncServerRecords\"");
        db.execute("DELETE FROM \"vyre_sync\".\"syncJournalCursors\"");
    }
    FileSyncMetadatabase::reconcileTracking(db);
}

std::size_t replaceZone(Database& db, const CloudZoneID& zone, const std::vector<CloudRecordVersion>& visible) {
    std::map<std::string, CloudVersionStamp> known;
    {
        auto statement = db.cachedStatement(
            "SELECT \"recordName\", \"lamport\", \"device\", \"author\", \"sequence\", \"entryIndex\" FROM "
            "\"vyre_sync\".\"syncServerRecords\" WHERE \"zoneOwnerName\" = ? AND \"zoneName\" = ?");
        statement->bindAll(zone.ownerName, zone.zoneName);
        while (statement->step()) {
            const Row row = statement->row();
            known[row.read<std::string>(0)] = {row.read<std::int64_t>(1), row.read<std::string>(2),
                                               row.read<std::string>(3), row.read<std::int64_t>(4),
                                               row.read<std::int64_t>(5)};
        }
    }
    std::size_t changed = 0;
    std::int64_t highest = 0;
    for (const auto& version : visible) {
        highest = std::max(highest, version.stamp.lamport);
        const auto found = known.find(version.entry.recordName);
        if (found != known.end()) {
            const bool same = found->second == version.stamp;
            known.erase(found);
            if (same) continue;
        }
        upsertVersion(db, version, true, false);
        ++changed;
    }
    // What no longer counts is gone from the zone.
    for (const auto& [name, stamp] : known) {
        db.execute("UPDATE \"vyre_sync\".\"syncServerRecords\" SET \"isDeleted\" = 1, \"fields\" = NULL, "
                   "\"needsApply\" = 1 WHERE \"zoneOwnerName\" = ? AND \"zoneName\" = ? AND \"recordName\" = ? "
                   "AND \"isDeleted\" = 0",
                   zone.ownerName, zone.zoneName, name);
        changed += static_cast<std::size_t>(db.changesCount());
    }
    raiseClock(db, highest);
    return changed;
}

void forgetZone(Database& db, const CloudZoneID& zone, const std::string& me) {
    const std::string owner = localOwner(zone.ownerName, me);
    {
        const SyncTrackingPause pause;
        std::vector<std::pair<const SyncedTables::Table*, UUID>> rows;
        auto statement = db.cachedStatement(
            "SELECT \"recordType\", \"recordPrimaryKey\" FROM \"vyre_sync\".\"syncRecordMetadata\" "
            "WHERE \"zoneOwnerName\" = ? AND \"zoneName\" = ?");
        statement->bindAll(owner, zone.zoneName);
        while (statement->step()) {
            const auto* table = SyncedTables::find(statement->row().read<std::string>(0));
            const auto id = UUID::parse(statement->row().read<std::string>(1));
            if (table && id) rows.emplace_back(table, *id);
        }
        std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first->depth > b.first->depth; });
        for (const auto& [table, id] : rows) SyncedTables::deleteRow(db, *table, id);
        db.execute("DELETE FROM \"vyre_sync\".\"syncRecordMetadata\" WHERE \"zoneOwnerName\" = ? AND \"zoneName\" = ?",
                   owner, zone.zoneName);
        db.execute("DELETE FROM \"vyre_sync\".\"syncServerRecords\" WHERE \"zoneOwnerName\" = ? AND \"zoneName\" = ?",
                   zone.ownerName, zone.zoneName);
        db.execute("DELETE FROM \"vyre_sync\".\"syncJournalCursors\" WHERE \"zoneOwnerName\" = ? AND \"zoneName\" = ?",
                   zone.ownerName, zone.zoneName);
    }
    FileSyncMetadatabase::reconcileTracking(db);
}

void setShare(Database& db, const std::string& rootRecordName, const std::optional<std::string>& archive) {
    const auto named = SyncedTables::parseRecordName(rootRecordName);
    if (!named) return;
    const SyncTrackingPause pause;
    db.execute("UPDATE \"vyre_sync\".\"syncRecordMetadata\" SET \"share\" = ? WHERE \"recordType\" = ? AND "
               "\"recordPrimaryKey\" = ?",
               archive ? std::optional<Blob>(Blob(*archive)) : std::nullopt, named->table->name,
               named->id.lowercaseString());
}

std::optional<CloudZoneID> zoneOf(Database& db, std::string_view table, const UUID& id, const std::string& me) {
    auto statement = db.cachedStatement(
        "SELECT \"zoneOwnerName\", \"zoneName\" FROM \"vyre_sync\".\"syncRecordMetadata\" WHERE \"recordType\" = ? "
        "AND \"recordPrimaryKey\" = ?");
    statement->bindAll(table, id.lowercaseString());
    if (!statement->step()) return std::nullopt;
    return CloudZoneID{containerOwner(statement->row().read<std::string>(0), me), statement->row().read<std::string>(1)};
}

std::vector<Outgoing> moveHierarchy(Database& db, std::string_view rootTable, const UUID& rootID, const CloudZoneID& to,
                                    const std::string& me) {
    struct Member {
        std::string type, key, zoneOwner, zoneName;
        std::optional<std::string> parentType, parentKey;
        bool sent;
    };
    std::vector<Member> members;
    std::vector<std::pair<std::string, std::string>> frontier{{std::string(rootTable), rootID.lowercaseString()}};
    auto one = db.cachedStatement(
        "SELECT \"recordType\", \"recordPrimaryKey\", \"zoneOwnerName\", \"zoneName\", \"parentRecordType\", "
        "\"parentRecordPrimaryKey\", \"lastKnownServerRecord\" IS NOT NULL FROM \"vyre_sync\".\"syncRecordMetadata\" "
        "WHERE \"recordType\" = ? AND \"recordPrimaryKey\" = ? AND \"isDeleted\" = 0");
    auto children = db.cachedStatement(
        "SELECT \"recordType\", \"recordPrimaryKey\" FROM \"vyre_sync\".\"syncRecordMetadata\" "
        "WHERE \"parentRecordType\" = ? AND \"parentRecordPrimaryKey\" = ? AND \"isDeleted\" = 0");
    while (!frontier.empty()) {
        const auto [type, key] = frontier.back();
        frontier.pop_back();
        one->reset();
        one->bindAll(type, key);
        if (!one->step()) continue;
        const Row row = one->row();
        members.push_back({row.read<std::string>(0), row.read<std::string>(1), row.read<std::string>(2),
                           row.read<std::string>(3), row.read<std::optional<std::string>>(4),
                           row.read<std::optional<std::string>>(5), row.read<bool>(6)});
        children->reset();
        children->bindAll(type, key);
        while (children->step()) frontier.emplace_back(children->row().read<std::string>(0), children->row().read<std::string>(1));
    }
    std::vector<Outgoing> deletions;
    const SyncTrackingPause pause;
    for (const auto& member : members) {
        const CloudZoneID from{containerOwner(member.zoneOwner, me), member.zoneName};
        if (from == to) continue;
        const auto* table = SyncedTables::find(member.type);
        const auto id = UUID::parse(member.key);
        if (!table || !id) continue;
        if (member.sent) {
            Outgoing out{{member.type, member.key}, from, {}, 0};
            out.entry.kind = CloudRecordEntry::Kind::deletion;
            out.entry.recordType = std::string(table->name);
            out.entry.recordName = SyncedTables::recordName(table->name, *id);
            const auto parentID = member.parentKey ? UUID::parse(*member.parentKey) : std::nullopt;
            if (member.parentType && parentID) out.entry.parentRecordName = SyncedTables::recordName(*member.parentType, *parentID);
            deletions.push_back(std::move(out));
        }
        // A new record of the new zone: sent there whole.
        db.execute("UPDATE \"vyre_sync\".\"syncRecordMetadata\" SET \"zoneOwnerName\" = ?, \"zoneName\" = ?, "
                   "\"lastKnownServerRecord\" = NULL, \"lastKnownServerRecordAllFields\" = NULL, \"pendingChange\" = 1, "
                   "\"changeSerial\" = \"changeSerial\" + 1 WHERE \"recordType\" = ? AND \"recordPrimaryKey\" = ?",
                   localOwner(to.ownerName, me), to.zoneName, member.type, member.key);
    }
    return deletions;
}

void revertRefused(Database& db, const std::vector<Outgoing>& refused, const std::string& me) {
    const SyncTrackingPause pause;
    std::set<CloudZoneID> zones;
    for (const auto& out : refused) {
        zones.insert(out.zone);
        const bool held = visibleVersion(db, {out.entry.recordName, out.zone}).has_value();
        db.execute("UPDATE \"vyre_sync\".\"syncRecordMetadata\" SET \"pendingChange\" = 0 WHERE \"recordType\" = ? "
                   "AND \"recordPrimaryKey\" = ?",
                   out.key.recordType, out.key.primaryKey);
        if (held) {
            // Written back from the zone at its next fold.
            db.execute("DELETE FROM \"vyre_sync\".\"syncServerRecords\" WHERE \"zoneOwnerName\" = ? AND \"zoneName\" = ? "
                       "AND \"recordName\" = ?",
                       out.zone.ownerName, out.zone.zoneName, out.entry.recordName);
            continue;
        }
        const auto* table = SyncedTables::find(out.key.recordType);
        const auto id = UUID::parse(out.key.primaryKey);
        if (table && id) SyncedTables::deleteRow(db, *table, *id);
        db.execute("DELETE FROM \"vyre_sync\".\"syncRecordMetadata\" WHERE \"recordType\" = ? AND \"recordPrimaryKey\" = ?",
                   out.key.recordType, out.key.primaryKey);
    }
    for (const auto& zone : zones) {
        db.execute("DELETE FROM \"vyre_sync\".\"syncJournalCursors\" WHERE \"zoneOwnerName\" = ? AND \"zoneName\" = ?",
                   zone.ownerName, zone.zoneName);
    }
    (void)me;
    FileSyncMetadatabase::reconcileTracking(db);
}

std::string serverRecordBlob(const CloudRecordVersion& version, const std::string& me, bool withFields) {
    SyncServerRecord record;
    record.recordType = version.entry.recordType;
    record.recordID = {version.entry.recordName, {localOwner(version.zone.ownerName, me), version.zone.zoneName}};
    record.parentRecordName = version.entry.parentRecordName;
    record.changeTag = version.stamp.changeTag();
    record.isDeleted = version.isDeleted();
    if (withFields && !version.isDeleted()) record.fields = version.entry.fields;
    return record.encoded();
}

}  // namespace vyre::SyncRecordStore
