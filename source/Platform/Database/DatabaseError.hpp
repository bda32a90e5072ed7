#pragma once

// Errors of the database layer: what SQLite reported, and what a row decoder
// found wrong with a row.

#include <stdexcept>
#include <string>

namespace vyre {

// An error that SQLite reported, with the statement it happened in.
class DatabaseError : public std::runtime_error {
public:
    DatabaseError(int extendedResultCode, std::string message, std::string sql = {});

    // The primary result code (SQLITE_BUSY, SQLITE_CONSTRAINT, ...).
    int resultCode() const { return extendedResultCode_ & 0xFF; }
    // The extended code (SQLITE_CONSTRAINT_FOREIGNKEY, ...).
    int extendedResultCode() const { return extendedResultCode_; }
    // SQLite's own message, without the statement.
    const std::string& message() const { return message_; }
    const std::string& sql() const { return sql_; }

    bool isBusy() const;
    bool isConstraintViolation() const;
    // No room to write: the disk is full (SQLite's word for ENOSPC).
    bool isFull() const;

private:
    int extendedResultCode_;
    std::string message_;
    std::string sql_;
};

// A row that does not make a record: what the record's row decoder, or a
// typed read of a column, found.
class RecordDecodingError : public std::runtime_error {
public:
    enum class Kind {
        missingColumn,  // NULL where the field is required
        noSuchColumn,   // the row has no column of that name
        invalidValue,   // a value that does not read as the column's type (a UUID text that is none)
    };

    RecordDecodingError(Kind kind, std::string column, std::string description);

    Kind kind() const { return kind_; }
    const std::string& column() const { return column_; }

private:
    Kind kind_;
    std::string column_;
};

}  // namespace vyre
