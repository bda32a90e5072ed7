#include "VyreDatabase/Schema/SyncedTables.hpp"

#include <type_traits>

#include "Platform/Database/TableRecord.hpp"
#include "Platform/JSON/JSONReader.hpp"
#include "Platform/JSON/JSONWriter.hpp"

namespace vyre::SyncedTables {

namespace {

// In the order of AnyRecord's alternatives.
constexpr std::array<Table, 13> kTables = {{
    {"spaceRecords", "", "", false, 0},
    {"spaceThemeRecords", "spaceRecords", "id", false, 1},
    {"savedRequestCollections", "spaceRecords", "spaceId", false, 1},
    {"savedRequests", "savedRequestCollections", "collectionId", false, 2},
    {"breakpointRuleRecords", "spaceRecords", "spaceId", false, 1},
    {"mapLocalRuleRecords", "spaceRecords", "spaceId", false, 1},
    {"mapLocalRuleSchemaRecords", "mapLocalRuleRecords", "id", false, 2},
    {"savedRequestCaptureRecords", "savedRequests", "id", false, 3},
    {"rewriteRuleRecords", "spaceRecords", "spaceId", false, 1},
    {"ruleFolderRecords", "spaceRecords", "spaceId", false, 1},
    {"mutedHostRecords", "spaceRecords", "spaceId", false, 1},
    {"spacePreferenceRecords", "", "", true, 0},
    {"privateMutedHostRecords", "", "", true, 0},
}};

template <std::size_t I = 0>
void checkOrder() {
    if constexpr (I < kTables.size()) {
        static_assert(std::variant_alternative_t<I, AnyRecord>::tableName == kTables[I].name);
        checkOrder<I + 1>();
    }
}

std::size_t indexOf(const Table& table) { return static_cast<std::size_t>(&table - kTables.data()); }

template <class R>
std::optional<UUID> parentOf(const R& record) {
    using T = std::remove_cvref_t<R>;
    if constexpr (std::is_same_v<T, SpaceRecord> || std::is_same_v<T, SpacePreferenceRecord> ||
                  std::is_same_v<T, MutedHostRecord>) {
        return std::nullopt;
    } else if constexpr (std::is_same_v<T, SpaceThemeRecord> || std::is_same_v<T, MapLocalRuleSchemaRecord> ||
                         std::is_same_v<T, SavedRequestCaptureRecord>) {
        return record.id;  // kept under its parent's id
    } else if constexpr (std::is_same_v<T, SavedRequest>) {
        return record.collectionId;
    } else {
        return record.spaceId;
    }
}

// Calls `f` with a value of the record type of the table at `index` (for its type only).
template <std::size_t I = 0, class F>
decltype(auto) dispatchRecordType(std::size_t index, F&& f) {
    using R = std::variant_alternative_t<I, AnyRecord>;
    if constexpr (I + 1 == kTables.size()) {
        return f(R{});
    } else {
        if (index == I) return f(R{});
        return dispatchRecordType<I + 1>(index, std::forward<F>(f));
    }
}

template <class F>
decltype(auto) withRecordType(const Table& table, F&& f) {
    return dispatchRecordType<0>(indexOf(table), std::forward<F>(f));
}

}  // namespace

struct RowDecoding {
    static Row make(const Table& table, AnyRecord record) { return Row(table, std::move(record)); }
};

const std::array<Table, 13>& all() {
    checkOrder();
    return kTables;
}

const Table* find(std::string_view name) {
    for (const auto& table : kTables) {
        if (table.name == name) return &table;
    }
    return nullptr;
}

std::string recordName(std::string_view table, const UUID& id) { return id.uuidString() + ":" + std::string(table); }

std::optional<NamedRecord> parseRecordName(std::string_view name) {
    const auto colon = name.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto id = UUID::parse(name.substr(0, colon));
    const Table* table = find(name.substr(colon + 1));
    if (!id || !table) return std::nullopt;
    return NamedRecord{table, *id};
}

std::optional<Row> Row::read(Database& db, const Table& table, const UUID& id) {
    return withRecordType(table, [&](auto type) -> std::optional<Row> {
        using R = decltype(type);
        auto record = findRecord<R>(db, id);
        if (!record) return std::nullopt;
        return RowDecoding::make(table, AnyRecord(std::move(*record)));
    });
}

UUID Row::id() const {
    return std::visit([](const auto& record) { return record.id; }, record_);
}

std::optional<UUID> Row::parentID() const {
    return std::visit([](const auto& record) { return parentOf(record); }, record_);
}

std::optional<std::string> Row::parentRecordName() const {
    const auto parent = parentID();
    if (!parent) return std::nullopt;
    return recordName(table_->parentTable, *parent);
}

std::string Row::fields() const {
    return std::visit([](const auto& record) { return encodeJSON(record); }, record_);
}

void Row::upsert(Database& db) const {
    std::visit([&](const auto& record) { upsertRecord(db, record); }, record_);
}

std::variant<Row, std::string> decodeFetchedRecord(std::string_view recordType, std::string_view recordName,
                                                   const std::optional<std::string>& parentRecordName,
                                                   std::string_view fields) {
    const auto named = parseRecordName(recordName);
    if (!named || named->table->name != recordType) {
        return "the record type " + std::string(recordType) + " or the name " + std::string(recordName) +
               " is not one of a synced table";
    }
    const Table& table = *named->table;
    // One spelling per name: another one would be another record to the fold and this row here.
    if (recordName != SyncedTables::recordName(table.name, named->id)) return "its name is not spelled as writers spell it";
    if (parentRecordName) {
        const auto parent = parseRecordName(*parentRecordName);
        if (parent && *parentRecordName != SyncedTables::recordName(parent->table->name, parent->id)) {
            return "its parent's name is not spelled as writers spell it";
        }
    }
    std::optional<Row> row;
    try {
        const JSONValue document = JSONValue::parse(fields);
        // The id and the parent column in the one spelling the writers use, too.
        for (const std::string_view column : {std::string_view("id"), table.parentColumn}) {
            if (column.empty()) continue;
            const JSONValue* value = document[column];
            const std::string* text = value ? value->stringValue() : nullptr;
            const auto id = text ? UUID::parse(*text) : std::nullopt;
            if (id && *text != id->uuidString()) return "its " + std::string(column) + " is not spelled as writers spell it";
        }
        row = withRecordType(table, [&](auto type) {
            using R = decltype(type);
            return RowDecoding::make(table, AnyRecord(JSONReader(document).read<R>()));
        });
    } catch (const JSONParseError& error) {
        return std::string("its fields are not JSON: ") + error.what();
    } catch (const JSONDecodeError& error) {
        return std::string("its fields are not a ") + std::string(recordType) + " record: " + error.what();
    }
    if (row->id() != named->id) return "its fields' id is not the one its name gives";
    const auto parent = row->parentRecordName();
    const auto declared = parentRecordName ? parseRecordName(*parentRecordName) : std::nullopt;
    if (parentRecordName && !declared) return "its parent is not a record of a synced table";
    const bool parentMatches = parent ? declared && declared->table->name == table.parentTable &&
                                            declared->id == *row->parentID()
                                      : !parentRecordName;
    if (!parentMatches) return "its parent is not the one its fields name";
    return std::move(*row);
}

void deleteRow(Database& db, const Table& table, const UUID& id) {
    withRecordType(table, [&](auto type) { deleteRecord<decltype(type)>(db, id); });
}

}  // namespace vyre::SyncedTables
