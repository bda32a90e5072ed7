#include <gtest/gtest.h>

#include "JSONCodingTestSupport.hpp"

#include <cmath>
#include <limits>

#include "Platform/Database/RecordJSONCoding.hpp"
#include "Platform/Database/TableRecord.hpp"

namespace vyre {

// Every value type a record field can have.
struct SampleRecord {
    UUID id;
    std::string name;
    std::optional<std::string> note;
    bool isEnabled = false;
    std::int64_t sortOrder = 0;
    double createdAtTimeInterval = 0;
    Blob payloadData;
    std::optional<Blob> extraData;
    std::optional<UUID> parentId;

    static constexpr std::string_view tableName = "sampleRecords";
    struct TableColumns {
        static constexpr Column id{"id", &SampleRecord::id, primaryKey};
        static constexpr Column parentId{"parentId", &SampleRecord::parentId};
        static constexpr Column name{"name", &SampleRecord::name};
        static constexpr Column note{"note", &SampleRecord::note};
        static constexpr Column isEnabled{"isEnabled", &SampleRecord::isEnabled};
        static constexpr Column sortOrder{"sortOrder", &SampleRecord::sortOrder};
        static constexpr Column createdAtTimeInterval{"createdAtTimeInterval", &SampleRecord::createdAtTimeInterval};
        static constexpr Column payloadData{"payloadData", &SampleRecord::payloadData};
        static constexpr Column extraData{"extraData", &SampleRecord::extraData};
        static constexpr auto all =
            std::tuple{id, name, note, isEnabled, sortOrder, createdAtTimeInterval, payloadData, extraData, parentId};
    };
    friend bool operator==(const SampleRecord& a, const SampleRecord& b) { return recordsEqual(a, b); }
};

template <>
struct JSONCoding<SampleRecord> : RecordJSONCoding<SampleRecord> {};

namespace {

using Columns = SampleRecord::TableColumns;

UUID uuid(int n) {
    UUID::Bytes bytes{};
    bytes[15] = static_cast<std::uint8_t>(n);
    bytes[6] = 0x40;
    bytes[8] = 0x80;
    return UUID(bytes);
}

std::vector<SampleRecord> sampleRows() {
    return {
        {uuid(1), "Inbox", std::nullopt, true, 0, 789'000'000.25, Blob(std::string("[]")), std::nullopt, std::nullopt},
        {uuid(2), "", std::string(), false, -3, -86400.0, Blob(), Blob(), uuid(1)},
        {uuid(3), "Caf\xC3\xA9 \xE2\x80\x94 API/v2", std::string("line\nbreak \"quoted\""), true,
         std::numeric_limits<std::int64_t>::max(), 0.0, Blob(std::string("\x00\x01\xFE\xFF", 4)),
         Blob(std::string("{\"k\":\"v\"}")), uuid(1)},
    };
}

class TableRecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        db.execute("PRAGMA foreign_keys = ON");
        // The physical order differs from the field order, as tables grown by
        // later migrations do; statements always name their columns.
        db.execute(
            "CREATE TABLE \"sampleRecords\" (\"id\" TEXT PRIMARY KEY NOT NULL, \"parentId\" TEXT, \"isEnabled\" INTEGER "
            "NOT NULL, \"name\" TEXT NOT NULL, \"note\" TEXT, \"sortOrder\" INTEGER NOT NULL, \"createdAtTimeInterval\" "
            "REAL NOT NULL, \"payloadData\" BLOB NOT NULL, \"extraData\" BLOB) STRICT");
        db.execute(
            "CREATE TABLE \"attachments\" (\"id\" TEXT PRIMARY KEY NOT NULL REFERENCES \"sampleRecords\"(\"id\") ON "
            "DELETE CASCADE) STRICT");
    }

    Database db = Database::openInMemory();
};

TEST_F(TableRecordTest, RecordsRoundTripThroughTheTable) {
    for (const auto& row : sampleRows()) insertRecord(db, row);
    EXPECT_EQ(Query<SampleRecord>().order(Columns::name.ascending()).fetchAll(db),
              (std::vector<SampleRecord>{sampleRows()[1], sampleRows()[2], sampleRows()[0]}));
    // SELECT * yields the physical order; decoding goes by name.
    auto statement = db.prepare("SELECT * FROM \"sampleRecords\" WHERE \"id\" = ?");
    statement.bind(1, uuid(3));
    EXPECT_EQ(fetchRecords<SampleRecord>(statement), std::vector<SampleRecord>{sampleRows()[2]});
    EXPECT_EQ(db.fetchValue<std::string>("SELECT typeof(\"payloadData\") FROM \"sampleRecords\" WHERE \"id\" = ?",
                                         uuid(2)),
              "blob");
}

TEST_F(TableRecordTest, ANullInARequiredColumnFailsTheRowAfterEveryColumnIsRead) {
    struct Case {
        const char* select;
        RecordDecodingError::Kind kind;
        const char* column;
    };
    const std::string rest =
        "1 AS \"isEnabled\", 2 AS \"sortOrder\", 0.5 AS \"createdAtTimeInterval\", X'' AS \"payloadData\", NULL AS "
        "\"extraData\"";
    const std::vector<Case> cases = {
        {"NULL AS \"name\"", RecordDecodingError::Kind::missingColumn, "name"},
        // A later column that does not read at all is reported first.
        {"NULL AS \"name\", 'x' AS \"parentId\"", RecordDecodingError::Kind::invalidValue, "parentId"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.select);
        std::string sql = "SELECT '" + uuid(9).lowercaseString() + "' AS \"id\", " + c.select + ", NULL AS \"note\", " +
                          rest;
        if (std::string(c.select).find("parentId") == std::string::npos) sql += ", NULL AS \"parentId\"";
        auto statement = db.prepare(sql);
        try {
            fetchRecords<SampleRecord>(statement);
            FAIL() << "decoded";
        } catch (const RecordDecodingError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_EQ(error.column(), c.column);
        }
    }
    // NULL in the optional columns gives absent fields.
    auto statement = db.prepare("SELECT '" + uuid(9).lowercaseString() +
                                "' AS \"id\", 'n' AS \"name\", NULL AS \"note\", NULL AS \"parentId\", " + rest);
    const auto records = fetchRecords<SampleRecord>(statement);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].note, std::nullopt);
    EXPECT_EQ(records[0].extraData, std::nullopt);
    EXPECT_EQ(records[0].payloadData, Blob());
}

TEST_F(TableRecordTest, OneUnreadableRowFailsTheWholeFetch) {
    for (const auto& row : sampleRows()) insertRecord(db, row);
    db.execute("UPDATE \"sampleRecords\" SET \"parentId\" = 'garbage' WHERE \"id\" = ?", uuid(3));
    EXPECT_THROW(Query<SampleRecord>().fetchAll(db), RecordDecodingError);
    EXPECT_EQ(Query<SampleRecord>().filter(Columns::id.notEquals(uuid(3))).fetchCount(db), 2);
}

TEST_F(TableRecordTest, QueriesFilterOrderLimitCountAndChangeRows) {
    for (const auto& row : sampleRows()) insertRecord(db, row);
    const auto children = Query<SampleRecord>().filter(Columns::parentId.equals(uuid(1)));
    EXPECT_EQ(children.fetchCount(db), 2);
    EXPECT_EQ(children.max(db, Columns::sortOrder), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(Query<SampleRecord>().filter(Columns::parentId.isNull()).fetchOne(db)->id, uuid(1));
    EXPECT_EQ(Query<SampleRecord>().filter(Columns::id.in({uuid(3), uuid(1), uuid(7)})).fetchCount(db), 2);
    EXPECT_EQ(Query<SampleRecord>().filter(Columns::id.in({})).fetchCount(db), 0);
    EXPECT_EQ(Query<SampleRecord>().filter(Columns::note.isNull()).max(db, Columns::createdAtTimeInterval),
              789'000'000.25);
    EXPECT_EQ(Query<SampleRecord>().filter(Columns::id.equals(uuid(42))).max(db, Columns::sortOrder), std::nullopt);

    const auto page = Query<SampleRecord>().order(Columns::sortOrder.descending()).limit(1, 1).fetchAll(db);
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(page[0].id, uuid(1));

    // A value that looks like SQL stays a value.
    EXPECT_EQ(Query<SampleRecord>().filter(Columns::name.equals("x' OR '1'='1")).fetchCount(db), 0);

    EXPECT_EQ(children.updateAll(db, {Columns::parentId.set(std::nullopt), Columns::sortOrder.set(5)}), 2);
    EXPECT_EQ(Query<SampleRecord>().filter(Columns::parentId.isNull() && Columns::sortOrder.equals(5)).fetchCount(db), 2);
    EXPECT_EQ(Query<SampleRecord>().filter(Columns::sortOrder.equals(5) || Columns::isEnabled.equals(true)).fetchCount(db),
              3);
    EXPECT_EQ(Query<SampleRecord>().filter(!Columns::isEnabled.equals(true)).deleteAll(db), 1);
    EXPECT_EQ(Query<SampleRecord>().fetchCount(db), 2);
}

TEST_F(TableRecordTest, UpsertChangesTheRowInPlaceWhileReplaceCascades) {
    auto row = sampleRows()[0];
    upsertRecord(db, row);
    db.execute("INSERT INTO \"attachments\" VALUES (?)", row.id);

    row.name = "Renamed";
    upsertRecord(db, row);
    EXPECT_EQ(findRecord<SampleRecord>(db, row.id), row);
    EXPECT_EQ(db.fetchValue<std::int64_t>("SELECT COUNT(*) FROM \"attachments\""), 1);

    row.name = "Replaced";
    insertRecord(db, row, record::Conflict::replace);
    EXPECT_EQ(findRecord<SampleRecord>(db, row.id)->name, "Replaced");
    EXPECT_EQ(db.fetchValue<std::int64_t>("SELECT COUNT(*) FROM \"attachments\""), 0);

    EXPECT_THROW(insertRecord(db, row), DatabaseError);
    EXPECT_NO_THROW(insertRecord(db, row, record::Conflict::ignore));
    EXPECT_TRUE(updateRecord(db, row));
    EXPECT_FALSE(updateRecord(db, sampleRows()[1]));
    EXPECT_TRUE(deleteRecord<SampleRecord>(db, row.id));
    EXPECT_FALSE(deleteRecord<SampleRecord>(db, row.id));
}

TEST(TableRecordJSON, FieldsAreKeysInFieldOrderAndAbsentOptionalsAreLeftOut) {
    const auto rows = sampleRows();
    EXPECT_EQ(encodeJSON(rows[1]),
              "{\"id\":\"00000000-0000-4000-8000-000000000002\",\"name\":\"\",\"note\":\"\",\"isEnabled\":false,"
              "\"sortOrder\":-3,\"createdAtTimeInterval\":-86400,\"payloadData\":\"\",\"extraData\":\"\","
              "\"parentId\":\"00000000-0000-4000-8000-000000000001\"}");
    EXPECT_EQ(encodeJSON(rows[0]),
              "{\"id\":\"00000000-0000-4000-8000-000000000001\",\"name\":\"Inbox\",\"isEnabled\":true,\"sortOrder\":0,"
              "\"createdAtTimeInterval\":789000000.25,\"payloadData\":\"W10=\"}");
    for (const auto& row : rows) EXPECT_EQ(testing::roundTrip(row), row);
}

TEST(TableRecordJSON, DecodingRequiresEveryNonOptionalKey) {
    const std::string complete =
        "{\"id\":\"00000000-0000-4000-8000-000000000001\",\"name\":\"n\",\"isEnabled\":true,\"sortOrder\":1,"
        "\"createdAtTimeInterval\":2,\"payloadData\":\"AA==\"";
    struct Case {
        std::string json;
        std::optional<JSONDecodeError::Kind> failure;
    };
    const std::vector<Case> cases = {
        {complete + "}", std::nullopt},
        {complete + ",\"note\":null,\"parentId\":null,\"extraData\":null,\"unknown\":1}", std::nullopt},
        {"{\"id\":\"00000000-0000-4000-8000-000000000001\",\"name\":\"n\",\"isEnabled\":true,\"sortOrder\":1,"
         "\"payloadData\":\"AA==\"}",
         JSONDecodeError::Kind::keyNotFound},
        {complete + ",\"isEnabled\":1}", JSONDecodeError::Kind::typeMismatch},
        {complete + ",\"extraData\":\"not base64!\"}", JSONDecodeError::Kind::dataCorrupted},
        {"{\"id\":\"nope\"" + complete.substr(complete.find(",\"name\"")) + "}", JSONDecodeError::Kind::dataCorrupted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        try {
            const auto record = decodeJSON<SampleRecord>(c.json);
            EXPECT_FALSE(c.failure.has_value());
            EXPECT_EQ(record.note, std::nullopt);
            EXPECT_EQ(record.payloadData, Blob(std::string(1, '\0')));
        } catch (const JSONDecodeError& error) {
            ASSERT_TRUE(c.failure.has_value()) << error.what();
            EXPECT_EQ(error.kind(), *c.failure);
        }
    }
}

TEST(TableRecordEquality, TextComparesByCanonicalEquivalenceAndNaNEqualsNothing) {
    auto composed = sampleRows()[0];
    composed.name = "Caf\xC3\xA9";  // é as one code point
    auto decomposed = composed;
    decomposed.name = "Cafe\xCC\x81";  // e + combining acute accent
    EXPECT_EQ(composed, decomposed);
    decomposed.payloadData = Blob(std::string("[ ]"));
    EXPECT_NE(composed, decomposed);

    auto timeless = composed;
    timeless.createdAtTimeInterval = std::nan("");
    EXPECT_NE(timeless, timeless);
    auto negativeZero = composed;
    negativeZero.createdAtTimeInterval = -0.0;
    composed.createdAtTimeInterval = 0.0;
    EXPECT_EQ(composed, negativeZero);
    negativeZero.note = std::string();
    EXPECT_NE(composed, negativeZero);  // absent differs from empty
}

}  // namespace
}  // namespace vyre
