#include "VyreSync/Engine/SyncRecordStore.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <set>

#include <sqlite3.h>

#include "Platform/Cloud/CloudShareArchive.hpp"
#include "Platform/Database/TableRecord.hpp"
#include "Platform/Foundation/Logger.hpp"
#include "VyreDatabase/Schema/FileSyncMetadatabase.hpp"
#include "VyreDatabase/Schema/SyncServerRecord.hpp"
#include "VyreDatabase/Schema/SyncedTables.hpp"

namespace vyre::SyncRecordStore {

namespace {

constexpr std::string_view kRecordOwner = SyncMetadatabase::currentUserOwnerName;
constexpr std::string_view kClockKey = "clock";

const Logger& logger() {
    static const Logger shared("PersonalSync");
    return shared;
}

std::string localOwner(const std::string& owner, const std::string& me) {
    return owner == me ? std::string(kRecordOwner) : owner;
}

std::string containerOwner(const std::string& owner, const std::string& me) { return owner == kRecordOwner ? me : owner; }

// How far what a device folds raises its clock at most. What a zone shows
// never depends on a reader's clock (a zone's owner's versions count as
// signed, whatever their stamps within the format's limit), but a stamp far
// ahead must not spend the stamps this device writes with in every zone:
// past this, it still has more than it ever writes.
constexpr std::int64_t kClockCeiling = CloudBatchFile::maximumStamp / 2;

void raiseClock(Database& db, std::int64_t seen) {
    seen = std::min(seen, kClockCeiling);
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
    if (version.isDeleted()) version.entry.movedTo = row.read<std::optional<std::string>>(first + 12);
    return version;
}

constexpr std::string_view kVersionColumns =
    "\"zoneOwnerName\", \"zoneName\", \"recordName\", \"recordType\", \"parentRecordName\", \"isDeleted\", "
    "\"fields\", \"lamport\", \"device\", \"author\", \"sequence\", \"entryIndex\", \"movedTo\"";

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

void forgetMetadata(Database& db, std::string_view type, const std::string& key) {
    db.execute("DELETE FROM \"vyre_sync\".\"syncRecordMetadata\" WHERE \"recordType\" = ? AND \"recordPrimaryKey\" = ?",
               type, key);
}

// Applied: its fields live in the row and the metadata's all-fields copy now.
void markApplied(Database& db, const CloudRecordVersion& version) {
    db.execute("UPDATE \"vyre_sync\".\"syncServerRecords\" SET \"needsApply\" = 0, \"fields\" = NULL "
               "WHERE \"zoneOwnerName\" = ? AND "
               "\"zoneName\" = ? AND \"recordName\" = ?",
               version.zone.ownerName, version.zone.zoneName, version.entry.recordName);
}

// A record deleted in one zone and live in another of its owner's, by the owner's own version there, moved there:
// only the owner's devices move records between its zones, and a participant's save of the record's name in a
// shared zone keeps no deletion of the owner's from applying.
bool movedElsewhere(Database& db, const CloudRecordVersion& version) {
    return db.fetchValue<bool>("SELECT EXISTS (SELECT 1 FROM \"vyre_sync\".\"syncServerRecords\" WHERE \"recordName\" = ? "
                               "AND \"isDeleted\" = 0 AND \"zoneOwnerName\" = ? AND \"author\" = ? AND \"zoneName\" <> ?)",
                               version.entry.recordName, version.zone.ownerName, version.zone.ownerName,
                               version.zone.zoneName)
        .value_or(false);
}

// Replaces the kept version of the record; with `onlyWhenGreater`, only when this one's stamp is greater
// (the stamp's fields in order).
void upsertVersion(Database& db, const CloudRecordVersion& version, bool needsApply, bool onlyWhenGreater) {
    const auto& entry = version.entry;
    static const std::string statement =
        "INSERT INTO \"vyre_sync\".\"syncServerRecords\" (" + std::string(kVersionColumns) +
        ", \"needsApply\") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT DO UPDATE SET \"recordType\" = excluded.\"recordType\", \"movedTo\" = excluded.\"movedTo\", "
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
               version.stamp.index, version.isDeleted() ? entry.movedTo : std::nullopt, needsApply);
}


std::string refoldKey(const CloudZoneID& zone) { return "refold/" + zone.ownerName + "/" + zone.zoneName; }

void deleteZoneFold(Database& db, const CloudZoneID& zone) {
    for (const char* table : {"syncJournalCursors", "syncZoneVersions", "syncFoldedBatches"}) {
        db.execute(std::string("DELETE FROM \"vyre_sync\".\"") + table +
                       "\" WHERE \"zoneOwnerName\" = ? AND \"zoneName\" = ?",
                   zone.ownerName, zone.zoneName);
    }
    removeState(db, refoldKey(zone));
}

constexpr std::string_view kAcceptedShares = "acceptedShares";
constexpr std::string_view kSpaceZonePrefix = "Space-";
constexpr std::string_view kSpaceRecordTable = "spaceRecords";

// What a zone's versions may reach of the rows here.
class Walls {
public:
    Walls(Database& db, std::string me, std::string_view ownZoneName)
        : me_(std::move(me)), ownZone_{me_, std::string(ownZoneName)} {
        for (const auto& share : acceptedShares(db)) roots_[share.zone] = share.rootRecordName;
    }

    // Why the version may not change the rows here; nothing when it may.
    // `row` is the decoded row of a save.
    std::optional<std::string> refusal(Database& db, const CloudRecordVersion& version, const SyncedTables::Table& table,
                                       const UUID& id, const SyncedTables::Row* row) const {
        const CloudZoneID& zone = version.zone;
        const bool ownDefault = zone == ownZone_;
        if (const auto local = otherZone(db, version, table, id)) {
            return "it names a row of the zone " + local->ownerName + "/" + local->zoneName;
        }
        if (table.isPrivate && !ownDefault) return "a private record outside the account's own zone";
        if (!row) return std::nullopt;
        if (table.parentTable.empty()) {
            if (ownDefault) return std::nullopt;
            const auto root = rootOf(zone);
            if (!root || *root != version.entry.recordName) return std::string("a root other than the zone's");
            return std::nullopt;
        }
        // Up the parent columns of the rows here to the root the row hangs from.
        const SyncedTables::Table* parentTable = SyncedTables::find(table.parentTable);
        std::optional<UUID> parentID = row->parentID();
        for (int depth = 0; parentTable && parentID && depth < 8; ++depth) {
            if (ownDefault) {
                // Rows of the account's own zones; a parent not here yet waits.
                const auto parentZone = zoneOf(db, parentTable->name, *parentID, me_);
                if (parentZone && parentZone->ownerName != me_) return std::string("its parent is a row of another account");
                return std::nullopt;
            }
            if (parentTable->parentTable.empty()) {
                const auto root = rootOf(zone);
                if (!root || *root != SyncedTables::recordName(parentTable->name, *parentID)) {
                    return "it hangs from " + SyncedTables::recordName(parentTable->name, *parentID) +
                           ", not from the zone's root";
                }
                return std::nullopt;
            }
            const auto parentRow = SyncedTables::Row::read(db, *parentTable, *parentID);
            if (!parentRow) return std::nullopt;  // not here yet: the record waits for it
            parentID = parentRow->parentID();
            parentTable = SyncedTables::find(parentTable->parentTable);
        }
        return std::string("its parents lead nowhere");
    }

    // A row, or a deleted row's metadata, stays in its zone: only this
    // account's own devices move rows between this account's zones (sharing).
    // The zone the version may not reach the row in, if any.
    std::optional<CloudZoneID> otherZone(Database& db, const CloudRecordVersion& version,
                                         const SyncedTables::Table& table, const UUID& id) const {
        const auto local = zoneOf(db, table.name, id, me_);
        if (!local || *local == version.zone) return std::nullopt;
        const bool ownMove = version.stamp.author == me_ && version.zone.ownerName == me_ && local->ownerName == me_;
        if (ownMove) return std::nullopt;
        return local;
    }

private:
    // The one root of a zone other than the account's own default zone.
    std::optional<std::string> rootOf(const CloudZoneID& zone) const {
        if (zone.ownerName == me_) {
            if (!zone.zoneName.starts_with(kSpaceZonePrefix)) return std::nullopt;
            const auto id = UUID::parse(std::string_view(zone.zoneName).substr(kSpaceZonePrefix.size()));
            if (!id) return std::nullopt;
            return SyncedTables::recordName(kSpaceRecordTable, *id);
        }
        const auto found = roots_.find(zone);
        return found == roots_.end() ? std::nullopt : std::optional(found->second);
    }

    std::string me_;
    CloudZoneID ownZone_;
    std::map<CloudZoneID, std::string> roots_;
};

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

namespace {

// One share a line: the zone's owner and name, the share's name, its root's record name.
std::vector<AcceptedShare> sharesOf(const std::string& text) {
    std::vector<AcceptedShare> found;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        std::vector<std::string> parts;
        std::size_t from = 0;
        for (std::size_t space; (space = line.find(' ', from)) != std::string::npos; from = space + 1) {
            parts.push_back(line.substr(from, space - from));
        }
        parts.push_back(line.substr(from));
        if (parts.size() == 4) found.push_back({{parts[0], parts[1]}, parts[2], parts[3]});
    }
    return found;
}

std::string keptSharesKey(const std::string& account) { return std::string(kAcceptedShares) + "/" + account; }

}  // namespace

std::vector<AcceptedShare> acceptedShares(Database& db) { return sharesOf(state(db, kAcceptedShares).value_or("")); }

void setAcceptedShares(Database& db, const std::vector<AcceptedShare>& shares) {
    std::string text;
    for (const auto& share : shares) {
        text += share.zone.ownerName + " " + share.zone.zoneName + " " + share.shareName + " " + share.rootRecordName + "\n";
    }
    setState(db, kAcceptedShares, text);
}

void keepAcceptedShares(Database& db, const std::string& account) {
    if (account.empty()) return;
    setState(db, keptSharesKey(account), state(db, kAcceptedShares).value_or(""));
}

void rejoinKeptShares(Database& db, const std::string& account) {
    if (account.empty()) return;
    const auto key = keptSharesKey(account);
    const auto kept = state(db, key);
    if (!kept) return;
    auto shares = acceptedShares(db);  // one joined since stays as it is
    for (const auto& share : sharesOf(*kept)) {
        const auto sameZone = [&](const AcceptedShare& each) { return each.zone == share.zone; };
        if (std::none_of(shares.begin(), shares.end(), sameZone)) shares.push_back(share);
    }
    setAcceptedShares(db, shares);
    removeState(db, key);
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

ApplyReport applyServerChanges(Database& db, const std::string& me, std::string_view ownZoneName) {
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

    const Walls walls(db, me, ownZoneName);
    const SyncTrackingPause pause;
    bool deletedRows = false;
    const auto refuse = [&](const CloudRecordVersion& version, const std::string& reason) {
        logger().warning("refused the record " + version.entry.recordName + " from " + version.stamp.author +
                         " in the zone " + version.zone.ownerName + "/" + version.zone.zoneName + ": " + reason);
        markApplied(db, version);
        ++report.refused;
    };
    for (const auto& version : waiting) {
        const auto& entry = version.entry;
        const auto named = SyncedTables::parseRecordName(entry.recordName);
        if (!named || named->table->name != entry.recordType) {
            refuse(version, "not a row of a synced table");
            continue;
        }
        const SyncedTables::Table& table = *named->table;
        if (entry.recordName != SyncedTables::recordName(table.name, named->id)) {
            refuse(version, "its name is not spelled as writers spell it");
            continue;
        }
        std::optional<SyncedTables::Row> row;
        if (!version.isDeleted()) {
            auto decoded = SyncedTables::decodeFetchedRecord(entry.recordType, entry.recordName, entry.parentRecordName,
                                                             entry.fields);
            if (const auto* reason = std::get_if<std::string>(&decoded)) {
                refuse(version, *reason);
                continue;
            }
            row = std::move(std::get<SyncedTables::Row>(decoded));
        }
        if (const auto reason = walls.refusal(db, version, table, named->id, row ? &*row : nullptr)) {
            if (const auto kept = walls.otherZone(db, version, table, named->id)) {
                if (report.misplaced++ == 0) {
                    report.firstMisplaced = entry.recordName + " in " + version.zone.ownerName + "/" +
                                            version.zone.zoneName + ", kept in " + kept->ownerName + "/" + kept->zoneName;
                }
            }
            refuse(version, *reason);
            continue;
        }
        const std::string key = named->id.lowercaseString();
        if (version.isDeleted() && entry.movedTo && version.zone.ownerName == me && version.stamp.author == me) {
            // Moved to another zone of this account's (sharing): the row stays, of that zone from now on, and
            // takes that zone's version when it arrives. Nothing that hangs from it goes.
            db.execute("UPDATE \"vyre_sync\".\"syncRecordMetadata\" SET \"zoneName\" = ? WHERE \"recordType\" = ? "
                       "AND \"recordPrimaryKey\" = ? AND \"zoneName\" = ? AND \"zoneOwnerName\" = ?",
                       *entry.movedTo, table.name, key, version.zone.zoneName, std::string(kRecordOwner));
            markApplied(db, version);
            continue;
        }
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
            // A settled deletion leaves no metadata, as the service does once its server has it.
            forgetMetadata(db, table.name, key);
            markApplied(db, version);
            deletedRows = true;
            ++report.deleted;
            continue;
        }
        const auto parent = row->parentID();
        try {
            // A failing statement undoes itself: one row the schema refuses holds back no other.
            row->upsert(db);
        } catch (const DatabaseError& error) {
            if (error.extendedResultCode() == SQLITE_CONSTRAINT_FOREIGNKEY) {
                ++report.waiting;  // its parent row is not here yet: stays marked for a later fetch
                continue;
            }
            refuse(version, error.what());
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
            // A deletion the container has is settled: no metadata is left to read as work to do.
            db.execute("DELETE FROM \"vyre_sync\".\"syncRecordMetadata\" WHERE \"recordType\" = ? AND "
                       "\"recordPrimaryKey\" = ? AND \"isDeleted\" <> 0 AND \"pendingChange\" = 0",
                       out.key.recordType, out.key.primaryKey);
            versions.push_back(std::move(version));
        }
    }
    fold(db, versions, true);
}

namespace {

// What a row's fields come to, stable from build to build (FNV-1a, 64 bits).
std::string fieldsDigest(std::string_view fields) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const unsigned char byte : fields) {
        hash ^= byte;
        hash *= 0x100000001b3ULL;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

std::optional<std::string> rowDigest(Database& db, const SyncedTables::Table& table, const UUID& id) {
    const auto row = SyncedTables::Row::read(db, table, id);
    if (!row) return std::nullopt;
    return fieldsDigest(row->fields());
}

// The rows in step with their zones (sent or fetched, nothing pending), by content, replacing what an earlier
// deletion noted only when some are: a clean-up that stops after the deletion and runs again finds none.
void noteRowsInStep(Database& db) {
    std::vector<std::pair<std::string, std::string>> keys;
    {
        auto statement = db.cachedStatement(
            "SELECT \"recordType\", \"recordPrimaryKey\" FROM \"vyre_sync\".\"syncRecordMetadata\" WHERE "
            "\"pendingChange\" = 0 AND \"isDeleted\" = 0 AND \"lastKnownServerRecord\" IS NOT NULL");
        while (statement->step()) keys.emplace_back(statement->row().read<std::string>(0), statement->row().read<std::string>(1));
    }
    if (keys.empty()) return;
    db.execute("DELETE FROM \"vyre_sync\".\"syncRestoredRows\"");
    for (const auto& [type, key] : keys) {
        const auto* table = SyncedTables::find(type);
        const auto id = UUID::parse(key);
        if (!table || !id) continue;
        if (const auto digest = rowDigest(db, *table, *id)) {
            db.execute("INSERT OR REPLACE INTO \"vyre_sync\".\"syncRestoredRows\" (\"recordType\", \"recordPrimaryKey\", "
                       "\"digest\") VALUES (?, ?, ?)",
                       type, key, *digest);
        }
    }
}

}  // namespace

void deleteLocalData(Database& db) {
    {
        const SyncTrackingPause pause;
        noteRowsInStep(db);
        auto tables = SyncedTables::all();
        std::stable_sort(tables.begin(), tables.end(), [](const auto& a, const auto& b) { return a.depth > b.depth; });
        for (const auto& table : tables) db.execute("DELETE FROM " + quotedIdentifier(table.name));
        db.execute("DELETE FROM \"vyre_sync\".\"syncRecordMetadata\"");
        db.execute("DELETE FROM \"vyre_sync\".\"syncServerRecords\"");
        db.execute("DELETE FROM \"vyre_sync\".\"syncJournalCursors\"");
        db.execute("DELETE FROM \"vyre_sync\".\"syncZoneVersions\"");
        db.execute("DELETE FROM \"vyre_sync\".\"syncFoldedBatches\"");
        db.execute("DELETE FROM \"vyre_sync\".\"syncEngineState\" WHERE \"key\" LIKE 'refold/%'");
    }
    FileSyncMetadatabase::reconcileTracking(db);
}

std::size_t replaceZone(Database& db, const CloudZoneID& zone, const std::vector<CloudRecordVersion>& visible,
                        const std::function<std::optional<std::string>(const CloudRecordVersion&)>& fieldsOf,
                        std::vector<CloudRecordVersion>* withoutFields) {
    // Per record the stamp kept and whether it is kept as deleted.
    std::map<std::string, std::pair<CloudVersionStamp, bool>> known;
    {
        auto statement = db.cachedStatement(
            "SELECT \"recordName\", \"lamport\", \"device\", \"author\", \"sequence\", \"entryIndex\", \"isDeleted\" "
            "FROM \"vyre_sync\".\"syncServerRecords\" WHERE \"zoneOwnerName\" = ? AND \"zoneName\" = ?");
        statement->bindAll(zone.ownerName, zone.zoneName);
        while (statement->step()) {
            const Row row = statement->row();
            known[row.read<std::string>(0)] = {{row.read<std::int64_t>(1), row.read<std::string>(2),
                                                row.read<std::string>(3), row.read<std::int64_t>(4),
                                                row.read<std::int64_t>(5)},
                                               row.read<bool>(6)};
        }
    }
    std::size_t changed = 0;
    for (const auto& version : visible) {
        const auto found = known.find(version.entry.recordName);
        if (found != known.end()) {
            // A record marked deleted because it went missing keeps its stamp: it is back when it shows again.
            const bool same = found->second.first == version.stamp && found->second.second == version.isDeleted();
            known.erase(found);
            if (same) continue;
        }
        if (!version.isDeleted() && version.entry.fields.empty()) {
            // A version folded without its fields: those kept here, or none now (the record stays as it is).
            auto fields = fieldsOf ? fieldsOf(version) : std::nullopt;
            if (!fields) {
                if (withoutFields) withoutFields->push_back(version);
                continue;
            }
            CloudRecordVersion whole = version;
            whole.entry.fields = std::move(*fields);
            upsertVersion(db, whole, true, false);
            ++changed;
            continue;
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
    return changed;
}

// --- Zones folded whole ------------------------------------------------------

namespace {

std::string authorsKey(const CloudZoneID& zone) { return "authors/" + zone.ownerName + "/" + zone.zoneName; }

bool hasKeptFold(Database& db, const CloudZoneID& zone) {
    return db.fetchValue<bool>("SELECT EXISTS (SELECT 1 FROM \"vyre_sync\".\"syncFoldedBatches\" WHERE "
                               "\"zoneOwnerName\" = ? AND \"zoneName\" = ?)",
                               zone.ownerName, zone.zoneName)
        .value_or(false);
}

bool isBookkeeping(const CloudRecordEntry& entry) {
    return entry.recordType == CloudShare::recordType || entry.recordType == CloudShare::acceptanceRecordType;
}

// A participant's save of a record of a synced table that no reader can make
// a row of: its fields name another id, table or parent than its entry. It
// counts for nothing on every reader alike; counted, it would hide the
// record's version everywhere, the readers that hold its row keeping it and
// the others never getting it.
bool countsForNothing(const CloudZoneID& zone, const CloudRecordVersion& version) {
    const auto& entry = version.entry;
    if (version.stamp.author == zone.ownerName || entry.kind != CloudRecordEntry::Kind::save || isBookkeeping(entry)) {
        return false;
    }
    if (!SyncedTables::find(entry.recordType) && !SyncedTables::parseRecordName(entry.recordName)) return false;
    return std::holds_alternative<std::string>(
        SyncedTables::decodeFetchedRecord(entry.recordType, entry.recordName, entry.parentRecordName, entry.fields));
}

// A version of another author than the owner, not an acceptance, kept with its fields.
struct KeptWithFields {
    std::string recordName;
    CloudVersionStamp stamp;
};

// What earlier folds kept of the zone: enough to judge (the fields only of
// shares and acceptances, which judgements read), and every batch's hash.
// The versions kept with their fields go to `withFields`.
CloudZoneFold keptFold(Database& db, const CloudZoneID& zone, std::vector<KeptWithFields>* withFields = nullptr) {
    CloudZoneFold fold;
    fold.setKeepsFields(false);
    {
        auto statement = db.cachedStatement(
            "SELECT \"author\", \"device\", \"sequence\", \"entryIndex\", \"recordType\", \"recordName\", "
            "\"parentRecordName\", \"isDeleted\", CASE WHEN \"recordType\" IN (?, ?) THEN \"fields\" END, \"lamport\", "
            "\"movedTo\", \"fields\" IS NOT NULL FROM \"vyre_sync\".\"syncZoneVersions\" "
            "WHERE \"zoneOwnerName\" = ? AND \"zoneName\" = ?");
        statement->bindAll(CloudShare::recordType, CloudShare::acceptanceRecordType, zone.ownerName, zone.zoneName);
        while (statement->step()) {
            const Row row = statement->row();
            CloudRecordVersion version;
            version.zone = zone;
            version.entry.kind = row.read<bool>(7) ? CloudRecordEntry::Kind::deletion : CloudRecordEntry::Kind::save;
            version.entry.recordType = row.read<std::string>(4);
            version.entry.recordName = row.read<std::string>(5);
            version.entry.parentRecordName = row.read<std::optional<std::string>>(6);
            version.entry.fields = row.read<std::optional<std::string>>(8).value_or("");
            version.entry.lamport = row.read<std::int64_t>(9);
            version.entry.movedTo = row.read<std::optional<std::string>>(10);
            version.stamp = {version.entry.lamport, row.read<std::string>(1), row.read<std::string>(0),
                             row.read<std::int64_t>(2), row.read<std::int64_t>(3)};
            if (withFields && row.read<bool>(11) && version.stamp.author != zone.ownerName &&
                version.entry.recordType != CloudShare::acceptanceRecordType) {
                withFields->push_back({version.entry.recordName, version.stamp});
            }
            fold.addVersion(std::move(version));
        }
    }
    auto statement = db.cachedStatement(
        "SELECT \"author\", \"device\", \"sequence\", \"hash\" FROM \"vyre_sync\".\"syncFoldedBatches\" "
        "WHERE \"zoneOwnerName\" = ? AND \"zoneName\" = ?");
    statement->bindAll(zone.ownerName, zone.zoneName);
    while (statement->step()) {
        const Row row = statement->row();
        fold.addBatchHash({zone, row.read<std::string>(0), row.read<std::string>(1)}, row.read<std::int64_t>(2),
                          row.read<std::string>(3));
    }
    // Versions read from now on come whole: their fields are what the zone's rows are made from.
    fold.setKeepsFields(true);
    return fold;
}

bool isVisible(const CloudZoneFold& fold, const CloudZoneID& zone, const CloudRecordVersion& version) {
    const auto* shown = fold.find(zone, version.entry.recordName);
    return shown && shown->stamp == version.stamp;
}

void insertKept(Database& db, const CloudZoneID& zone, const CloudRecordVersion& version, bool withFields) {
    const auto& entry = version.entry;
    db.execute("INSERT INTO \"vyre_sync\".\"syncZoneVersions\" (\"zoneOwnerName\", \"zoneName\", \"author\", "
               "\"device\", \"sequence\", \"entryIndex\", \"recordType\", \"recordName\", \"parentRecordName\", "
               "\"isDeleted\", \"fields\", \"lamport\", \"movedTo\") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
               "ON CONFLICT DO NOTHING",
               zone.ownerName, zone.zoneName, version.stamp.author, version.stamp.device, version.stamp.sequence,
               version.stamp.index, entry.recordType, entry.recordName, entry.parentRecordName, version.isDeleted(),
               version.isDeleted() || !withFields ? std::nullopt : std::optional<std::string>(entry.fields),
               entry.lamport, version.isDeleted() ? entry.movedTo : std::nullopt);
}

// Keeps what the batches bring for the zone's next folds, as little as still
// decides them: every batch's hash; of the owner's versions the greatest per
// record; of another author's, its acceptances and the versions written
// inside a span a share gives it (nothing else of it can ever count) that no
// greater one of the owner's hides for good, with their fields only while
// they are visible, since stamp, place and parent are what a judgement
// reads. What stops being visible gives up its fields (`withFields`: those
// kept with them, as keptFold found them); what a share's change leaves
// outside every span goes.
void keepBatches(Database& db, const CloudZoneID& zone, const std::vector<CloudBatch>& batches,
                 const std::vector<std::vector<bool>>& countNothing, const CloudZoneFold& fold,
                 const std::vector<KeptWithFields>& withFields) {
    std::set<std::string> ownersRecords;
    bool sharesChanged = false;
    for (std::size_t b = 0; b < batches.size(); ++b) {
        const auto& batch = batches[b];
        const auto& journal = batch.header.journal;
        db.execute("INSERT INTO \"vyre_sync\".\"syncFoldedBatches\" (\"zoneOwnerName\", \"zoneName\", \"author\", "
                   "\"device\", \"sequence\", \"hash\") VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT DO NOTHING",
                   zone.ownerName, zone.zoneName, journal.author, journal.device, batch.header.sequence, batch.hash);
        const bool owner = journal.author == zone.ownerName;
        const bool counts = owner || fold.inSpan(zone, journal.author, journal.device, batch.header.sequence);
        for (const auto& version : CloudFold::allVersions(batch)) {
            if (countNothing[b][static_cast<std::size_t>(version.stamp.index)]) continue;
            if (owner) {
                ownersRecords.insert(version.entry.recordName);
                sharesChanged = sharesChanged || version.entry.recordType == CloudShare::recordType;
                insertKept(db, zone, version, true);
                continue;
            }
            const bool acceptance = version.entry.recordType == CloudShare::acceptanceRecordType;
            if (!counts && !acceptance) continue;
            const auto* owners = fold.ownersVersion(zone, version.entry.recordName);
            if (owners && CloudFold::supersedes(owners->stamp, version.stamp)) continue;  // never visible
            insertKept(db, zone, version, acceptance || isVisible(fold, zone, version));
        }
    }
    for (const auto& name : ownersRecords) {
        // Of the owner's versions the greatest, and nobody's that it hides for good.
        const auto* owners = fold.ownersVersion(zone, name);
        if (!owners) continue;
        const auto& stamp = owners->stamp;
        db.execute("DELETE FROM \"vyre_sync\".\"syncZoneVersions\" WHERE \"zoneOwnerName\" = ?1 AND \"zoneName\" = ?2 "
                   "AND \"recordName\" = ?3 AND (\"lamport\", \"device\", \"author\", \"sequence\", \"entryIndex\") < "
                   "(?4, ?5, ?6, ?7, ?8)",
                   zone.ownerName, zone.zoneName, name, stamp.lamport, stamp.device, stamp.author, stamp.sequence,
                   stamp.index);
    }
    struct Place {
        std::string author, device;
        std::int64_t sequence;
    };
    if (sharesChanged) {
        // A span closed: what lies past it never counts again.
        std::vector<Place> outside;
        auto statement = db.cachedStatement(
            "SELECT DISTINCT \"author\", \"device\", \"sequence\" FROM \"vyre_sync\".\"syncZoneVersions\" WHERE "
            "\"zoneOwnerName\" = ?1 AND \"zoneName\" = ?2 AND \"author\" <> ?1 AND \"recordType\" <> ?3");
        statement->bindAll(zone.ownerName, zone.zoneName, CloudShare::acceptanceRecordType);
        while (statement->step()) {
            const Row row = statement->row();
            Place place{row.read<std::string>(0), row.read<std::string>(1), row.read<std::int64_t>(2)};
            if (!fold.inSpan(zone, place.author, place.device, place.sequence)) outside.push_back(std::move(place));
        }
        for (const auto& place : outside) {
            db.execute("DELETE FROM \"vyre_sync\".\"syncZoneVersions\" WHERE \"zoneOwnerName\" = ? AND \"zoneName\" = ? "
                       "AND \"author\" = ? AND \"device\" = ? AND \"sequence\" = ? AND \"recordType\" <> ?",
                       zone.ownerName, zone.zoneName, place.author, place.device, place.sequence,
                       CloudShare::acceptanceRecordType);
        }
    }
    // The visible stamps by record name, in the fold's order: looked up without a key to build.
    std::vector<std::pair<std::string_view, const CloudVersionStamp*>> shown;
    for (const auto& [key, version] : fold.visible()) {
        if (key.first == zone) shown.emplace_back(key.second, &version.stamp);
    }
    for (const auto& held : withFields) {
        const auto found = std::lower_bound(shown.begin(), shown.end(), std::string_view(held.recordName),
                                            [](const auto& each, std::string_view name) { return each.first < name; });
        if (found != shown.end() && found->first == held.recordName && *found->second == held.stamp) continue;
        const auto& stamp = held.stamp;
        db.execute("UPDATE \"vyre_sync\".\"syncZoneVersions\" SET \"fields\" = NULL WHERE \"zoneOwnerName\" = ? AND "
                   "\"zoneName\" = ? AND \"author\" = ? AND \"device\" = ? AND \"sequence\" = ? AND \"entryIndex\" = ?",
                   zone.ownerName, zone.zoneName, stamp.author, stamp.device, stamp.sequence, stamp.index);
    }
}

// The fields kept of a version, if any.
std::optional<std::string> keptFields(Database& db, const CloudZoneID& zone, const CloudRecordVersion& version) {
    return db.fetchValue<std::string>(
        "SELECT \"fields\" FROM \"vyre_sync\".\"syncZoneVersions\" WHERE \"zoneOwnerName\" = ? AND \"zoneName\" = ? AND "
        "\"author\" = ? AND \"device\" = ? AND \"sequence\" = ? AND \"entryIndex\" = ? AND \"fields\" IS NOT NULL",
        zone.ownerName, zone.zoneName, version.stamp.author, version.stamp.device, version.stamp.sequence,
        version.stamp.index);
}

std::optional<std::string> foldedHash(Database& db, const CloudJournalID& journal, std::int64_t sequence) {
    return db.fetchValue<std::string>(
        "SELECT \"hash\" FROM \"vyre_sync\".\"syncFoldedBatches\" WHERE \"zoneOwnerName\" = ? AND \"zoneName\" = ? AND "
        "\"author\" = ? AND \"device\" = ? AND \"sequence\" = ?",
        journal.zone.ownerName, journal.zone.zoneName, journal.author, journal.device, sequence);
}

std::vector<ZoneParticipant> participantsOf(const CloudZoneFold& fold, const CloudZoneID& zone) {
    std::map<std::string, bool> active;
    for (const auto& account : fold.participants(zone)) active[account] = false;
    for (const auto& share : fold.shares(zone)) {
        if (share.isStopped) continue;
        for (const auto& participant : share.participants) {
            if (participant.role != CloudShareRole::owner &&
                participant.acceptanceStatus != CloudShareAcceptance::removed) {
                active[participant.account.userRecordName] = true;
            }
        }
    }
    std::vector<ZoneParticipant> found;
    for (const auto& [account, isActive] : active) found.push_back({account, isActive});
    return found;
}

// Whether a visible record hangs from `root` in a fold: the root ends the
// chain whatever parent it claims.
bool hangsFrom(const CloudZoneFold& fold, const CloudZoneID& zone, std::string name, const std::string& root) {
    // As deep as the share rules follow a chain.
    for (int step = 0; step <= 16; ++step) {
        if (name == root) return fold.find(zone, name) != nullptr;
        const auto* version = fold.find(zone, name);
        if (!version || !version->entry.parentRecordName) return false;
        name = *version->entry.parentRecordName;
    }
    return false;
}

}  // namespace

std::map<CloudJournalID, CloudJournalCursor> keptCursors(Database& db, const CloudZoneID& zone) {
    // Cursors without a kept fold are an older engine's: the zone is read from its start.
    if (!hasKeptFold(db, zone)) return {};
    return cursors(db, zone);
}

bool needsRefold(Database& db, const CloudZoneID& zone) { return state(db, refoldKey(zone)).has_value(); }

std::map<std::string, std::int64_t> keptBytes(Database& db, const CloudZoneID& zone,
                                              const std::set<std::string>* authors) {
    std::map<std::string, std::int64_t> bytes;
    const std::string sum =
        "SELECT \"author\", SUM(length(\"recordName\") + length(\"recordType\") + "
        "COALESCE(length(\"parentRecordName\"), 0) + 96 + CASE WHEN \"recordType\" IN (?3, ?4) THEN "
        "COALESCE(length(\"fields\"), 0) ELSE 0 END) FROM \"vyre_sync\".\"syncZoneVersions\" "
        "WHERE \"zoneOwnerName\" = ?1 AND \"zoneName\" = ?2 AND \"author\" <> ?1";
    const auto add = [&](CachedStatement& statement) {
        while (statement->step()) bytes[statement->row().read<std::string>(0)] = statement->row().read<std::int64_t>(1);
    };
    if (!authors) {
        auto statement = db.cachedStatement(sum + " GROUP BY \"author\"");
        statement->bindAll(zone.ownerName, zone.zoneName, CloudShare::recordType, CloudShare::acceptanceRecordType);
        add(statement);
        return bytes;
    }
    // An author's versions are a range of the table's key, so only theirs are read.
    auto statement = db.cachedStatement(sum + " AND \"author\" = ?5 GROUP BY \"author\"");
    for (const auto& author : *authors) {
        statement->reset();
        statement->bindAll(zone.ownerName, zone.zoneName, CloudShare::recordType, CloudShare::acceptanceRecordType,
                           author);
        add(statement);
    }
    return bytes;
}

std::vector<ZoneParticipant> zoneParticipants(Database& db, const CloudZoneID& zone) {
    // One line each: "<account> <1 when active, else 0>".
    std::vector<ZoneParticipant> found;
    const auto text = state(db, authorsKey(zone)).value_or("");
    for (std::size_t start = 0; start < text.size();) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        const auto space = line.find(' ');
        if (space == std::string::npos || !CloudIdentity::isUserRecordName(line.substr(0, space))) continue;
        found.push_back({line.substr(0, space), line.substr(space + 1) == "1"});
    }
    return found;
}

CloudZoneFold keptZone(Database& db, const CloudZoneID& zone) { return keptFold(db, zone); }

SharedZoneFold foldSharedZone(Database& db, const CloudZoneID& zone, const std::vector<CloudBatch>& batches,
                              const std::vector<std::pair<CloudJournalID, CloudJournalCursor>>& read,
                              const std::string& me) {
    SharedZoneFold result;
    const bool own = zone.ownerName == me;
    std::optional<AcceptedShare> joined;
    for (const auto& share : acceptedShares(db)) {
        if (share.zone == zone) joined = share;
    }
    if (!own && !joined) return result;
    const bool kept = hasKeptFold(db, zone);
    if (batches.empty() && !kept) return result;  // nothing folded here yet: nothing to judge from
    std::vector<KeptWithFields> withFields;
    CloudZoneFold fold = keptFold(db, zone, &withFields);
    // Found once per version: deciding it decodes the record, and keeping the batches asks again.
    std::vector<std::vector<bool>> countNothing;
    countNothing.reserve(batches.size());
    for (const auto& batch : batches) {
        fold.addBatchHash(batch.header.journal, batch.header.sequence, batch.hash);
        auto& nothing = countNothing.emplace_back(batch.entries.size(), false);
        for (auto& version : CloudFold::allVersions(batch)) {
            if (countsForNothing(zone, version)) {
                nothing[static_cast<std::size_t>(version.stamp.index)] = true;
            } else {
                fold.addVersion(std::move(version));
            }
        }
    }
    std::optional<CloudShare> share;
    if (joined) share = fold.share(zone, joined->shareName);
    const CloudShareParticipant* self = share ? share->participant(me) : nullptr;
    if (!own && share && (share->isStopped || !self || self->acceptanceStatus == CloudShareAcceptance::removed)) {
        logger().notice("the share of " + zone.ownerName + "/" + zone.zoneName +
                        " was stopped or no longer includes this account: its Space is removed here");
        forgetZone(db, zone, me);
        auto remaining = acceptedShares(db);
        std::erase_if(remaining, [&](const AcceptedShare& each) { return each.zone == zone; });
        setAcceptedShares(db, remaining);
        result.gone = true;
        return result;
    }
    keepBatches(db, zone, batches, countNothing, fold, withFields);
    for (const auto& [journal, cursor] : read) saveCursor(db, journal, cursor);
    removeState(db, refoldKey(zone));
    result.participants = participantsOf(fold, zone);
    std::string authors;
    for (const auto& each : result.participants) authors += each.account + (each.active ? " 1\n" : " 0\n");
    setState(db, authorsKey(zone), authors);
    if (!own && !share) return result;  // the share has not arrived here yet
    std::vector<CloudRecordVersion> versions;
    for (const auto& [key, version] : fold.visible()) {
        if (key.first != zone || isBookkeeping(version.entry)) continue;
        // Of another account's zone, only the accepted share's hierarchy.
        if (!own && !hangsFrom(fold, zone, version.entry.recordName, joined->rootRecordName)) continue;
        versions.push_back(version);
    }
    std::vector<CloudRecordVersion> withoutFields;
    result.changed = replaceZone(
        db, zone, versions, [&](const CloudRecordVersion& version) { return keptFields(db, zone, version); },
        &withoutFields);
    for (const auto& version : withoutFields) {
        const CloudJournalID journal{zone, version.stamp.author, version.stamp.device};
        const std::int64_t sequence = version.stamp.sequence;
        const auto before = sequence > 1 ? foldedHash(db, journal, sequence - 1) : std::optional<std::string>("");
        const auto hash = foldedHash(db, journal, sequence);
        if (!before || !hash) continue;
        const KeptBatch wanted{journal, sequence, {sequence - 1, *before, false}, *hash};
        if (std::find(result.needsFields.begin(), result.needsFields.end(), wanted) == result.needsFields.end()) {
            result.needsFields.push_back(wanted);
        }
    }
    raiseClock(db, fold.highestLamport());
    for (auto& each : fold.shares(zone)) {
        if (!own && each.shareName != joined->shareName) continue;
        each.currentUserRecordName = me;
        const std::string root = each.rootRecordID.recordName;
        result.shareColumns.emplace_back(root, each.isStopped ? std::nullopt : std::optional(CloudShareArchive::archive(each)));
    }
    return result;
}

std::size_t supplyFields(Database& db, const CloudZoneID& zone, const std::vector<CloudBatch>& batches) {
    std::size_t supplied = 0;
    for (const auto& batch : batches) {
        const auto& journal = batch.header.journal;
        // Only the batch folded before: one rewritten under its sequence supplies nothing.
        if (journal.zone != zone || foldedHash(db, journal, batch.header.sequence) != batch.hash) continue;
        for (const auto& version : CloudFold::allVersions(batch)) {
            if (version.isDeleted()) continue;
            db.execute("UPDATE \"vyre_sync\".\"syncZoneVersions\" SET \"fields\" = ? WHERE \"zoneOwnerName\" = ? AND "
                       "\"zoneName\" = ? AND \"author\" = ? AND \"device\" = ? AND \"sequence\" = ? AND "
                       "\"entryIndex\" = ? AND \"fields\" IS NULL",
                       version.entry.fields, zone.ownerName, zone.zoneName, journal.author, journal.device,
                       batch.header.sequence, version.stamp.index);
            supplied += static_cast<std::size_t>(db.changesCount());
        }
    }
    if (supplied > 0) setState(db, refoldKey(zone), "1");
    return supplied;
}

std::vector<CloudShareRules::Verdict> judge(Database& db, const CloudZoneID& zone, const CloudJournalID& journal,
                                            std::int64_t sequence, const std::vector<CloudRecordEntry>& entries) {
    std::vector<CloudShareRules::Verdict> verdicts;
    verdicts.reserve(entries.size());
    // Judged as every reader will judge the batch once it is in the fold this device keeps.
    CloudZoneFold fold = keptFold(db, zone);
    CloudBatch batch;
    batch.header.journal = journal;
    batch.header.sequence = sequence;
    batch.entries = entries;
    fold.add(batch);
    for (const auto& version : CloudFold::allVersions(batch)) {
        const auto* shown = fold.find(zone, version.entry.recordName);
        if (shown && shown->stamp == version.stamp) {
            verdicts.push_back(CloudShareRules::Verdict::counts);
        } else {
            verdicts.push_back(fold.judge(zone, journal.author, journal.device, sequence, version.entry));
        }
    }
    return verdicts;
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
        deleteZoneFold(db, zone);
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

std::vector<Outgoing> placeInOwnZones(Database& db, const std::string& me, std::string_view ownZoneName) {
    const CloudZoneID ownZone{me, std::string(ownZoneName)};
    std::vector<UUID> spaces;
    {
        auto statement = db.cachedStatement(
            "SELECT \"recordPrimaryKey\" FROM \"vyre_sync\".\"syncRecordMetadata\" WHERE \"recordType\" = ? AND "
            "\"zoneOwnerName\" = ? AND \"zoneName\" = ? AND \"isDeleted\" = 0");
        statement->bindAll(kSpaceRecordTable, kRecordOwner, ownZoneName);
        while (statement->step()) {
            if (const auto id = UUID::parse(statement->row().read<std::string>(0))) spaces.push_back(*id);
        }
    }
    std::vector<Outgoing> moved;
    for (const UUID& space : spaces) {
        const CloudZoneID zone{me, std::string(kSpaceZonePrefix) + space.lowercaseString()};
        const auto root = visibleVersion(db, {SyncedTables::recordName(kSpaceRecordTable, space), zone});
        if (!root || root->isDeleted()) continue;
        struct Member {
            std::string type, key;
            std::optional<std::string> parentType, parentKey;
            bool hasServerRecord;
            int pending;
        };
        // The Space and what hangs from it in the default zone, deleted rows included: a deletion made
        // here goes to the zone too.
        std::vector<Member> members;
        std::vector<std::pair<std::string, std::string>> frontier{{std::string(kSpaceRecordTable), space.lowercaseString()}};
        auto one = db.cachedStatement(
            "SELECT \"parentRecordType\", \"parentRecordPrimaryKey\", \"lastKnownServerRecord\" IS NOT NULL, "
            "\"pendingChange\" FROM \"vyre_sync\".\"syncRecordMetadata\" WHERE \"recordType\" = ? AND "
            "\"recordPrimaryKey\" = ? AND \"zoneOwnerName\" = ? AND \"zoneName\" = ?");
        auto children = db.cachedStatement(
            "SELECT \"recordType\", \"recordPrimaryKey\" FROM \"vyre_sync\".\"syncRecordMetadata\" "
            "WHERE \"parentRecordType\" = ? AND \"parentRecordPrimaryKey\" = ?");
        std::set<std::pair<std::string, std::string>> seen;
        while (!frontier.empty()) {
            const auto [type, key] = frontier.back();
            frontier.pop_back();
            if (!seen.insert({type, key}).second) continue;  // rows whose parent columns loop
            one->reset();
            one->bindAll(type, key, kRecordOwner, ownZoneName);
            if (!one->step()) continue;
            const Row row = one->row();
            members.push_back({type, key, row.read<std::optional<std::string>>(0), row.read<std::optional<std::string>>(1),
                               row.read<bool>(2), static_cast<int>(row.read<std::int64_t>(3))});
            children->reset();
            children->bindAll(type, key);
            while (children->step()) frontier.emplace_back(children->row().read<std::string>(0), children->row().read<std::string>(1));
        }
        const SyncTrackingPause pause;
        bool refold = false;
        for (const auto& member : members) {
            const auto* table = SyncedTables::find(member.type);
            const auto id = UUID::parse(member.key);
            if (!table || !id) continue;
            const std::string name = SyncedTables::recordName(table->name, *id);
            if (const auto held = visibleVersion(db, {name, ownZone})) {
                // Superseded by the move: applied, it would take the row back to the default zone.
                markApplied(db, *held);
                if (!held->isDeleted()) {
                    Outgoing out{{member.type, member.key}, ownZone, {}, 0};
                    out.entry.kind = CloudRecordEntry::Kind::deletion;
                    out.entry.recordType = std::string(table->name);
                    out.entry.recordName = name;
                    out.entry.movedTo = zone.zoneName;
                    const auto parentID = member.parentKey ? UUID::parse(*member.parentKey) : std::nullopt;
                    if (member.parentType && parentID) {
                        out.entry.parentRecordName = SyncedTables::recordName(*member.parentType, *parentID);
                    }
                    moved.push_back(std::move(out));
                }
            }
            // Written back by a reseed as it was in step with its zone, and the same since.
            bool restoredUnchanged = false;
            if (member.pending == 1 && !member.hasServerRecord) {
                const auto noted = db.fetchValue<std::string>(
                    "SELECT \"digest\" FROM \"vyre_sync\".\"syncRestoredRows\" WHERE \"recordType\" = ? AND "
                    "\"recordPrimaryKey\" = ?",
                    member.type, member.key);
                restoredUnchanged = noted && rowDigest(db, *table, *id) == noted;
            }
            db.execute("DELETE FROM \"vyre_sync\".\"syncRestoredRows\" WHERE \"recordType\" = ? AND \"recordPrimaryKey\" = ?",
                       member.type, member.key);
            int pending = member.pending;
            if (restoredUnchanged && visibleVersion(db, {name, zone})) {
                pending = 0;
                // The zone's version is applied: it is, unless it was applied to (or refused for) the row before.
                const bool waiting =
                    db.fetchValue<bool>("SELECT \"needsApply\" <> 0 AND (\"isDeleted\" <> 0 OR \"fields\" IS NOT NULL) "
                                        "FROM \"vyre_sync\".\"syncServerRecords\" WHERE \"zoneOwnerName\" = ? AND "
                                        "\"zoneName\" = ? AND \"recordName\" = ?",
                                        zone.ownerName, zone.zoneName, name)
                        .value_or(false);
                if (!waiting) {
                    db.execute("DELETE FROM \"vyre_sync\".\"syncServerRecords\" WHERE \"zoneOwnerName\" = ? AND "
                               "\"zoneName\" = ? AND \"recordName\" = ?",
                               zone.ownerName, zone.zoneName, name);
                    refold = true;
                }
            } else if (member.hasServerRecord && member.pending != 2) {
                pending = 1;  // a version of the default zone: sent to the zone whole
            }
            db.execute("UPDATE \"vyre_sync\".\"syncRecordMetadata\" SET \"zoneName\" = ?, \"pendingChange\" = ?, "
                       "\"changeSerial\" = \"changeSerial\" + ?, \"lastKnownServerRecord\" = NULL, "
                       "\"lastKnownServerRecordAllFields\" = NULL WHERE \"recordType\" = ? AND \"recordPrimaryKey\" = ?",
                       zone.zoneName, std::int64_t{pending}, std::int64_t{pending == member.pending ? 0 : 1},
                       member.type, member.key);
        }
        if (refold) setState(db, refoldKey(zone), "1");
        if (!members.empty()) {
            logger().notice("put " + std::to_string(members.size()) + " records of the Space " + space.uuidString() +
                            " back in its zone " + zone.zoneName);
        }
    }
    return moved;
}

void revertRefused(Database& db, const std::vector<Outgoing>& refused) {
    const SyncTrackingPause pause;
    std::set<CloudZoneID> zones;
    for (const auto& out : refused) {
        if (!visibleVersion(db, {out.entry.recordName, out.zone})) {
            // A deletion of what the zone never held: settled here, nothing to write back.
            db.execute("DELETE FROM \"vyre_sync\".\"syncRecordMetadata\" WHERE \"recordType\" = ? AND "
                       "\"recordPrimaryKey\" = ?",
                       out.key.recordType, out.key.primaryKey);
            continue;
        }
        zones.insert(out.zone);
        db.execute("UPDATE \"vyre_sync\".\"syncRecordMetadata\" SET \"pendingChange\" = 0 WHERE \"recordType\" = ? "
                   "AND \"recordPrimaryKey\" = ?",
                   out.key.recordType, out.key.primaryKey);
        // Written back from the zone at its next fold.
        db.execute("DELETE FROM \"vyre_sync\".\"syncServerRecords\" WHERE \"zoneOwnerName\" = ? AND \"zoneName\" = ? "
                   "AND \"recordName\" = ?",
                   out.zone.ownerName, out.zone.zoneName, out.entry.recordName);
    }
    // Folded again from what is kept of them, so the refused records are written back.
    for (const auto& zone : zones) setState(db, refoldKey(zone), "1");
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
