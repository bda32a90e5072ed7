#pragma once

// Table records: value structures whose fields are the columns of one table,
// declared once with typed column descriptors, from which statements are
// rendered and rows decoded. Table and column names come only from these
// declarations; every value is bound as a parameter.
//
//     struct NoteRecord {
//         UUID id;
//         std::optional<std::string> text;
//
//         static constexpr std::string_view tableName = "noteRecords";
//         struct TableColumns {  // in field order; the key first
//             VYRE_KEY_COLUMN(NoteRecord, id);    // Column id{"id", &NoteRecord::id, primaryKey}
//             VYRE_COLUMN(NoteRecord, text);
//             static constexpr auto all = std::tuple{id, text};
//         };
//         friend bool operator==(const NoteRecord& a, const NoteRecord& b) { return recordsEqual(a, b); }
//     };
//
//     upsertRecord(db, note);
//     auto notes = Query<NoteRecord>().filter(NoteRecord::TableColumns::text.isNull()).fetchAll(db);
//
// Rows decode by column name in field order: every column is read first (a
// value that does not read, such as a malformed UUID, fails at once); then a
// NULL in a non-optional field fails with RecordDecodingError::missingColumn.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "Platform/Database/Database.hpp"
#include "Platform/Database/Statement.hpp"
#include "Platform/Foundation/Text.hpp"

namespace vyre {

// --- Expressions -------------------------------------------------------------

// A piece of SQL with its arguments, built only from column descriptors and
// fixed operators.
struct SQLExpression {
    std::string sql;
    std::vector<DatabaseValue> arguments;
};

SQLExpression operator&&(SQLExpression a, SQLExpression b);
SQLExpression operator||(SQLExpression a, SQLExpression b);
SQLExpression operator!(SQLExpression a);

struct SQLOrdering {
    std::string sql;
};

// "name" = ? in an UPDATE.
struct ColumnAssignment {
    std::string sql;
    DatabaseValue value;
};

// A name written as a double-quoted identifier.
std::string quotedIdentifier(std::string_view name);

template <class T>
struct OptionalValue {
    using type = T;
};
template <class T>
struct OptionalValue<std::optional<T>> {
    using type = T;
};

struct PrimaryKey {};
inline constexpr PrimaryKey primaryKey{};

// One column: its name, the field that holds its value, whether it is the key.
template <class Record, class T>
struct Column {
    using RecordType = Record;
    using ValueType = T;
    // The type of a non-NULL value of the column.
    using Bound = typename OptionalValue<T>::type;

    std::string_view name;
    T Record::*member;
    bool isPrimaryKey = false;

    constexpr Column(std::string_view columnName, T Record::*field) : name(columnName), member(field) {}
    constexpr Column(std::string_view columnName, T Record::*field, PrimaryKey)
        : name(columnName), member(field), isPrimaryKey(true) {}

    std::string quoted() const { return quotedIdentifier(name); }
    // "alias"."name", for statements over several tables.
    std::string qualified(std::string_view alias) const { return quotedIdentifier(alias) + "." + quoted(); }

    SQLExpression equals(const Bound& value) const { return compare(" = ", value); }
    SQLExpression notEquals(const Bound& value) const { return compare(" <> ", value); }
    SQLExpression lessThan(const Bound& value) const { return compare(" < ", value); }
    SQLExpression greaterThan(const Bound& value) const { return compare(" > ", value); }
    SQLExpression isNull() const { return {quoted() + " IS NULL", {}}; }
    SQLExpression isNotNull() const { return {quoted() + " IS NOT NULL", {}}; }
    // Membership in a list; an empty list matches nothing.
    SQLExpression in(const std::vector<Bound>& values) const {
        if (values.empty()) return {"0", {}};
        SQLExpression expression{quoted() + " IN (", {}};
        expression.arguments.reserve(values.size());
        for (std::size_t i = 0; i < values.size(); ++i) {
            expression.sql += i == 0 ? "?" : ", ?";
            expression.arguments.push_back(DatabaseValue::of(values[i]));
        }
        expression.sql += ")";
        return expression;
    }

    SQLOrdering ascending() const { return {quoted() + " ASC"}; }
    SQLOrdering descending() const { return {quoted() + " DESC"}; }

    ColumnAssignment set(const T& value) const { return {quoted() + " = ?", DatabaseValue::of(value)}; }

private:
    SQLExpression compare(std::string_view op, const Bound& value) const {
        return {quoted() + std::string(op) + "?", {DatabaseValue::of(value)}};
    }
};

// A column named exactly as its field: VYRE_COLUMN(NoteRecord, text);
#define VYRE_COLUMN(Record, field) static constexpr ::vyre::Column field{#field, &Record::field}
#define VYRE_KEY_COLUMN(Record, field) static constexpr ::vyre::Column field{#field, &Record::field, ::vyre::primaryKey}

template <class R>
concept TableRecord = requires {
    { R::tableName } -> std::convertible_to<std::string_view>;
    R::TableColumns::all;
};

namespace record {

template <TableRecord R>
constexpr std::size_t columnCount() {
    return std::tuple_size_v<std::remove_cvref_t<decltype(R::TableColumns::all)>>;
}

template <TableRecord R, class F>
void forEachColumn(F&& f) {
    std::apply([&](const auto&... column) { (f(column), ...); }, R::TableColumns::all);
}

template <TableRecord R>
const auto& primaryKeyColumn() {
    return std::get<0>(R::TableColumns::all);
}

template <TableRecord R>
using KeyType = typename std::remove_cvref_t<decltype(std::get<0>(R::TableColumns::all))>::ValueType;

// "a", "b", ... in field order.
template <TableRecord R>
const std::string& columnList() {
    static const std::string list = [] {
        std::string text;
        forEachColumn<R>([&](const auto& column) {
            if (!text.empty()) text += ", ";
            text += column.quoted();
        });
        return text;
    }();
    return list;
}

// The select list of every column, qualified by a table alias: for rows of
// this record selected from a join.
template <TableRecord R>
std::string selection(std::string_view alias) {
    std::string text;
    forEachColumn<R>([&](const auto& column) {
        if (!text.empty()) text += ", ";
        text += column.qualified(alias);
    });
    return text;
}

template <TableRecord R>
const std::string& selectSQL() {
    static const std::string sql = "SELECT " + columnList<R>() + " FROM " + quotedIdentifier(R::tableName);
    return sql;
}

std::string placeholders(std::size_t count);

enum class Conflict { fail, replace, ignore };

template <TableRecord R>
const std::string& insertSQL(Conflict conflict) {
    static const std::array<std::string, 3> sql = [] {
        const std::string tail = " INTO " + quotedIdentifier(R::tableName) + " (" + columnList<R>() + ") VALUES (" +
                                 placeholders(columnCount<R>()) + ")";
        return std::array<std::string, 3>{"INSERT" + tail, "INSERT OR REPLACE" + tail, "INSERT OR IGNORE" + tail};
    }();
    return sql[static_cast<std::size_t>(conflict)];
}

// "a" = <value of a>, ... for every column but the key.
template <TableRecord R, class Value>
std::string assignments(Value value) {
    std::string text;
    forEachColumn<R>([&](const auto& column) {
        if (column.isPrimaryKey) return;
        if (!text.empty()) text += ", ";
        text += column.quoted() + " = " + value(column);
    });
    return text;
}

// Insert, or update every other column of the row with the same key. Unlike
// INSERT OR REPLACE, the row is never deleted, so nothing that refers to it
// cascades away.
template <TableRecord R>
const std::string& upsertSQL() {
    static const std::string sql = [] {
        const std::string set = assignments<R>([](const auto& column) { return "excluded." + column.quoted(); });
        return insertSQL<R>(Conflict::fail) + " ON CONFLICT (" + primaryKeyColumn<R>().quoted() + ") DO " +
               (set.empty() ? "NOTHING" : "UPDATE SET " + set);
    }();
    return sql;
}

template <TableRecord R>
const std::string& updateSQL() {
    static const std::string sql = "UPDATE " + quotedIdentifier(R::tableName) + " SET " +
                                   assignments<R>([](const auto&) { return std::string("?"); }) + " WHERE " +
                                   primaryKeyColumn<R>().quoted() + " = ?";
    return sql;
}

// Binds without copying: the record outlives the step.
template <class T>
void bindField(Statement& statement, int index, const T& value) {
    if constexpr (isOptionalValue<T>) {
        if (value) {
            bindField(statement, index, *value);
        } else {
            statement.bindNull(index);
        }
    } else if constexpr (std::is_same_v<T, std::string>) {
        statement.bindText(index, value, false);
    } else if constexpr (std::is_same_v<T, Blob>) {
        statement.bindBlob(index, value.bytes, false);
    } else {
        statement.bind(index, value);
    }
}

// Binds every column in field order to parameters 1...N.
template <TableRecord R>
void bindColumns(Statement& statement, const R& value) {
    int index = 1;
    forEachColumn<R>([&](const auto& column) { bindField(statement, index++, value.*(column.member)); });
}

// Reads a record from a row, each column found by name in the given slots.
template <TableRecord R>
R decode(const Row& row, const std::array<int, columnCount<R>()>& indices) {
    R value{};
    std::size_t slot = 0;
    int missing = -1;
    forEachColumn<R>([&](const auto& column) {
        using T = typename std::remove_cvref_t<decltype(column)>::ValueType;
        const int index = indices[slot++];
        if constexpr (isOptionalValue<T>) {
            value.*(column.member) = row.template read<T>(index);
        } else {
            auto read = row.template read<std::optional<T>>(index);
            if (read) {
                value.*(column.member) = std::move(*read);
            } else if (missing < 0) {
                missing = index;
            }
        }
    });
    if (missing >= 0) row.failMissing(missing);
    return value;
}

template <TableRecord R>
std::array<int, columnCount<R>()> columnIndices(const Row& row) {
    std::array<int, columnCount<R>()> indices{};
    std::size_t slot = 0;
    forEachColumn<R>([&](const auto& column) { indices[slot++] = row.indexOf(column.name); });
    return indices;
}

template <class T>
bool fieldEqual(const T& a, const T& b) {
    if constexpr (isOptionalValue<T>) {
        if (a.has_value() != b.has_value()) return false;
        return !a || fieldEqual(*a, *b);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return canonicallyEquivalent(a, b);
    } else {
        return a == b;
    }
}

}  // namespace record

// Decodes one record from the current row of a statement.
template <TableRecord R>
R decodeRecord(const Row& row) {
    return record::decode<R>(row, record::columnIndices<R>(row));
}

// Equality of records: every field in field order; text by canonical
// equivalence, doubles numerically (NaN equals nothing), bytes exactly.
template <TableRecord R>
bool recordsEqual(const R& a, const R& b) {
    bool equal = true;
    record::forEachColumn<R>([&](const auto& column) {
        if (equal) equal = record::fieldEqual(a.*(column.member), b.*(column.member));
    });
    return equal;
}

template <TableRecord R>
void insertRecord(Database& db, const R& value, record::Conflict conflict = record::Conflict::fail) {
    auto statement = db.cachedStatement(record::insertSQL<R>(conflict));
    record::bindColumns(*statement, value);
    statement->run();
}

// Inserts, or updates the row with the same key in place.
template <TableRecord R>
void upsertRecord(Database& db, const R& value) {
    auto statement = db.cachedStatement(record::upsertSQL<R>());
    record::bindColumns(*statement, value);
    statement->run();
}

// Updates the row with the record's key; false when there is none.
template <TableRecord R>
bool updateRecord(Database& db, const R& value) {
    auto statement = db.cachedStatement(record::updateSQL<R>());
    int index = 1;
    record::forEachColumn<R>([&](const auto& column) {
        if (!column.isPrimaryKey) record::bindField(*statement, index++, value.*(column.member));
    });
    const auto& key = record::primaryKeyColumn<R>();
    record::bindField(*statement, index, value.*(key.member));
    statement->run();
    return db.changesCount() > 0;
}

// The records a statement selects, in the order of its rows. The first row
// that fails to decode fails the whole fetch.
template <TableRecord R>
std::vector<R> fetchRecords(Statement& statement) {
    std::vector<R> records;
    std::optional<std::array<int, record::columnCount<R>()>> indices;
    while (statement.step()) {
        const Row row = statement.row();
        if (!indices) indices = record::columnIndices<R>(row);
        records.push_back(record::decode<R>(row, *indices));
    }
    return records;
}

// A query of one table: filters, order and limit over the record's columns.
template <TableRecord R>
class Query {
public:
    Query() = default;

    // Conditions are joined with AND.
    Query filter(SQLExpression condition) const {
        Query query = *this;
        if (!query.where_.sql.empty()) query.where_.sql += " AND ";
        query.where_.sql += "(" + condition.sql + ")";
        for (auto& argument : condition.arguments) query.where_.arguments.push_back(std::move(argument));
        return query;
    }
    Query order(SQLOrdering ordering) const {
        Query query = *this;
        query.order_ += query.order_.empty() ? ordering.sql : ", " + ordering.sql;
        return query;
    }
    Query limit(std::int64_t count, std::int64_t offset = 0) const {
        Query query = *this;
        query.limit_ = count;
        query.offset_ = offset;
        return query;
    }

    std::vector<R> fetchAll(Database& db) const {
        auto statement = prepared(db, record::selectSQL<R>(), true);
        return fetchRecords<R>(*statement);
    }
    std::optional<R> fetchOne(Database& db) const {
        auto records = limit(1, offset_).fetchAll(db);
        if (records.empty()) return std::nullopt;
        return std::move(records.front());
    }
    std::int64_t fetchCount(Database& db) const {
        auto statement = prepared(db, "SELECT COUNT(*) FROM " + quotedIdentifier(R::tableName), false);
        statement->step();
        return statement->row().template read<std::int64_t>(0);
    }
    // The largest value of a column among the rows, or nothing without rows.
    // (The column may belong to a base of R whose fields R starts with.)
    template <class Base, class T>
        requires std::is_base_of_v<Base, R>
    std::optional<typename Column<Base, T>::Bound> max(Database& db, const Column<Base, T>& column) const {
        auto statement =
            prepared(db, "SELECT MAX(" + column.quoted() + ") FROM " + quotedIdentifier(R::tableName), false);
        statement->step();
        return statement->row().template read<std::optional<typename Column<Base, T>::Bound>>(0);
    }
    // Deletes the matching rows; returns how many.
    int deleteAll(Database& db) const {
        auto statement = prepared(db, "DELETE FROM " + quotedIdentifier(R::tableName), false);
        statement->run();
        return db.changesCount();
    }
    // Sets columns of the matching rows; returns how many rows changed.
    int updateAll(Database& db, const std::vector<ColumnAssignment>& assignments) const {
        std::string sql = "UPDATE " + quotedIdentifier(R::tableName) + " SET ";
        for (std::size_t i = 0; i < assignments.size(); ++i) sql += (i ? ", " : "") + assignments[i].sql;
        appendWhere(sql);
        auto statement = db.cachedStatement(sql);
        int index = 1;
        for (const auto& assignment : assignments) statement->bind(index++, assignment.value);
        for (const auto& argument : where_.arguments) statement->bind(index++, argument);
        statement->run();
        return db.changesCount();
    }

    // The SELECT this query runs.
    std::string sql() const {
        std::string text = record::selectSQL<R>();
        appendWhere(text);
        appendOrderAndLimit(text);
        return text;
    }

private:
    void appendWhere(std::string& sql) const {
        if (!where_.sql.empty()) sql += " WHERE " + where_.sql;
    }
    void appendOrderAndLimit(std::string& sql) const {
        if (!order_.empty()) sql += " ORDER BY " + order_;
        if (limit_) sql += " LIMIT ? OFFSET ?";
    }
    CachedStatement prepared(Database& db, std::string head, bool ordered) const {
        appendWhere(head);
        if (ordered) appendOrderAndLimit(head);
        auto statement = db.cachedStatement(head);
        int index = 1;
        for (const auto& argument : where_.arguments) statement->bind(index++, argument);
        if (ordered && limit_) {
            statement->bindInt64(index++, *limit_);
            statement->bindInt64(index++, offset_);
        }
        return statement;
    }

    SQLExpression where_;
    std::string order_;
    std::optional<std::int64_t> limit_;
    std::int64_t offset_ = 0;
};

// The record with this key, if any.
template <TableRecord R>
std::optional<R> findRecord(Database& db, const record::KeyType<R>& key) {
    return Query<R>().filter(record::primaryKeyColumn<R>().equals(key)).fetchOne(db);
}

// Deletes the row with this key; false when there was none.
template <TableRecord R>
bool deleteRecord(Database& db, const record::KeyType<R>& key) {
    return Query<R>().filter(record::primaryKeyColumn<R>().equals(key)).deleteAll(db) > 0;
}

}  // namespace vyre
