#pragma once

// A workspace database in a folder of its own with the real sync
// metadatabase beside it, as the sync tests share it: rows added through the
// writer (so tracked), and the metadata read back.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Database/DatabaseTestSupport.hpp"
#include "Platform/Database/TableRecord.hpp"
#include "VyreDatabase/Records/BreakpointRuleRecord.hpp"
#include "VyreDatabase/Records/SpaceRecords.hpp"
#include "VyreDatabase/Schema/FileSyncMetadatabase.hpp"
#include "VyreDatabase/Schema/VyreDatabase.hpp"

namespace vyre::test {

struct MetadataRow {
    std::string recordType;
    std::string primaryKey;
    std::string zoneName;
    std::string zoneOwnerName;
    std::string recordName;
    std::optional<std::string> parentRecordType;
    std::optional<std::string> parentRecordPrimaryKey;
    bool isDeleted = false;
    int pendingChange = 0;
    std::int64_t changeSerial = 0;
    std::optional<std::string> lastKnownServerRecord;
};

inline SpaceRecord spaceRecord(const UUID& id, std::string name = "Space") {
    return {id, std::move(name), "#FF9500", 1, 700000000.0, false};
}

inline BreakpointRuleRecord breakpointRecord(const UUID& id, const UUID& space, std::string name = "Rule") {
    BreakpointRuleRecord record;
    record.id = id;
    record.spaceId = space;
    record.isEnabled = true;
    record.name = std::move(name);
    record.matchPattern = "https://example.com/*";
    record.matchModeRawValue = "glob";
    record.interceptRequest = true;
    return record;
}

class SyncedWorkspace {
public:
    explicit SyncedWorkspace(std::filesystem::path file = {})
        : file_(file.empty() ? folder.file("Vyre.sqlite") : std::move(file)),
          metadatabase(FileSyncMetadatabase::beside(file_)),
          pool(VyreDatabase::openDatabase(file_, std::nullopt, metadatabase)) {}

    template <class F>
    auto write(F body) {
        return pool->write(std::move(body));
    }

    UUID addSpace(const UUID& id, std::string name = "Space") {
        write([&](Database& db) { insertRecord(db, spaceRecord(id, std::move(name))); });
        return id;
    }
    UUID addRule(const UUID& space, const UUID& id = UUID::random(), std::string name = "Rule") {
        write([&](Database& db) { insertRecord(db, breakpointRecord(id, space, std::move(name))); });
        return id;
    }

    std::vector<MetadataRow> metadata() {
        return pool->read([](Database& db) {
            std::vector<MetadataRow> rows;
            auto statement = db.prepare(
                "SELECT \"recordType\", \"recordPrimaryKey\", \"zoneName\", \"zoneOwnerName\", \"recordName\", "
                "\"parentRecordType\", \"parentRecordPrimaryKey\", \"isDeleted\", \"pendingChange\", \"changeSerial\", "
                "\"lastKnownServerRecord\" FROM \"vyre_sync\".\"syncRecordMetadata\" ORDER BY rowid");
            while (statement.step()) {
                const Row row = statement.row();
                rows.push_back({row.read<std::string>(0), row.read<std::string>(1), row.read<std::string>(2),
                                row.read<std::string>(3), row.read<std::string>(4),
                                row.read<std::optional<std::string>>(5), row.read<std::optional<std::string>>(6),
                                row.read<bool>(7), static_cast<int>(row.read<std::int64_t>(8)),
                                row.read<std::int64_t>(9),
                                row.isNull(10) ? std::nullopt : std::optional(row.read<Blob>(10).bytes)});
            }
            return rows;
        });
    }
    std::optional<MetadataRow> metadata(std::string_view type, const UUID& id) {
        for (auto& row : metadata()) {
            if (row.recordType == type && row.primaryKey == id.lowercaseString()) return row;
        }
        return std::nullopt;
    }
    // Nothing pending, as after a send.
    void settle() {
        write([](Database& db) {
            const SyncTrackingPause pause;
            db.execute("UPDATE \"vyre_sync\".\"syncRecordMetadata\" SET \"pendingChange\" = 0");
        });
    }
    template <TableRecord R>
    std::int64_t count() {
        return pool->read([](Database& db) { return Query<R>().fetchCount(db); });
    }

    ScratchFolder folder;

private:
    std::filesystem::path file_;

public:
    std::shared_ptr<FileSyncMetadatabase> metadatabase;
    std::shared_ptr<DatabasePool> pool;
};

}  // namespace vyre::test
