#include "Platform/Database/Statement.hpp"

#include <sqlite3.h>

#include <climits>

#include "Platform/Foundation/Logger.hpp"
#include "Platform/Foundation/Text.hpp"

namespace vyre {

namespace {

const Logger& statementLogger() {
    static const Logger instance("Database");
    return instance;
}

int checkedSize(std::size_t size) {
    if (size > static_cast<std::size_t>(INT_MAX)) throw DatabaseError(SQLITE_TOOBIG, "value too large to bind");
    return static_cast<int>(size);
}

std::string_view storageName(ColumnStorage storage) {
    switch (storage) {
        case ColumnStorage::integer: return "INTEGER";
        case ColumnStorage::real: return "REAL";
        case ColumnStorage::text: return "TEXT";
        case ColumnStorage::blob: return "BLOB";
        case ColumnStorage::null: return "NULL";
    }
    return "?";
}

}  // namespace

Statement::Statement(sqlite3* database, sqlite3_stmt* statement, std::string sql)
    : database_(database), statement_(statement), sql_(std::move(sql)) {}

Statement::Statement(Statement&& other) noexcept
    : database_(std::exchange(other.database_, nullptr)),
      statement_(std::exchange(other.statement_, nullptr)),
      sql_(std::move(other.sql_)),
      mismatchReported_(std::move(other.mismatchReported_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        if (statement_) sqlite3_finalize(statement_);
        database_ = std::exchange(other.database_, nullptr);
        statement_ = std::exchange(other.statement_, nullptr);
        sql_ = std::move(other.sql_);
        mismatchReported_ = std::move(other.mismatchReported_);
    }
    return *this;
}

Statement::~Statement() {
    if (statement_) sqlite3_finalize(statement_);
}

void Statement::fail(int code) const {
    const int extended = sqlite3_extended_errcode(database_);
    throw DatabaseError(extended != SQLITE_OK ? extended : code, sqlite3_errmsg(database_), sql_);
}

int Statement::parameterCount() const { return sqlite3_bind_parameter_count(statement_); }

void Statement::bindNull(int index) {
    if (int rc = sqlite3_bind_null(statement_, index); rc != SQLITE_OK) fail(rc);
}

void Statement::bindInt64(int index, std::int64_t value) {
    if (int rc = sqlite3_bind_int64(statement_, index, value); rc != SQLITE_OK) fail(rc);
}

void Statement::bindDouble(int index, double value) {
    if (int rc = sqlite3_bind_double(statement_, index, value); rc != SQLITE_OK) fail(rc);
}

// A null pointer would bind NULL; an empty text or blob needs a real address.
void Statement::bindText(int index, std::string_view text, bool copy) {
    const char* bytes = text.data() ? text.data() : "";
    int rc = sqlite3_bind_text(statement_, index, bytes, checkedSize(text.size()), copy ? SQLITE_TRANSIENT : SQLITE_STATIC);
    if (rc != SQLITE_OK) fail(rc);
}

void Statement::bindBlob(int index, std::string_view bytes, bool copy) {
    const char* data = bytes.data() ? bytes.data() : "";
    int rc = sqlite3_bind_blob(statement_, index, data, checkedSize(bytes.size()), copy ? SQLITE_TRANSIENT : SQLITE_STATIC);
    if (rc != SQLITE_OK) fail(rc);
}

void Statement::bind(int index, const DatabaseValue& value) {
    std::visit(
        [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::nullptr_t>) {
                bindNull(index);
            } else if constexpr (std::is_same_v<V, std::int64_t>) {
                bindInt64(index, v);
            } else if constexpr (std::is_same_v<V, double>) {
                bindDouble(index, v);
            } else if constexpr (std::is_same_v<V, std::string>) {
                bindText(index, v);
            } else {
                bindBlob(index, v.bytes);
            }
        },
        value.storage_);
}

void Statement::bindAll(const std::vector<DatabaseValue>& values) {
    for (std::size_t i = 0; i < values.size(); ++i) bind(static_cast<int>(i) + 1, values[i]);
}

void Statement::clearBindings() { sqlite3_clear_bindings(statement_); }

void Statement::reset() { sqlite3_reset(statement_); }

bool Statement::step() {
    const int rc = sqlite3_step(statement_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // The error stays on the statement until it is reset; reset so that the
    // statement can be used again, but report the step's own error.
    const int extended = sqlite3_extended_errcode(database_);
    std::string message = sqlite3_errmsg(database_);
    sqlite3_reset(statement_);
    throw DatabaseError(extended != SQLITE_OK ? extended : rc, std::move(message), sql_);
}

void Statement::run() {
    while (step()) {
    }
}

int Statement::columnCount() const { return sqlite3_column_count(statement_); }

std::string_view Statement::columnName(int index) const {
    const char* name = sqlite3_column_name(statement_, index);
    return name ? std::string_view(name) : std::string_view();
}

int Statement::columnIndex(std::string_view name) const {
    const int count = columnCount();
    for (int i = 0; i < count; ++i) {
        if (columnName(i) == name) return i;
    }
    return -1;
}

ColumnStorage Statement::columnStorage(int index) const {
    return static_cast<ColumnStorage>(sqlite3_column_type(statement_, index));
}

std::int64_t Statement::columnInt64(int index) const { return sqlite3_column_int64(statement_, index); }

double Statement::columnDouble(int index) const { return sqlite3_column_double(statement_, index); }

std::string_view Statement::columnText(int index) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, index));
    const int size = sqlite3_column_bytes(statement_, index);
    return text ? std::string_view(text, static_cast<std::size_t>(size)) : std::string_view();
}

std::string_view Statement::columnBlob(int index) const {
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement_, index));
    const int size = sqlite3_column_bytes(statement_, index);
    return bytes ? std::string_view(bytes, static_cast<std::size_t>(size)) : std::string_view();
}

void Statement::noteStorage(int index, ColumnStorage expected) const {
    const ColumnStorage actual = columnStorage(index);
    if (actual == expected || actual == ColumnStorage::null) return;
    // An integer where a double is expected is SQLite's own REAL affinity at work.
    if (expected == ColumnStorage::real && actual == ColumnStorage::integer) return;
    const auto slot = static_cast<std::size_t>(index);
    if (mismatchReported_.size() <= slot) mismatchReported_.resize(slot + 1, false);
    if (mismatchReported_[slot]) return;
    mismatchReported_[slot] = true;
    statementLogger().warning("Column \"" + std::string(columnName(index)) + "\" holds " + std::string(storageName(actual)) +
                              " where " + std::string(storageName(expected)) + " is expected; converted. In `" + sql_ + "`");
}

Row Statement::row() const { return Row(*this); }

int Row::indexOf(std::string_view column) const {
    const int index = statement_->columnIndex(column);
    if (index < 0) {
        throw RecordDecodingError(RecordDecodingError::Kind::noSuchColumn, std::string(column),
                                  "The row has no column \"" + std::string(column) + "\" (in `" + statement_->sql() +
                                      "`)");
    }
    return index;
}

void Row::failMissing(int index) const {
    const std::string column(statement_->columnName(index));
    throw RecordDecodingError(RecordDecodingError::Kind::missingColumn, column,
                              "Column \"" + column + "\" is NULL where a value is required");
}

std::string DatabaseValueTraits<std::string>::read(const Statement& s, int i) {
    return replacingInvalidUTF8(s.columnText(i));
}

UUID DatabaseValueTraits<UUID>::read(const Statement& s, int i) {
    const std::string_view text = s.columnText(i);
    if (auto id = UUID::parse(text)) return *id;
    const std::string column(s.columnName(i));
    throw RecordDecodingError(RecordDecodingError::Kind::invalidValue, column,
                              "Column \"" + column + "\" holds \"" + replacingInvalidUTF8(text) + "\", which is not a UUID");
}

}  // namespace vyre
