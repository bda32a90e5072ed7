#pragma once

// Databases with the schema the migrations build, for the record and store
// tests and the record benchmarks.

#include "Platform/Database/Database.hpp"
#include "Platform/Database/DatabaseTestSupport.hpp"
#include "VyreDatabase/Schema/DatabaseMigrations.hpp"

namespace vyre::test {

// In memory, migrated, with foreign keys on: the default Space and its
// preference row are there, as in every database.
inline Database openMigratedDatabase() {
    Database db = Database::openInMemory();
    db.execute("PRAGMA foreign_keys = ON");
    VyreDatabase::databaseMigrator(false).migrate(db);
    return db;
}

}  // namespace vyre::test
