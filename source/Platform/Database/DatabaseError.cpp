#include "Platform/Database/DatabaseError.hpp"

#include <sqlite3.h>

namespace vyre {

namespace {
std::string describe(int code, const std::string& message, const std::string& sql) {
    std::string text = "SQLite error " + std::to_string(code) + ": " + message;
    if (!sql.empty()) text += " - while executing `" + sql + "`";
    return text;
}
}  // namespace

DatabaseError::DatabaseError(int extendedResultCode, std::string message, std::string sql)
    : std::runtime_error(describe(extendedResultCode, message, sql)),
      extendedResultCode_(extendedResultCode),
      message_(std::move(message)),
      sql_(std::move(sql)) {}

bool DatabaseError::isBusy() const { return resultCode() == SQLITE_BUSY || resultCode() == SQLITE_LOCKED; }
bool DatabaseError::isConstraintViolation() const { return resultCode() == SQLITE_CONSTRAINT; }
bool DatabaseError::isFull() const { return resultCode() == SQLITE_FULL; }

RecordDecodingError::RecordDecodingError(Kind kind, std::string column, std::string description)
    : std::runtime_error(std::move(description)), kind_(kind), column_(std::move(column)) {}

}  // namespace vyre
