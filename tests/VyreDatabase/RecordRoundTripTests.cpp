#include <gtest/gtest.h>

#include "JSONCodingTestSupport.hpp"

#include "Platform/Database/TableRecord.hpp"
#include "VyreDatabase/Records/BreakpointRuleRecord.hpp"
#include "VyreDatabase/Records/ConfigurationRecord.hpp"
#include "VyreDatabase/Records/MapLocalRuleRecord.hpp"
#include "VyreDatabase/Records/MutedHostRecords.hpp"
#include "VyreDatabase/Records/RequestVariableRecord.hpp"
#include "VyreDatabase/Records/RewriteRuleRecord.hpp"
#include "VyreDatabase/Records/RuleFolderRecord.hpp"
#include "VyreDatabase/Records/SavedRequestRecords.hpp"
#include "VyreDatabase/Records/SharingMigrationRecords.hpp"
#include "VyreDatabase/Records/SpaceRecords.hpp"
#include "MigratedDatabase.hpp"

namespace vyre {
namespace {

UUID parsedID(std::string_view text) { return *UUID::parse(text); }

const UUID kNoSpace{};
const UUID kCheckout = parsedID("6F1D2C3B-4A59-4E8F-9A0B-1C2D3E4F5A6B");
const UUID kShared = parsedID("0D4E1F2A-3B4C-4D5E-8F60-718293A4B5C6");
const UUID kFolder = parsedID("A1B2C3D4-E5F6-4A7B-8C9D-0E1F2A3B4C5D");
const UUID kNested = parsedID("B2C3D4E5-F6A7-4B8C-9DAE-1F2A3B4C5D6E");
const UUID kMock = parsedID("C3D4E5F6-A7B8-4C9D-AEBF-2A3B4C5D6E7F");
const UUID kFileMock = parsedID("D4E5F6A7-B8C9-4DAE-BFC0-3B4C5D6E7F80");
const UUID kAuth = parsedID("E5F6A7B8-C9DA-4EBF-80A1-4C5D6E7F8091");
const UUID kLogin = parsedID("F6A7B8C9-DAEB-4F80-91B2-5D6E7F8091A2");

template <class R>
concept HasJSONCoding = requires { JSONCoding<R>::read; };
// The records without a JSON form.
// (The legacy muted hosts have one: they travel as sync records.)
static_assert(HasJSONCoding<SpaceRecord> && HasJSONCoding<RewriteRuleRecord> && HasJSONCoding<LegacyMutedHostRecord>);
static_assert(!HasJSONCoding<ConfigurationRecord> && !HasJSONCoding<WorkspaceSharingMigrationRecord> &&
              !HasJSONCoding<LegacyMutedHostCleanupRecord>);

// Writes the rows, reads each back by its key, and when the record has a JSON
// form, codes each through it.
template <class R>
void expectRoundTrip(Database& db, const std::vector<R>& rows) {
    const std::int64_t seeded = Query<R>().fetchCount(db);  // the default Space's rows
    for (const auto& row : rows) insertRecord(db, row);
    for (const auto& row : rows) {
        const auto stored = findRecord<R>(db, row.id);
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(*stored, row);
        if constexpr (HasJSONCoding<R>) {
            EXPECT_EQ(testing::roundTrip(row), row) << encodeJSON(row);
        }
    }
    EXPECT_EQ(Query<R>().fetchCount(db), seeded + static_cast<std::int64_t>(rows.size()));
}

RewriteAction headerAction() {
    return {parsedID("0E984725-C51C-4BF4-9960-E1C80E27ABA0"), RewriteActionType::addHeader, RewritePhase::request,
            "X-Debug", "https://tools.test/trace", "", "", "", 0, false};
}

TEST(RecordRoundTrip, EveryRecordIsStoredAndReadBackUnchanged) {
    Database db = test::openMigratedDatabase();
    const double created = 789'123'456.789;

    {
        SCOPED_TRACE("SpaceRecord");
        expectRoundTrip<SpaceRecord>(db, {{kCheckout, "Checkout API", "#FF9500", 1, created, false},
                                          {kShared, "Caf\xC3\xA9 \xE2\x80\x94 Team", "#3D5BF2", -1, -31'536'000.5, true}});
    }
    {
        SCOPED_TRACE("SpacePreferenceRecord, LocalSpaceProvenanceRecord, SpaceThemeRecord");
        expectRoundTrip<SpacePreferenceRecord>(db, {SpacePreferenceRecord::forSpace(kShared, 0),
                                                    SpacePreferenceRecord::forSpace(kCheckout, 3)});
        expectRoundTrip<LocalSpaceProvenanceRecord>(db, {{kCheckout}, {kShared}});
        expectRoundTrip<SpaceThemeRecord>(db, {{kCheckout, Blob()},
                                               {kShared, Blob(std::string("\x89PNG\r\n\x1A\n\x00\xFF", 10))}});
    }
    {
        SCOPED_TRACE("WorkspaceSharingMigrationRecord, LegacyMutedHostCleanupRecord");
        expectRoundTrip<WorkspaceSharingMigrationRecord>(db, {{1, 1, "complete"}, {2, 7, "a state from elsewhere"}});
        expectRoundTrip<LegacyMutedHostCleanupRecord>(
            db, {LegacyMutedHostCleanupRecord::forRecord("a", "b", "c"),
                 LegacyMutedHostCleanupRecord::forRecord("host-\xC3\xBC", "_defaultZone", "__defaultOwner__")});
    }
    {
        SCOPED_TRACE("RuleFolderRecord");
        expectRoundTrip<RuleFolderRecord>(db, {{kFolder, kCheckout, std::nullopt, "Agent rules", true, 0, true, created},
                                               {kNested, kCheckout, kFolder, "Nested \xE2\x9C\x93", false, 2, false, 1.5},
                                               // Its own parent: the record checks nothing.
                                               {kAuth, kShared, kAuth, "", true, -1, false, 0}});
    }
    {
        SCOPED_TRACE("BreakpointRuleRecord");
        expectRoundTrip<BreakpointRuleRecord>(
            db, {{kMock, kCheckout, kFolder, true, "Pause checkout", "https://api.shop.test/checkout/*", "POST", "glob",
                  true, false, 0},
                 {kFileMock, kShared, std::nullopt, false, "", std::nullopt, std::nullopt, "Regex", false, true, 5},
                 {kLogin, kCheckout, std::nullopt, true, "empty pattern", "", "", "regex", true, true, -2}});
    }
    {
        SCOPED_TRACE("MapLocalRuleRecord and its side records");
        expectRoundTrip<MapLocalRuleRecord>(
            db, {{kMock, kCheckout, kFolder, true, "Mock users", "api.shop.test/users", "GET", "glob", "inlineBody",
                  Blob(std::string(R"({"users":[]})")), "application/json", 200,
                  Blob(std::string(R"([["Cache-Control","no-store"],["X-Trace","a\/b"]])")), 0, 3},
                 {kFileMock, kCheckout, std::nullopt, false, "file", std::nullopt, std::nullopt, "", "", Blob(),
                  std::nullopt, 1000, Blob(std::string("[]")), 1, 5000},
                 {kAuth, kShared, std::nullopt, true, "", "", "", "regex", "localFile", std::nullopt, "", 0, Blob(), 2,
                  std::nullopt}});
        expectRoundTrip<MapLocalFileBindingRecord>(
            db, {{kFileMock, "/home/dev/mocks/users.json"}, {kAuth, "  /tmp/spaced name .json "}});
        expectRoundTrip<MapLocalRuleSchemaRecord>(db, {{kMock, Blob()}, {kFileMock, Blob(std::string("openapi: 3.1.0\n"))}});
    }
    {
        SCOPED_TRACE("RewriteRuleRecord");
        RewriteRule rule{kNested, true, "Trace header", "*/api/*", std::nullopt, MatchMode::glob, {headerAction()},
                         std::nullopt};
        expectRoundTrip<RewriteRuleRecord>(
            db, {RewriteRuleRecord::fromRule(rule, 0, kCheckout),
                 {kMock, kShared, kFolder, false, "", std::nullopt, "PUT", "regex", Blob(std::string("[]")), 4},
                 {kLogin, kCheckout, std::nullopt, true, "newer writer", "", "", "glob",
                  Blob(std::string(R"([{"id":"x","type":"future"}])")), -1}});
    }
    {
        SCOPED_TRACE("MutedHostRecord, LegacyMutedHostRecord");
        expectRoundTrip<MutedHostRecord>(db, {MutedHostRecord::fromHost("API.Shop.Test.", kCheckout),
                                              {kMock, kShared, "Kept As Stored."}});
        expectRoundTrip<LegacyMutedHostRecord>(db, {{kMock, kCheckout, " Legacy.Host. "}});
    }
    {
        SCOPED_TRACE("SavedRequestCollection, SavedRequest, SavedRequestCaptureRecord");
        expectRoundTrip<SavedRequestCollection>(db, {{kAuth, kCheckout, std::nullopt, "Auth", 0, created},
                                                     {kNested, kCheckout, kAuth, "Nested", 1, created + 0.5},
                                                     {kFolder, kShared, kMock, "", -1, 0}});
        expectRoundTrip<SavedRequest>(
            db, {{kLogin, kAuth, "Login", "POST", "https://api.shop.test/login",
                  Blob(std::string(R"([{"name":"Content-Type","value":"application\/json"}])")),
                  Blob(std::string(R"({"user":"dev@shop.test"})")), 0, created},
                 {kMock, kNested, "health", "get", "localhost:8080/health", Blob(std::string("[]")), std::nullopt, 1,
                  created},
                 {kFileMock, kAuth, "empty body", "PUT", "https://x.test", Blob(std::string("not json")), Blob(), 2, 0}});
        expectRoundTrip<SavedRequestCaptureRecord>(
            db, {{kLogin, Blob(std::string(R"([{"expression":"$.token","id":"0E984725-C51C-4BF4-9960-E1C80E27ABA0",)"
                                           R"("kind":"json","variable":"token"}])"))}});
    }
    {
        SCOPED_TRACE("RequestVariableRecord");
        expectRoundTrip<RequestVariableRecord>(db, {{kLogin, kCheckout, "token", "abc/def", true, "Login", created},
                                                    {kMock, kCheckout, "Token", "", false, std::nullopt, 0},
                                                    {kAuth, kShared, "token", "other", false, std::nullopt, -1.5}});
    }
    {
        SCOPED_TRACE("ConfigurationRecord");
        expectRoundTrip<ConfigurationRecord>(
            db, {{1, kCheckout, 9090, "0.0.0.0", true, 10 * 1024 * 1024,
                  ConfigurationRecord::encodeInspectedHosts({"api.shop.test", "*.example.com"}), 10},
                 // Nothing is checked or clamped.
                 {2, kNoSpace, -1, "", false, 0, Blob(), 0}});
    }
}

}  // namespace
}  // namespace vyre
