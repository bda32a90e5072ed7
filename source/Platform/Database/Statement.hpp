#pragma once

// A prepared statement and typed values going in and out of it.
//
//     auto statement = database.cachedStatement("SELECT \"name\" FROM \"spaceRecords\" WHERE \"id\" = ?");
//     statement->bind(1, spaceID);                       // UUID: lower-case text
//     while (statement->step()) names.push_back(statement->row().read<std::string>("name"));
//
// Value types and their storage: bool and std::int64_t as INTEGER (any
// integer other than 0 reads as true), double and Date (seconds since 2001)
// as REAL, std::string as TEXT (ill-formed UTF-8 reads as U+FFFD), Blob as
// BLOB (empty stays an empty blob, never NULL), UUID as 36-character
// lower-case TEXT (read in either case), std::optional<T> as NULL when absent.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "Platform/Database/DatabaseError.hpp"
#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/UUID.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vyre {

// Bytes kept in a BLOB column, as opposed to text.
struct Blob {
    std::string bytes;

    Blob() = default;
    explicit Blob(std::string data) : bytes(std::move(data)) {}
    explicit Blob(std::string_view data) : bytes(data) {}
    explicit Blob(const char* data) : bytes(data) {}

    std::string_view view() const { return bytes; }
    bool empty() const { return bytes.empty(); }
    std::size_t size() const { return bytes.size(); }

    friend bool operator==(const Blob&, const Blob&) = default;
};

// SQLite's storage classes, with SQLite's own numbers.
enum class ColumnStorage { integer = 1, real = 2, text = 3, blob = 4, null = 5 };

template <class T>
struct DatabaseValueTraits;

// A value of any column type, for arguments collected before they are bound.
class DatabaseValue {
public:
    DatabaseValue() = default;  // NULL
    template <class T>
    static DatabaseValue of(const T& value);

    bool isNull() const { return std::holds_alternative<std::nullptr_t>(storage_); }
    friend bool operator==(const DatabaseValue&, const DatabaseValue&) = default;

private:
    friend class Statement;
    using Storage = std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob>;
    explicit DatabaseValue(Storage storage) : storage_(std::move(storage)) {}
    Storage storage_ = nullptr;
};

class Row;

class Statement {
public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    const std::string& sql() const { return sql_; }
    int parameterCount() const;

    // Parameters count from 1. Text and blobs are copied unless `copy` is
    // false, when the bytes must stay alive until the statement is reset.
    void bindNull(int index);
    void bindInt64(int index, std::int64_t value);
    void bindDouble(int index, double value);
    void bindText(int index, std::string_view text, bool copy = true);
    void bindBlob(int index, std::string_view bytes, bool copy = true);
    void bind(int index, const DatabaseValue& value);
    template <class T>
    Statement& bind(int index, const T& value) {
        DatabaseValueTraits<T>::bind(*this, index, value);
        return *this;
    }
    // Binds the values to parameters 1, 2, ...
    template <class... Values>
    Statement& bindAll(const Values&... values) {
        int index = 1;
        (bind(index++, values), ...);
        return *this;
    }
    void bindAll(const std::vector<DatabaseValue>& values);
    void clearBindings();
    // Back to before the first step; the bindings stay.
    void reset();

    // Runs to the next row: true when a row is ready, false at the end.
    // Throws DatabaseError.
    bool step();
    // Runs to the end, ignoring any rows.
    void run();

    int columnCount() const;
    std::string_view columnName(int index) const;
    // The first column of that name, or -1.
    int columnIndex(std::string_view name) const;

    // The current row's values, by column from 0.
    ColumnStorage columnStorage(int index) const;
    std::int64_t columnInt64(int index) const;
    double columnDouble(int index) const;
    std::string_view columnText(int index) const;
    std::string_view columnBlob(int index) const;
    // A value of another storage class than the field's is converted as
    // SQLite converts it; the first such value of each column is logged.
    void noteStorage(int index, ColumnStorage expected) const;

    // A view of the current row; valid until the next step or reset.
    Row row() const;

    sqlite3_stmt* handle() const { return statement_; }

private:
    friend class Database;
    Statement(sqlite3* database, sqlite3_stmt* statement, std::string sql);
    [[noreturn]] void fail(int code) const;

    sqlite3* database_ = nullptr;
    sqlite3_stmt* statement_ = nullptr;
    std::string sql_;
    mutable std::vector<bool> mismatchReported_;
};

// One result row of a statement, read by column index or by column name.
// Reading NULL into a non-optional type fails with missingColumn; a name the
// row does not have fails with noSuchColumn.
class Row {
public:
    explicit Row(const Statement& statement) : statement_(&statement) {}

    int columnCount() const { return statement_->columnCount(); }
    bool isNull(int index) const { return statement_->columnStorage(index) == ColumnStorage::null; }
    int indexOf(std::string_view column) const;

    template <class T>
    T read(int index) const;
    template <class T>
    T read(std::string_view column) const {
        return read<T>(indexOf(column));
    }
    template <class T>
    T read(const char* column) const {
        return read<T>(std::string_view(column));
    }

    const Statement& statement() const { return *statement_; }
    // Fails with missingColumn for the column at `index`.
    [[noreturn]] void failMissing(int index) const;

private:
    const Statement* statement_;
};

// --- Value types ------------------------------------------------------------

template <>
struct DatabaseValueTraits<bool> {
    static constexpr ColumnStorage storage = ColumnStorage::integer;
    static void bind(Statement& s, int i, bool v) { s.bindInt64(i, v ? 1 : 0); }
    static bool read(const Statement& s, int i) { return s.columnInt64(i) != 0; }
};

template <>
struct DatabaseValueTraits<std::int64_t> {
    static constexpr ColumnStorage storage = ColumnStorage::integer;
    static void bind(Statement& s, int i, std::int64_t v) { s.bindInt64(i, v); }
    static std::int64_t read(const Statement& s, int i) { return s.columnInt64(i); }
};

template <>
struct DatabaseValueTraits<double> {
    static constexpr ColumnStorage storage = ColumnStorage::real;
    static void bind(Statement& s, int i, double v) { s.bindDouble(i, v); }
    static double read(const Statement& s, int i) { return s.columnDouble(i); }
};

template <>
struct DatabaseValueTraits<Date> {
    static constexpr ColumnStorage storage = ColumnStorage::real;
    static void bind(Statement& s, int i, Date v) { s.bindDouble(i, v.timeIntervalSinceReferenceDate); }
    static Date read(const Statement& s, int i) { return Date{s.columnDouble(i)}; }
};

template <>
struct DatabaseValueTraits<std::string> {
    static constexpr ColumnStorage storage = ColumnStorage::text;
    static void bind(Statement& s, int i, std::string_view v) { s.bindText(i, v); }
    static std::string read(const Statement& s, int i);
};

template <>
struct DatabaseValueTraits<std::string_view> {
    static constexpr ColumnStorage storage = ColumnStorage::text;
    static void bind(Statement& s, int i, std::string_view v) { s.bindText(i, v); }
};

template <>
struct DatabaseValueTraits<const char*> {
    static constexpr ColumnStorage storage = ColumnStorage::text;
    static void bind(Statement& s, int i, const char* v) { s.bindText(i, v); }
};

template <std::size_t N>
struct DatabaseValueTraits<char[N]> {
    static constexpr ColumnStorage storage = ColumnStorage::text;
    static void bind(Statement& s, int i, const char (&v)[N]) { s.bindText(i, std::string_view(v)); }
};

template <>
struct DatabaseValueTraits<Blob> {
    static constexpr ColumnStorage storage = ColumnStorage::blob;
    static void bind(Statement& s, int i, const Blob& v) { s.bindBlob(i, v.bytes); }
    static Blob read(const Statement& s, int i) { return Blob(s.columnBlob(i)); }
};

template <>
struct DatabaseValueTraits<UUID> {
    static constexpr ColumnStorage storage = ColumnStorage::text;
    static void bind(Statement& s, int i, const UUID& v) {
        const UUID::Text text = v.lowercaseText();
        s.bindText(i, std::string_view(text.data(), text.size()));
    }
    // Either letter case; any other text fails with invalidValue.
    static UUID read(const Statement& s, int i);
};

template <>
struct DatabaseValueTraits<std::nullptr_t> {
    static constexpr ColumnStorage storage = ColumnStorage::null;
    static void bind(Statement& s, int i, std::nullptr_t) { s.bindNull(i); }
};

template <>
struct DatabaseValueTraits<DatabaseValue> {
    static void bind(Statement& s, int i, const DatabaseValue& v) { s.bind(i, v); }
};

template <class T>
struct DatabaseValueTraits<std::optional<T>> {
    static constexpr ColumnStorage storage = DatabaseValueTraits<T>::storage;
    static void bind(Statement& s, int i, const std::optional<T>& v) {
        if (v) {
            DatabaseValueTraits<T>::bind(s, i, *v);
        } else {
            s.bindNull(i);
        }
    }
};

template <class T>
inline constexpr bool isOptionalValue = false;
template <class T>
inline constexpr bool isOptionalValue<std::optional<T>> = true;

template <class T>
DatabaseValue DatabaseValue::of(const T& value) {
    if constexpr (isOptionalValue<T>) {
        return value ? of(*value) : DatabaseValue();
    } else if constexpr (std::is_same_v<T, bool>) {
        return DatabaseValue(Storage(std::int64_t(value ? 1 : 0)));
    } else if constexpr (std::is_integral_v<T>) {
        return DatabaseValue(Storage(static_cast<std::int64_t>(value)));
    } else if constexpr (std::is_same_v<T, double>) {
        return DatabaseValue(Storage(value));
    } else if constexpr (std::is_same_v<T, Date>) {
        return DatabaseValue(Storage(value.timeIntervalSinceReferenceDate));
    } else if constexpr (std::is_same_v<T, UUID>) {
        return DatabaseValue(Storage(value.lowercaseString()));
    } else if constexpr (std::is_same_v<T, Blob>) {
        return DatabaseValue(Storage(value));
    } else if constexpr (std::is_same_v<T, DatabaseValue>) {
        return value;
    } else {
        return DatabaseValue(Storage(std::string(std::string_view(value))));
    }
}

template <class T>
T Row::read(int index) const {
    if constexpr (isOptionalValue<T>) {
        using Value = typename T::value_type;
        if (isNull(index)) return std::nullopt;
        statement_->noteStorage(index, DatabaseValueTraits<Value>::storage);
        return DatabaseValueTraits<Value>::read(*statement_, index);
    } else {
        if (isNull(index)) failMissing(index);
        statement_->noteStorage(index, DatabaseValueTraits<T>::storage);
        return DatabaseValueTraits<T>::read(*statement_, index);
    }
}

}  // namespace vyre
