#include "Platform/Database/DatabaseMigrator.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <tuple>

#include "Platform/Database/DatabasePool.hpp"

namespace vyre {

namespace {

const std::string kCreateMigrationTable = "CREATE TABLE IF NOT EXISTS \"" +
                                          std::string(DatabaseMigrator::kMigrationTableName) +
                                          "\" (\"identifier\" TEXT NOT NULL PRIMARY KEY)";
const std::string kRecordMigration =
    "INSERT INTO \"" + std::string(DatabaseMigrator::kMigrationTableName) + "\" (\"identifier\") VALUES (?)";
const std::string kIsRecorded = "SELECT EXISTS (SELECT 1 FROM \"" + std::string(DatabaseMigrator::kMigrationTableName) +
                                "\" WHERE \"identifier\" = ?)";

bool hasMigrationTable(Database& db) {
    return db.fetchValue<bool>("SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?)",
                               DatabaseMigrator::kMigrationTableName)
        .value_or(false);
}

// Fails with the first row that refers to a missing parent.
void checkForeignKeys(Database& db) {
    auto statement = db.cachedStatement("PRAGMA foreign_key_check");
    if (!statement->step()) return;
    const Row row = statement->row();
    const auto table = row.read<std::optional<std::string>>(0).value_or("?");
    const auto rowID = row.read<std::optional<std::int64_t>>(1);
    const auto parent = row.read<std::optional<std::string>>(2).value_or("?");
    throw DatabaseError(SQLITE_CONSTRAINT_FOREIGNKEY,
                        "FOREIGN KEY constraint violation - from " + table + " to " + parent +
                            (rowID ? ", in rowid " + std::to_string(*rowID) : std::string()));
}

using SchemaEntry = std::tuple<std::string, std::string, std::string, std::string>;

std::set<SchemaEntry> schemaOf(Database& db) {
    std::set<SchemaEntry> entries;
    auto statement = db.prepare(
        "SELECT type, name, tbl_name, IFNULL(sql, '') FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' AND name <> ?");
    statement.bind(1, DatabaseMigrator::kMigrationTableName);
    while (statement.step()) {
        const Row row = statement.row();
        entries.emplace(row.read<std::string>(0), row.read<std::string>(1), row.read<std::string>(2),
                        row.read<std::string>(3));
    }
    return entries;
}

void erase(Database& db) {
    sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_RESET_DATABASE, 1, nullptr);
    try {
        db.execute("VACUUM");
    } catch (...) {
        sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_RESET_DATABASE, 0, nullptr);
        throw;
    }
    sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_RESET_DATABASE, 0, nullptr);
}

}  // namespace

DatabaseMigrator& DatabaseMigrator::registerMigration(std::string identifier, ForeignKeyChecks checks, Body body) {
    if (std::find(identifiers_.begin(), identifiers_.end(), identifier) != identifiers_.end()) {
        throw std::invalid_argument("migration registered twice: " + identifier);
    }
    identifiers_.push_back(identifier);
    migrations_.push_back({std::move(identifier), checks, std::move(body)});
    return *this;
}

std::vector<std::string> DatabaseMigrator::appliedIdentifiers(Database& database) {
    std::vector<std::string> identifiers;
    if (!hasMigrationTable(database)) return identifiers;
    auto statement =
        database.prepare("SELECT \"identifier\" FROM \"" + std::string(kMigrationTableName) + "\" ORDER BY rowid");
    while (statement.step()) identifiers.push_back(statement.row().read<std::string>(0));
    return identifiers;
}

void DatabaseMigrator::migrate(DatabasePool& pool) const {
    pool.writeWithoutTransaction([this](Database& db) { migrate(db); });
}

void DatabaseMigrator::migrate(Database& database) const {
    if (eraseDatabaseOnSchemaChange && needsErasing(database)) erase(database);
    database.execute(kCreateMigrationTable);
    for (const auto& migration : migrations_) apply(database, migration);
}

void DatabaseMigrator::migrate(Database& database, std::string_view lastIdentifier) const {
    const auto last = std::find(identifiers_.begin(), identifiers_.end(), lastIdentifier);
    if (last == identifiers_.end()) throw std::invalid_argument("no such migration: " + std::string(lastIdentifier));
    database.execute(kCreateMigrationTable);
    const auto count = static_cast<std::size_t>(last - identifiers_.begin()) + 1;
    for (std::size_t i = 0; i < count; ++i) apply(database, migrations_[i]);
}

void DatabaseMigrator::apply(Database& database, const Migration& migration) const {
    // Foreign-key enforcement can only change outside a transaction.
    const bool suspendChecks = migration.checks == ForeignKeyChecks::deferred &&
                               database.fetchValue<bool>("PRAGMA foreign_keys").value_or(false);
    if (suspendChecks) database.execute("PRAGMA foreign_keys = OFF");
    try {
        database.inTransaction(TransactionKind::immediate, [&](Database& db) {
            // Read under the write lock: another process may have applied it
            // since this one looked.
            if (db.fetchValue<bool>(kIsRecorded, migration.identifier).value_or(false)) return;
            migration.body(db);
            db.execute(kRecordMigration, migration.identifier);
            if (migration.checks == ForeignKeyChecks::deferred) checkForeignKeys(db);
        });
    } catch (...) {
        if (suspendChecks) database.execute("PRAGMA foreign_keys = ON");
        throw;
    }
    if (suspendChecks) database.execute("PRAGMA foreign_keys = ON");
}

bool DatabaseMigrator::needsErasing(Database& database) const {
    const auto applied = appliedIdentifiers(database);
    if (applied.empty()) return false;
    const std::set<std::string> appliedSet(applied.begin(), applied.end());
    for (const auto& identifier : applied) {
        if (std::find(identifiers_.begin(), identifiers_.end(), identifier) == identifiers_.end()) return true;
    }
    // The schema the applied migrations build on an empty database.
    Database reference = Database::openInMemory();
    DatabaseMigrator subset;
    for (const auto& migration : migrations_) {
        if (appliedSet.count(migration.identifier)) subset.migrations_.push_back(migration);
    }
    subset.migrate(reference);
    return schemaOf(reference) != schemaOf(database);
}

}  // namespace vyre
