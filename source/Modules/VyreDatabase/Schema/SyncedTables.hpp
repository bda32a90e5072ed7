#pragma once

// The 13 workspace tables the sync engine keeps in step with the container,
// each with the one fixed statement set its record gives, and the form their
// rows take as records: the record's fields are the row's table-record JSON,
// its name "<UUID>:<table>", its parent the row its parent column names.
//
// Records fetched from the container are outside input (other devices,
// other people): a record is only turned into a row when its type is one of
// these tables, its name is "<UUID>:<that table>", its fields decode as that
// table's record with the name's id, and its parent is the one the record's
// own parent column names. Table names in SQL come from this map only.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "Platform/Database/Database.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "VyreDatabase/Records/BreakpointRuleRecord.hpp"
#include "VyreDatabase/Records/MapLocalRuleRecord.hpp"
#include "VyreDatabase/Records/MutedHostRecords.hpp"
#include "VyreDatabase/Records/RewriteRuleRecord.hpp"
#include "VyreDatabase/Records/RuleFolderRecord.hpp"
#include "VyreDatabase/Records/SavedRequestRecords.hpp"
#include "VyreDatabase/Records/SpaceRecords.hpp"

namespace vyre::SyncedTables {

struct Table {
    std::string_view name;
    std::string_view parentTable;   // empty for a table of root records
    std::string_view parentColumn;  // the column that holds the parent's id
    bool isPrivate;                 // stays in the user's own zone even when its Space is shared
    int depth;                      // 0 for roots; a parent's depth is one less
};

// Shared tables in the engine's order, then the two private ones.
const std::array<Table, 13>& all();
// The table of that name; nothing for any other.
const Table* find(std::string_view name);

// "<UUID in upper case>:<table>".
std::string recordName(std::string_view table, const UUID& id);
// The table and id a record name names; nothing unless it is "<UUID>:<one of the 13>".
struct NamedRecord {
    const Table* table;
    UUID id;
};
std::optional<NamedRecord> parseRecordName(std::string_view name);

using AnyRecord = std::variant<SpaceRecord, SpaceThemeRecord, SavedRequestCollection, SavedRequest,
                               BreakpointRuleRecord, MapLocalRuleRecord, MapLocalRuleSchemaRecord,
                               SavedRequestCaptureRecord, RewriteRuleRecord, RuleFolderRecord, LegacyMutedHostRecord,
                               SpacePreferenceRecord, MutedHostRecord>;

// One row of a synced table in record form.
class Row {
public:
    // The row of `table` with that id, if any. Throws the database's errors.
    static std::optional<Row> read(Database& db, const Table& table, const UUID& id);

    const Table& table() const { return *table_; }
    UUID id() const;
    // The id in the parent column; nothing for a root.
    std::optional<UUID> parentID() const;
    // "<parent UUID>:<parent table>"; nothing for a root.
    std::optional<std::string> parentRecordName() const;
    // The record's JSON form: the fields sent to the container.
    std::string fields() const;
    // Inserts the row, or updates every column of the row with its id.
    void upsert(Database& db) const;
    const AnyRecord& record() const { return record_; }

private:
    friend struct RowDecoding;
    Row(const Table& table, AnyRecord record) : table_(&table), record_(std::move(record)) {}
    const Table* table_;
    AnyRecord record_;
};

// A record fetched from the container, checked as described above, or the
// reason it was refused.
std::variant<Row, std::string> decodeFetchedRecord(std::string_view recordType, std::string_view recordName,
                                                   const std::optional<std::string>& parentRecordName,
                                                   std::string_view fields);

// Deletes the row of `table` with that id (nothing when there is none).
void deleteRow(Database& db, const Table& table, const UUID& id);

}  // namespace vyre::SyncedTables
