#pragma once

// Ordered, named schema migrations. Each identifier is applied at most once
// per database: the migration's body and the row that records its identifier
// commit in one transaction, so a migration that fails leaves neither.
//
//     DatabaseMigrator migrator;
//     migrator.registerMigration("Create tables", [](Database& db) { db.execute("CREATE TABLE ..."); });
//     migrator.migrate(*pool);   // on the writer, before anyone else uses the pool

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Database/Database.hpp"

namespace vyre {

class DatabasePool;

class DatabaseMigrator {
public:
    using Body = std::function<void(Database&)>;

    enum class ForeignKeyChecks {
        // Enforcement is off while the body runs (tables can be rebuilt);
        // every foreign key of the database is checked before the commit and
        // any violating row fails the migration.
        deferred,
        // Enforcement stays as the connection has it.
        immediate,
    };

    // The table of applied identifiers, one row each: the table the app's own
    // SQLite toolkit keeps, so that databases written on either side are
    // recognised by the other.
    static constexpr std::string_view kMigrationTableName = "grdb_migrations";

    // Throws std::invalid_argument when the identifier is already registered.
    DatabaseMigrator& registerMigration(std::string identifier, ForeignKeyChecks checks, Body body);
    DatabaseMigrator& registerMigration(std::string identifier, Body body) {
        return registerMigration(std::move(identifier), ForeignKeyChecks::deferred, std::move(body));
    }

    // With this set, a database whose applied identifiers are not a prefix of
    // the registered ones by name, or whose schema differs from the schema
    // that those migrations build, is erased and migrated from the first.
    bool eraseDatabaseOnSchemaChange = false;

    // Applies, in registration order, every migration not applied yet. Stops
    // at the first that fails and throws its error; earlier ones stay applied.
    void migrate(Database& database) const;
    // The same on the pool's writer.
    void migrate(DatabasePool& pool) const;
    // Only the migrations up to and including `lastIdentifier` (an older
    // layout, for upgrade tests). Throws std::invalid_argument for an
    // identifier that is not registered.
    void migrate(Database& database, std::string_view lastIdentifier) const;

    // The identifiers recorded in the database, in the order applied.
    static std::vector<std::string> appliedIdentifiers(Database& database);
    const std::vector<std::string>& registeredIdentifiers() const { return identifiers_; }

private:
    struct Migration {
        std::string identifier;
        ForeignKeyChecks checks;
        Body body;
    };

    void apply(Database& database, const Migration& migration) const;
    bool needsErasing(Database& database) const;

    std::vector<Migration> migrations_;
    std::vector<std::string> identifiers_;
};

}  // namespace vyre
