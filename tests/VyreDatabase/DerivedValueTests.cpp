#include <gtest/gtest.h>

#include "VyreDatabase/Records/ConfigurationRecord.hpp"
#include "VyreDatabase/Records/MutedHostRecords.hpp"
#include "VyreDatabase/Records/SharingMigrationRecords.hpp"

namespace vyre {
namespace {

const UUID kDefaultSpace{};
const UUID kOtherSpace = *UUID::parse("6F1D2C3B-4A59-4E8F-9A0B-1C2D3E4F5A6B");

TEST(MutedHostRecord, HostsAreTrimmedLowerCasedAndStrippedOfTrailingDots) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {" \tAPI.Shop.Test.. \t", "api.shop.test"},
        {"localhost", "localhost"},
        {"...", ""},
        {" . . ", ". "},  // trimming comes before the dots go
        {"a. .", "a. "},
        {".internal.test", ".internal.test"},
        {"Example.COM:8443", "example.com:8443"},
        {"two words.test", "two words.test"},
        {"\xC2\xA0\xE3\x80\x80host.test\xE2\x80\xA8", "host.test"},  // no-break, ideographic and line separator spaces
        {"\xC3\x9C" "BER.TEST", "\xC3\xBC" "ber.test"},                // Ü
        {"\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91.gr", "\xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1.gr"},  // ΣΟΦΙΑ
        {"", ""},
    };
    for (const auto& [host, normalized] : cases) {
        SCOPED_TRACE(host);
        EXPECT_EQ(MutedHostRecord::normalizedHost(host), normalized);
    }
}

TEST(MutedHostRecord, RowIDsDeriveFromTheSpaceAndTheNormalisedHost) {
    EXPECT_EQ(MutedHostRecord::rowID(kDefaultSpace, "localhost").lowercaseString(),
              "e14e019f-1a42-5aa0-82f8-14133c256513");
    EXPECT_EQ(MutedHostRecord::rowID(kDefaultSpace, "a").lowercaseString(), "7337788c-2ed8-5ba3-bb39-069bbcd84902");
    EXPECT_EQ(MutedHostRecord::rowID(kDefaultSpace, " LOCALHOST. "), MutedHostRecord::rowID(kDefaultSpace, "localhost"));
    EXPECT_NE(MutedHostRecord::rowID(kOtherSpace, "localhost"), MutedHostRecord::rowID(kDefaultSpace, "localhost"));

    for (const char* host : {"localhost", "api.shop.test", "", "\xC3\xBC" "ber.test", "10.0.0.1:8080"}) {
        const std::string text = MutedHostRecord::rowID(kOtherSpace, host).lowercaseString();
        EXPECT_EQ(text[14], '5') << host;
        EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << host;
    }

    const auto record = MutedHostRecord::fromHost("a. .", kDefaultSpace);
    EXPECT_EQ(record.host, "a. ");
    EXPECT_EQ(record.id, MutedHostRecord::rowID(kDefaultSpace, "a"));
    EXPECT_EQ(record.spaceId, kDefaultSpace);
}

TEST(MutedHostRecord, ALegacyRowCopiedIntoThePrivateTableGetsTheDerivedID) {
    const LegacyMutedHostRecord legacy{kOtherSpace, kDefaultSpace, " LocalHost."};
    const MutedHostRecord copied = legacy.privateRecord();
    EXPECT_EQ(copied, (MutedHostRecord{MutedHostRecord::rowID(kDefaultSpace, "localhost"), kDefaultSpace, "localhost"}));
    EXPECT_EQ(encodeJSON(copied),
              R"({"id":"E14E019F-1A42-5AA0-82F8-14133C256513","spaceId":"00000000-0000-0000-0000-000000000000",)"
              R"("host":"localhost"})");
}

TEST(LegacyMutedHostCleanupRecord, KeysAreTheBase64OfTheNamesJoinedByNUL) {
    struct Case {
        const char *record, *zone, *owner, *key;
    };
    const std::vector<Case> cases = {
        {"a", "b", "c", "YQBiAGM="},
        {"", "", "", "AAA="},
        {"ab", "", "c", "YWIAAGM="},
        {"A", "b", "c", "QQBiAGM="},
        {"\xC3\xBC", "z", "_defaultOwner", "w7wAegBfZGVmYXVsdE93bmVy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const auto record = LegacyMutedHostCleanupRecord::forRecord(c.record, c.zone, c.owner);
        EXPECT_EQ(record.id, c.key);
        EXPECT_EQ(record.recordName, c.record);
        EXPECT_EQ(record.zoneName, c.zone);
        EXPECT_EQ(record.ownerName, c.owner);
    }
}

TEST(ConfigurationRecord, InspectedHostsAreAJSONArrayOfStrings) {
    EXPECT_EQ(ConfigurationRecord::encodeInspectedHosts({"A", "B", "A"}).bytes, R"(["A","B","A"])");
    EXPECT_EQ(ConfigurationRecord::encodeInspectedHosts({}).bytes, "[]");
    EXPECT_EQ(ConfigurationRecord::encodeInspectedHosts({"", " spaced ", "x.test/path"}).bytes,
              R"([""," spaced ","x.test\/path"])");

    struct Case {
        std::string stored;
        std::vector<std::string> hosts;
    };
    const std::vector<Case> cases = {
        {R"(["A","B","A"])", {"A", "B", "A"}},
        {R"(["api.shop.test", "*.example.com"])", {"api.shop.test", "*.example.com"}},
        {"[]", {}},
        {"", {}},
        {"null", {}},
        {R"({"hosts":["a"]})", {}},
        {R"(["a",1])", {}},
        {R"(["a")", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        EXPECT_EQ(ConfigurationRecord::decodeInspectedHosts(Blob(c.stored)), c.hosts);
    }
}

}  // namespace
}  // namespace vyre
