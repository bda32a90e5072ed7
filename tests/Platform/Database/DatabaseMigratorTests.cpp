#include <gtest/gtest.h>

#include <map>

#include "DatabaseTestSupport.hpp"
#include "Platform/Database/DatabaseMigrator.hpp"
#include "Platform/Database/DatabasePool.hpp"

namespace vyre {
namespace {

using Checks = DatabaseMigrator::ForeignKeyChecks;

std::int64_t count(Database& db, const std::string& table) {
    return *db.fetchValue<std::int64_t>("SELECT COUNT(*) FROM \"" + table + "\"");
}

bool hasTable(Database& db, const std::string& name) {
    return *db.fetchValue<bool>("SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?)", name);
}

class DatabaseMigratorTest : public ::testing::Test {
protected:
    // A migration that counts its runs.
    DatabaseMigrator::Body counted(std::string sql) {
        return [this, sql](Database& db) {
            db.execute(sql);
            ++runs[sql];
        };
    }

    Database db = Database::openInMemory();
    std::map<std::string, int> runs;
};

TEST_F(DatabaseMigratorTest, PendingMigrationsRunOnceEachInOrder) {
    db.execute("PRAGMA foreign_keys = ON");
    DatabaseMigrator migrator;
    migrator.registerMigration("Create spaces", counted("CREATE TABLE \"spaces\" (\"id\" TEXT PRIMARY KEY NOT NULL) STRICT"));
    migrator.registerMigration("Add name", counted("ALTER TABLE \"spaces\" ADD COLUMN \"name\" TEXT"));
    migrator.migrate(db);
    migrator.migrate(db);
    EXPECT_EQ(DatabaseMigrator::appliedIdentifiers(db), (std::vector<std::string>{"Create spaces", "Add name"}));

    migrator.registerMigration("Add rules", counted("CREATE TABLE \"rules\" (\"id\" TEXT PRIMARY KEY NOT NULL) STRICT"));
    migrator.migrate(db);
    EXPECT_EQ(runs, (std::map<std::string, int>{
                        {"CREATE TABLE \"spaces\" (\"id\" TEXT PRIMARY KEY NOT NULL) STRICT", 1},
                        {"ALTER TABLE \"spaces\" ADD COLUMN \"name\" TEXT", 1},
                        {"CREATE TABLE \"rules\" (\"id\" TEXT PRIMARY KEY NOT NULL) STRICT", 1},
                    }));
    EXPECT_EQ(DatabaseMigrator::appliedIdentifiers(db).size(), 3u);
    EXPECT_THROW(migrator.registerMigration("Add rules", [](Database&) {}), std::invalid_argument);
}

TEST_F(DatabaseMigratorTest, AFailingMigrationLeavesNeitherItsChangesNorItsRecord) {
    bool fixed = false;
    auto build = [&] {
        DatabaseMigrator migrator;
        migrator.registerMigration("First", counted("CREATE TABLE \"a\" (\"x\" INTEGER) STRICT"));
        migrator.registerMigration("Second", [&](Database& d) {
            d.execute("CREATE TABLE \"b\" (\"x\" INTEGER) STRICT");
            d.execute("INSERT INTO \"a\" VALUES (1)");
            if (!fixed) d.execute("INSERT INTO \"b\" VALUES ('not an integer')");
        });
        migrator.registerMigration("Third", counted("CREATE TABLE \"c\" (\"x\" INTEGER) STRICT"));
        return migrator;
    };
    EXPECT_THROW(build().migrate(db), DatabaseError);
    EXPECT_EQ(DatabaseMigrator::appliedIdentifiers(db), std::vector<std::string>{"First"});
    EXPECT_FALSE(hasTable(db, "b"));
    EXPECT_FALSE(hasTable(db, "c"));
    EXPECT_EQ(count(db, "a"), 0);

    fixed = true;
    build().migrate(db);
    EXPECT_EQ(DatabaseMigrator::appliedIdentifiers(db).size(), 3u);
    EXPECT_EQ(count(db, "a"), 1);
    EXPECT_EQ(runs["CREATE TABLE \"a\" (\"x\" INTEGER) STRICT"], 1);
}

TEST_F(DatabaseMigratorTest, DeferredChecksAllowRebuildsButRefuseOrphans) {
    db.execute("PRAGMA foreign_keys = ON");
    DatabaseMigrator migrator;
    migrator.registerMigration("Create", [](Database& d) {
        d.execute("CREATE TABLE \"parents\" (\"id\" TEXT PRIMARY KEY NOT NULL) STRICT");
        d.execute(
            "CREATE TABLE \"children\" (\"id\" TEXT PRIMARY KEY NOT NULL, \"parentId\" TEXT NOT NULL REFERENCES "
            "\"parents\"(\"id\") ON DELETE CASCADE) STRICT");
        d.execute("INSERT INTO \"parents\" VALUES ('p')");
        d.execute("INSERT INTO \"children\" VALUES ('c', 'p')");
    });
    // Rebuilding the parent table drops it for a moment; with enforcement on
    // that would cascade the children away.
    migrator.registerMigration("Rebuild parents", [](Database& d) {
        d.execute("CREATE TABLE \"parents_new\" (\"id\" TEXT PRIMARY KEY NOT NULL, \"name\" TEXT) STRICT");
        d.execute("INSERT INTO \"parents_new\" (\"id\") SELECT \"id\" FROM \"parents\"");
        d.execute("DROP TABLE \"parents\"");
        d.execute("ALTER TABLE \"parents_new\" RENAME TO \"parents\"");
    });
    migrator.migrate(db);
    EXPECT_EQ(count(db, "children"), 1);

    migrator.registerMigration("Orphan", [](Database& d) { d.execute("INSERT INTO \"children\" VALUES ('o', 'gone')"); });
    try {
        migrator.migrate(db);
        FAIL() << "an orphan row was committed";
    } catch (const DatabaseError& error) {
        EXPECT_NE(error.message().find("from children to parents"), std::string::npos) << error.what();
    }
    EXPECT_EQ(count(db, "children"), 1);
    EXPECT_EQ(DatabaseMigrator::appliedIdentifiers(db).size(), 2u);
    EXPECT_EQ(db.fetchValue<std::int64_t>("PRAGMA foreign_keys"), 1);
}

TEST_F(DatabaseMigratorTest, ErasesOnASchemaChangeOnlyWhenAsked) {
    auto registered = [] {
        DatabaseMigrator migrator;
        migrator.registerMigration("Create", [](Database& d) { d.execute("CREATE TABLE \"t\" (\"x\" INTEGER) STRICT"); });
        return migrator;
    };
    registered().migrate(db);
    db.execute("INSERT INTO \"t\" VALUES (1)");

    // Same schema: kept, even with the switch on.
    auto erasing = registered();
    erasing.eraseDatabaseOnSchemaChange = true;
    erasing.migrate(db);
    EXPECT_EQ(count(db, "t"), 1);

    // A schema the migrations do not build: kept without the switch, erased with it.
    db.execute("CREATE INDEX \"t_x\" ON \"t\" (\"x\")");
    registered().migrate(db);
    EXPECT_EQ(count(db, "t"), 1);
    erasing.migrate(db);
    EXPECT_EQ(count(db, "t"), 0);
    EXPECT_EQ(*db.fetchValue<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE name = 't_x'"), 0);

    // An identifier the list does not know.
    db.execute("INSERT INTO \"t\" VALUES (2)");
    db.execute("INSERT INTO \"" + std::string(DatabaseMigrator::kMigrationTableName) + "\" VALUES (?)",
               std::string("From a newer build"));
    erasing.migrate(db);
    EXPECT_EQ(count(db, "t"), 0);
    EXPECT_EQ(DatabaseMigrator::appliedIdentifiers(db), std::vector<std::string>{"Create"});
}

TEST(DatabaseMigratorOnAPool, MigratesOnTheWriterBeforeReadersLook) {
    test::ScratchFolder folder;
    auto pool = DatabasePool::open(folder.file("migrated.sqlite"));
    DatabaseMigrator migrator;
    migrator.registerMigration("Create", [](Database& d) {
        d.execute("CREATE TABLE \"t\" (\"x\" INTEGER) STRICT");
        d.execute("INSERT INTO \"t\" VALUES (?)", std::int64_t{7});
    });
    migrator.migrate(*pool);
    EXPECT_EQ(pool->read([](Database& d) { return *d.fetchValue<std::int64_t>("SELECT \"x\" FROM \"t\""); }), 7);
    EXPECT_EQ(pool->read([](Database& d) { return DatabaseMigrator::appliedIdentifiers(d); }),
              std::vector<std::string>{"Create"});
}

}  // namespace
}  // namespace vyre
