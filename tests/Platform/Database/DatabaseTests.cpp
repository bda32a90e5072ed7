#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <vector>

#include "Platform/Database/Database.hpp"
#include "Platform/Foundation/Logger.hpp"

namespace vyre {
namespace {

class DatabaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        db.execute(
            "CREATE TABLE \"values\" (\"i\" INTEGER, \"r\" REAL, \"t\" TEXT, \"b\" BLOB, \"any\" ANY) STRICT");
    }

    template <class T>
    T readBack(std::string_view column) {
        auto statement = db.cachedStatement("SELECT * FROM \"values\"");
        EXPECT_TRUE(statement->step());
        return statement->row().read<T>(column);
    }

    Database db = Database::openInMemory();
};

TEST_F(DatabaseTest, ValuesKeepTheirTypeAndReadBackUnchanged) {
    const UUID id = *UUID::parse("0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3");
    db.execute("INSERT INTO \"values\" VALUES (?, ?, ?, ?, NULL)", std::int64_t{-9'000'000'000'000}, 0.1 + 0.2,
               std::string("gr\xC3\xBC\xC3\x9F"), Blob(std::string("\x00\xFF", 2)));
    EXPECT_EQ(readBack<std::int64_t>("i"), -9'000'000'000'000);
    EXPECT_EQ(readBack<double>("r"), 0.1 + 0.2);
    EXPECT_EQ(readBack<std::string>("t"), "gr\xC3\xBC\xC3\x9F");
    EXPECT_EQ(readBack<Blob>("b"), Blob(std::string("\x00\xFF", 2)));
    EXPECT_EQ(readBack<std::optional<std::string>>("any"), std::nullopt);

    db.execute("DELETE FROM \"values\"");
    db.execute("INSERT INTO \"values\" (\"t\", \"r\") VALUES (?, ?)", id, Date{-86400.5});
    // UUIDs go in as lower-case text and read back as the same id.
    EXPECT_EQ(readBack<std::string>("t"), "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3");
    EXPECT_EQ(readBack<UUID>("t"), id);
    EXPECT_EQ(readBack<Date>("r"), Date{-86400.5});
}

TEST_F(DatabaseTest, EmptyBlobsAndTextsAreNeverNull) {
    db.execute("INSERT INTO \"values\" (\"t\", \"b\") VALUES (?, ?)", std::string(), Blob());
    EXPECT_EQ(db.fetchValue<std::string>("SELECT typeof(\"b\") || ',' || typeof(\"t\") FROM \"values\""),
              "blob,text");
    EXPECT_EQ(readBack<std::optional<Blob>>("b"), Blob());
    EXPECT_EQ(readBack<std::optional<std::string>>("t"), std::string());
    // An absent optional is NULL.
    db.execute("UPDATE \"values\" SET \"b\" = ?", std::optional<Blob>());
    EXPECT_EQ(readBack<std::optional<Blob>>("b"), std::nullopt);
}

TEST_F(DatabaseTest, ColumnReadsFollowTheStoredValue) {
    struct Case {
        const char* stored;  // SQL literal put into the ANY column
        std::string expected;
    };
    const std::vector<Case> booleans = {{"0", "false"}, {"1", "true"}, {"2", "true"}, {"-1", "true"}};
    for (const auto& c : booleans) {
        SCOPED_TRACE(c.stored);
        db.execute("DELETE FROM \"values\"");
        db.execute(std::string("INSERT INTO \"values\" (\"any\") VALUES (") + c.stored + ")");
        EXPECT_EQ(readBack<bool>("any") ? "true" : "false", c.expected);
    }
    // Either letter case reads as a UUID.
    db.execute("DELETE FROM \"values\"");
    db.execute("INSERT INTO \"values\" (\"t\") VALUES ('0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3')");
    EXPECT_EQ(readBack<UUID>("t").lowercaseString(), "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3");
    // Ill-formed UTF-8 stored by another writer reads as U+FFFD.
    db.execute("UPDATE \"values\" SET \"t\" = CAST(X'61FF62' AS TEXT)");
    EXPECT_EQ(readBack<std::string>("t"), "a\xEF\xBF\xBD" "b");
}

TEST_F(DatabaseTest, UnreadableValuesAndMissingColumnsFailWithTheColumnNamed) {
    db.execute("INSERT INTO \"values\" (\"t\") VALUES ('not-a-uuid')");
    try {
        readBack<UUID>("t");
        FAIL() << "read a UUID from text that is none";
    } catch (const RecordDecodingError& error) {
        EXPECT_EQ(error.kind(), RecordDecodingError::Kind::invalidValue);
        EXPECT_EQ(error.column(), "t");
    }
    try {
        readBack<std::int64_t>("i");
        FAIL() << "read NULL into a required value";
    } catch (const RecordDecodingError& error) {
        EXPECT_EQ(error.kind(), RecordDecodingError::Kind::missingColumn);
        EXPECT_EQ(error.column(), "i");
    }
    try {
        readBack<std::int64_t>("nope");
        FAIL() << "read a column the row does not have";
    } catch (const RecordDecodingError& error) {
        EXPECT_EQ(error.kind(), RecordDecodingError::Kind::noSuchColumn);
        EXPECT_NE(std::string(error.what()).find("\"nope\""), std::string::npos);
    }
}

TEST_F(DatabaseTest, AValueOfAnotherStorageClassIsConvertedAndReportedOncePerColumn) {
    std::vector<std::string> lines;
    std::mutex linesMutex;
    Logger::setSink([&](LogLevel, std::string_view line) {
        std::lock_guard lock(linesMutex);
        lines.emplace_back(line);
    });
    db.execute("INSERT INTO \"values\" (\"any\") VALUES ('12'), ('13')");
    auto statement = db.prepare("SELECT \"any\" FROM \"values\"");
    std::vector<std::int64_t> read;
    while (statement.step()) read.push_back(statement.row().read<std::int64_t>(0));
    Logger::setSink(nullptr);
    EXPECT_EQ(read, (std::vector<std::int64_t>{12, 13}));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"any\" holds TEXT where INTEGER is expected"), std::string::npos);
}

TEST_F(DatabaseTest, ANestedUseOfACachedStatementGetsItsOwn) {
    db.execute("INSERT INTO \"values\" (\"i\") VALUES (1), (2), (3)");
    const std::string sql = "SELECT \"i\" FROM \"values\" WHERE \"i\" >= ? ORDER BY \"i\"";
    std::vector<std::int64_t> pairs;
    auto outer = db.cachedStatement(sql);
    outer->bind(1, std::int64_t{2});
    while (outer->step()) {
        auto inner = db.cachedStatement(sql);
        inner->bind(1, std::int64_t{1});
        while (inner->step()) pairs.push_back(outer->row().read<std::int64_t>(0) * 10 + inner->row().read<std::int64_t>(0));
    }
    EXPECT_EQ(pairs, (std::vector<std::int64_t>{21, 22, 23, 31, 32, 33}));
}

TEST_F(DatabaseTest, OnlyOneStatementPerPreparedText) {
    EXPECT_THROW(db.prepare("DELETE FROM \"values\"; DROP TABLE \"values\""), DatabaseError);
    EXPECT_NO_THROW(db.prepare("DELETE FROM \"values\";  \n"));
    EXPECT_EQ(db.fetchValue<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE name = 'values'"), 1);
}

TEST_F(DatabaseTest, ATransactionThatThrowsLeavesNoTraceAndPassesItsError) {
    struct Refused {};
    EXPECT_THROW(db.inTransaction(TransactionKind::immediate,
                                  [](Database& d) {
                                      d.execute("INSERT INTO \"values\" (\"i\") VALUES (1)");
                                      throw Refused{};
                                  }),
                 Refused);
    EXPECT_FALSE(db.isInsideTransaction());
    EXPECT_EQ(db.fetchValue<std::int64_t>("SELECT COUNT(*) FROM \"values\""), 0);

    const auto kept = db.inTransaction(TransactionKind::deferred, [](Database& d) {
        d.execute("INSERT INTO \"values\" (\"i\") VALUES (7)");
        return d.lastInsertedRowID();
    });
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(db.fetchValue<std::int64_t>("SELECT \"i\" FROM \"values\""), 7);
}

TEST_F(DatabaseTest, ASavepointThatThrowsRollsBackOnlyItsOwnWork) {
    db.inTransaction(TransactionKind::immediate, [](Database& d) {
        d.execute("INSERT INTO \"values\" (\"i\") VALUES (1)");
        EXPECT_THROW(d.inSavepoint([](Database& inner) {
            inner.execute("INSERT INTO \"values\" (\"i\") VALUES (2)");
            inner.inSavepoint([](Database& innermost) { innermost.execute("INSERT INTO \"values\" (\"i\") VALUES (3)"); });
            throw std::runtime_error("undo 2 and 3");
        }),
                     std::runtime_error);
        d.inSavepoint([](Database& inner) { inner.execute("INSERT INTO \"values\" (\"i\") VALUES (4)"); });
    });
    EXPECT_EQ(db.fetchValue<std::string>("SELECT group_concat(\"i\") FROM \"values\""), "1,4");
}

TEST_F(DatabaseTest, ACommitRefusedByADeferredForeignKeyRollsBack) {
    db.execute("PRAGMA foreign_keys = ON");
    db.execute("CREATE TABLE \"parent\" (\"id\" TEXT PRIMARY KEY NOT NULL) STRICT");
    db.execute(
        "CREATE TABLE \"child\" (\"id\" TEXT PRIMARY KEY NOT NULL, \"parentId\" TEXT NOT NULL REFERENCES "
        "\"parent\"(\"id\") DEFERRABLE INITIALLY DEFERRED) STRICT");
    EXPECT_THROW(db.inTransaction(TransactionKind::immediate,
                                  [](Database& d) { d.execute("INSERT INTO \"child\" VALUES ('c', 'missing')"); }),
                 DatabaseError);
    EXPECT_FALSE(db.isInsideTransaction());
    EXPECT_EQ(db.fetchValue<std::int64_t>("SELECT COUNT(*) FROM \"child\""), 0);
}

}  // namespace
}  // namespace vyre
