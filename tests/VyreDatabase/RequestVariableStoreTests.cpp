#include <gtest/gtest.h>

#include <cstdlib>

#include "JSONCodingTestSupport.hpp"
#include "MigratedDatabase.hpp"
#include "Platform/Database/TableRecord.hpp"
#include "VyreDatabase/Records/SavedRequestRecords.hpp"
#include "VyreDatabase/Stores/RequestVariableStore.hpp"

namespace vyre {
namespace {

using VariableErrorKind = RequestVariableError::Kind;

class Variables : public ::testing::Test {
protected:
    void SetUp() override {
        for (const UUID& id : {space, otherSpace})
            db.execute(R"(INSERT INTO "spaceRecords" VALUES (?, 'S', '#FF9500', 1, 0, 0))", id);
    }

    void upsert(const UUID& id, std::string_view name, const std::string& value, bool isSecret = false,
                double updatedAt = 100, std::optional<UUID> inSpace = std::nullopt) {
        RequestVariableStore::upsert(id, name, value, isSecret, updatedAt, inSpace.value_or(space), db);
    }
    RequestVariableRecord stored(const UUID& id) { return *findRecord<RequestVariableRecord>(db, id); }
    RequestVariableError refusal(std::string_view name, const UUID& id = UUID::random()) {
        const auto before = Query<RequestVariableRecord>().fetchAll(db);
        try {
            upsert(id, name, "v");
        } catch (const RequestVariableError& error) {
            EXPECT_EQ(Query<RequestVariableRecord>().fetchAll(db), before);
            return error;
        }
        ADD_FAILURE() << "accepted " << name;
        return RequestVariableError::invalidName("");
    }

    const UUID space = *UUID::parse("aaaaaaaa-0000-4000-8000-00000000000a");
    const UUID otherSpace = *UUID::parse("bbbbbbbb-0000-4000-8000-00000000000b");
    Database db = test::openMigratedDatabase();
};

TEST_F(Variables, NamesAreTrimmedCheckedAndUniquePerSpace) {
    const UUID token = UUID::random();
    upsert(token, "  token  ", "abc");
    EXPECT_EQ(stored(token).name, "token");
    upsert(UUID::random(), "Token", "case differs");
    upsert(UUID::random(), "token", "other Space", false, 1, otherSpace);

    struct Case {
        std::string name;
        VariableErrorKind kind;
        std::string carried;
    };
    const std::vector<Case> cases = {
        {"token\n", VariableErrorKind::invalidName, "token\n"},
        {"   ", VariableErrorKind::invalidName, ""},
        {"a b", VariableErrorKind::invalidName, "a b"},
        {" token", VariableErrorKind::nameInUse, "token"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto error = refusal(c.name);
        EXPECT_EQ(error.kind(), c.kind);
        EXPECT_EQ(error.name(), c.carried);
    }
    EXPECT_EQ(refusal("   ").errorDescription(),
              "\u201C\u201D can\u2019t be a variable name. Use letters, numbers, _, - and . only.");
    EXPECT_EQ(refusal("token").errorDescription(), "This Space already has a variable named \u201Ctoken\u201D.");
    // Saving a variable under its own name is no conflict.
    upsert(token, "token", "abc");

    const auto error = RequestVariableError::nameInUse("t\u00F6ken");
    EXPECT_EQ(encodeJSON(error), "{\"nameInUse\":{\"_0\":\"t\u00F6ken\"}}");
    EXPECT_EQ(testing::roundTrip(error), error);
    EXPECT_EQ(testing::decodeFailure<RequestVariableError>(R"({"invalidName":{"_0":"a"},"nameInUse":{"_0":"a"}})")
                  .description(),
              kInvalidNumberOfKeysDescription);
}

TEST_F(Variables, OnlyANewValueMovesTheTimeAndClearsTheSource) {
    const UUID id = UUID::random();
    upsert(id, "token", "abc", false, 100);
    EXPECT_EQ(stored(id), (RequestVariableRecord{id, space, "token", "abc", false, std::nullopt, 100}));
    RequestVariableStore::storeCaptured({{"token", "captured"}}, "Login", space, [](const std::string&) { return UUID(); },
                                        200, db);
    EXPECT_EQ(stored(id), (RequestVariableRecord{id, space, "token", "captured", false, "Login", 200}));

    upsert(id, "renamed", "captured", true, 300);  // same value: keeps source and time
    EXPECT_EQ(stored(id), (RequestVariableRecord{id, space, "renamed", "captured", true, "Login", 200}));
    upsert(id, "renamed", "typed", true, 400);
    EXPECT_EQ(stored(id), (RequestVariableRecord{id, space, "renamed", "typed", true, std::nullopt, 400}));
    // An id of another Space moves here, after the name check in this Space.
    upsert(id, "renamed", "typed", true, 500, otherSpace);
    EXPECT_EQ(stored(id).spaceId, otherSpace);
    EXPECT_EQ(Query<RequestVariableRecord>().fetchCount(db), 1);

    RequestVariableStore::remove(id, db);
    RequestVariableStore::remove(id, db);
    EXPECT_EQ(Query<RequestVariableRecord>().fetchCount(db), 0);
}

TEST_F(Variables, CapturedValuesFillVariablesOrCreateSecretOnes) {
    const UUID plain = UUID::random();
    upsert(plain, "session", "old", false, 1);
    const UUID created = UUID::random();
    std::vector<std::string> asked;
    RequestVariableStore::storeCaptured({{"user id", "x"}, {" lead", "x"}, {"token", "t0k"}, {"session", "new"}},
                                        "Login", space,
                                        [&](const std::string& name) {
                                            asked.push_back(name);
                                            return created;
                                        },
                                        50, db);
    EXPECT_EQ(asked, std::vector<std::string>{"token"});
    EXPECT_EQ(stored(created), (RequestVariableRecord{created, space, "token", "t0k", true, "Login", 50}));
    EXPECT_EQ(stored(plain), (RequestVariableRecord{plain, space, "session", "new", false, "Login", 50}));
    EXPECT_EQ(Query<RequestVariableRecord>().fetchCount(db), 2);
    EXPECT_EQ(RequestVariableStore::values(space, db),
              (RequestVariableValues{{"session", "new"}, {"token", "t0k"}}));
    EXPECT_TRUE(RequestVariableStore::values(otherSpace, db).empty());
}

TEST_F(Variables, ListsInTheOrderFileBrowsersUse) {
    ::setenv("LC_ALL", "en_US.UTF-8", 1);
    for (const char* name : {"a10", "B", "a2", "A2"}) upsert(UUID::random(), name, "v");
    std::vector<std::string> names;
    for (const auto& record : RequestVariableStore::variables(space, db)) names.push_back(record.name);
    EXPECT_EQ(names, (std::vector<std::string>{"a2", "A2", "a10", "B"}));
    ::unsetenv("LC_ALL");
}

TEST_F(Variables, CapturesAreKeptAsOneSortedDocumentPerRequest) {
    const UUID collection = UUID::random();
    const UUID request = UUID::random();
    insertRecord(db, SavedRequestCollection{collection, space, std::nullopt, "C", 0, 0});
    insertRecord(db, SavedRequest{request, collection, "Login", "POST", "https://api.shop.test/login",
                                  Blob(std::string("[]")), std::nullopt, 0, 0});
    EXPECT_TRUE(RequestVariableStore::captures(request, db).empty());

    const VariableCapture token{*UUID::parse("0e984725-c51c-4bf4-9960-e1c80e27aba0"), " token ",
                                VariableCapture::Kind::jsonPath, "$.data/token"};
    const VariableCapture blank{UUID::random(), "csrf", VariableCapture::Kind::header, "  "};
    const VariableCapture cookie{UUID::random(), "sid", VariableCapture::Kind::cookie, "s\u00E9ssion"};
    RequestVariableStore::saveCaptures({token, blank, cookie}, request, db);
    const std::string document = findRecord<SavedRequestCaptureRecord>(db, request)->capturesData.bytes;
    EXPECT_TRUE(document.starts_with(
        R"([{"expression":"$.data\/token","id":"0E984725-C51C-4BF4-9960-E1C80E27ABA0","kind":"json","variable":" token "},)"))
        << document;
    EXPECT_NE(document.find("s\u00E9ssion"), std::string::npos);
    EXPECT_EQ(RequestVariableStore::captures(request, db), (std::vector<VariableCapture>{token, cookie}));

    const std::int64_t before = *db.fetchValue<std::int64_t>("SELECT total_changes()");
    RequestVariableStore::saveCaptures({token, blank, cookie}, request, db);
    EXPECT_EQ(*db.fetchValue<std::int64_t>("SELECT total_changes()"), before);

    RequestVariableStore::saveCaptures({blank}, request, db);
    EXPECT_FALSE(findRecord<SavedRequestCaptureRecord>(db, request).has_value());

    insertRecord(db, SavedRequestCaptureRecord{request, Blob(std::string("not json"))});
    EXPECT_THROW(RequestVariableStore::captures(request, db), JSONParseError);
}

}  // namespace
}  // namespace vyre
