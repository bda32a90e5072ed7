#include <gtest/gtest.h>

#include <cstring>

#include "JSONCodingTestSupport.hpp"
#include "VyreDatabase/Records/ConfigurationRecord.hpp"
#include "VyreDatabase/Records/SavedRequestRecords.hpp"
#include "VyreDatabase/Records/SpaceRecords.hpp"
#include "MigratedDatabase.hpp"

namespace vyre {
namespace {

const UUID kModelSpaceID = *UUID::parse("6F1D2C3B-4A59-4E8F-9A0B-1C2D3E4F5A6B");

std::uint64_t bits(double value) {
    std::uint64_t result;
    std::memcpy(&result, &value, sizeof result);
    return result;
}

TEST(SpaceRecord, ConvertsToTheSpaceAndBackKeepingEveryBitOfItsTime) {
    const std::vector<Space> spaces = {
        {kModelSpaceID, "Checkout API", "#FF9500", 2, Date{789'123'456.123456789}, false},
        {kModelSpaceID, "Before 2001", "not a colour", -1, Date{-31'536'000.25}, true},
        Space::makeDefault(),
    };
    Database db = test::openMigratedDatabase();
    for (const auto& space : spaces) {
        SCOPED_TRACE(space.name);
        const auto record = SpaceRecord::fromSpace(space);
        EXPECT_EQ(record.space(), space);
        EXPECT_EQ(bits(record.createdAtTimeInterval), bits(space.createdAt.timeIntervalSinceReferenceDate));
        upsertRecord(db, record);
        const auto stored = findRecord<SpaceRecord>(db, space.id);
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(bits(stored->space().createdAt.timeIntervalSinceReferenceDate),
                  bits(space.createdAt.timeIntervalSinceReferenceDate));
    }
}

TEST(SpaceRecord, JSONHasTheSixFieldsAndAcceptsALowerCaseID) {
    const auto record = SpaceRecord::fromSpace({kModelSpaceID, "Checkout", "#FF9500", 1, Date{789'123'456.5}, false});
    const std::string json = encodeJSON(record);
    EXPECT_EQ(json, R"({"id":"6F1D2C3B-4A59-4E8F-9A0B-1C2D3E4F5A6B","name":"Checkout","colorHex":"#FF9500",)"
                    R"("sortOrder":1,"createdAtTimeInterval":789123456.5,"isShared":false})");
    std::string lower = json;
    lower.replace(lower.find("6F1D"), 36, kModelSpaceID.lowercaseString());
    EXPECT_EQ(decodeJSON<SpaceRecord>(lower), record);
    EXPECT_EQ(testing::decodeFailure<SpaceRecord>(json.substr(0, json.find(R"(,"isShared")")) + "}").kind(),
              JSONDecodeError::Kind::keyNotFound);
    auto shared = record;
    shared.isShared = true;
    EXPECT_NE(shared, record);
}

TEST(ConfigurationRecord, ConvertsTheProxyConfigurationUnchanged) {
    ProxyConfiguration configuration = ProxyConfiguration::coreDefault();
    configuration.inspectedHosts = {"api.shop.test", "*.example.com", "api.shop.test", ""};
    const auto record = ConfigurationRecord::fromConfiguration(configuration, kModelSpaceID);
    EXPECT_EQ(record.id, 1);
    EXPECT_EQ(record.activeSpaceId, kModelSpaceID);
    EXPECT_EQ(record.inspectedHostsData.bytes, R"(["api.shop.test","*.example.com","api.shop.test",""])");
    EXPECT_EQ(record.configuration(), configuration);

    // Nothing is checked or clamped.
    const ProxyConfiguration odd{-1, "", false, 0, {}, 0};
    EXPECT_EQ(ConfigurationRecord::fromConfiguration(odd, kModelSpaceID).configuration(), odd);
    EXPECT_EQ(ConfigurationRecord::fromConfiguration(odd, kModelSpaceID).inspectedHostsData.bytes, "[]");

    // Updating keeps the key and the active Space; reading ignores both.
    auto stored = record;
    stored.id = 7;
    stored.update(odd);
    EXPECT_EQ(stored.id, 7);
    EXPECT_EQ(stored.activeSpaceId, kModelSpaceID);
    EXPECT_EQ(stored.configuration(), odd);
    stored.activeSpaceId = UUID();
    EXPECT_EQ(stored.configuration(), odd);

    // Hosts another writer stored with spaces, and the migration's "[]".
    Database db = test::openMigratedDatabase();
    insertRecord(db, record);
    db.execute("UPDATE \"configurationRecords\" SET \"inspectedHostsData\" = CAST(? AS BLOB)",
               std::string(R"([ "a.test" , "b.test" ])"));
    EXPECT_EQ(findRecord<ConfigurationRecord>(db, 1)->configuration().inspectedHosts,
              (std::vector<std::string>{"a.test", "b.test"}));
    db.execute("UPDATE \"configurationRecords\" SET \"inspectedHostsData\" = X'5B5D'");
    EXPECT_TRUE(findRecord<ConfigurationRecord>(db, 1)->configuration().inspectedHosts.empty());
}

TEST(SavedRequestRecords, FeedTheCollectionTreeAndKeepHeaderLinesAsObjects) {
    const UUID parent = UUID::random();
    const SavedRequestCollection collection{kModelSpaceID, kModelSpaceID, parent, "Auth", 3, 0};
    EXPECT_EQ(collection.treeCollection(), (CollectionTree::Collection{kModelSpaceID, parent, "Auth", 3}));
    const SavedRequest request{parent, kModelSpaceID, "Login", "post", "api.shop.test/login", Blob(), std::nullopt, 4, 0};
    EXPECT_EQ(request.treeRequest(), (CollectionTree::Request{parent, kModelSpaceID, 4}));

    const std::vector<OrderedRequestHeader> headers = {{"Accept", "*/*"}, {"X-Tag", "a"}, {"X-Tag", ""}};
    EXPECT_EQ(SavedRequest::encodeHeaders(headers).bytes,
              R"([{"name":"Accept","value":"*\/*"},{"name":"X-Tag","value":"a"},{"name":"X-Tag","value":""}])");
    EXPECT_EQ(SavedRequest::encodeHeaders({}).bytes, "[]");

    struct Case {
        std::string stored;
        std::optional<std::vector<OrderedRequestHeader>> headers;
    };
    const std::vector<Case> cases = {
        {SavedRequest::encodeHeaders(headers).bytes, headers},
        {R"([{"value":"1","name":"A","note":"extra"}])", std::vector<OrderedRequestHeader>{{"A", "1"}}},
        {"[]", std::vector<OrderedRequestHeader>{}},
        {R"([{"name":"A"}])", std::nullopt},
        {R"([["A","1"]])", std::nullopt},
        {"not json", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        auto stored = request;
        stored.headersData = Blob(c.stored);
        EXPECT_EQ(stored.decodedHeaders(), c.headers);
    }
}

}  // namespace
}  // namespace vyre
