#include <gtest/gtest.h>

#include "JSONCodingTestSupport.hpp"

#include "VyreDatabase/Records/BreakpointRuleRecord.hpp"
#include "VyreDatabase/Records/MapLocalRuleRecord.hpp"
#include "VyreDatabase/Records/PlaceableRuleRecord.hpp"
#include "VyreDatabase/Records/RewriteRuleRecord.hpp"

namespace vyre {
namespace {

static_assert(PlaceableRuleRecord<BreakpointRuleRecord> && PlaceableRuleRecord<MapLocalRuleRecord> &&
              PlaceableRuleRecord<RewriteRuleRecord>);

const UUID kRuleID = *UUID::parse("6F1D2C3B-4A59-4E8F-9A0B-1C2D3E4F5A6B");
const UUID kSpaceID = *UUID::parse("0D4E1F2A-3B4C-4D5E-8F60-718293A4B5C6");
const UUID kFolderID = *UUID::parse("A1B2C3D4-E5F6-4A7B-8C9D-0E1F2A3B4C5D");
const UUID kActionID = *UUID::parse("0E984725-C51C-4BF4-9960-E1C80E27ABA0");

std::size_t keyCount(const std::string& json) { return JSONValue::parse(json).objectValue()->size(); }

using testing::decodeFailure;
using testing::roundTrip;

// --- Match mode, shared by the three rule records ---------------------------

TEST(RuleRecords, OnlyTheExactTextRegexReadsAsRegex) {
    const std::vector<std::pair<std::string, MatchMode>> cases = {
        {"regex", MatchMode::regex}, {"glob", MatchMode::glob},  {"", MatchMode::glob},
        {"Regex", MatchMode::glob},  {"REGEX", MatchMode::glob}, {"wildcard", MatchMode::glob},
    };
    for (const auto& [text, mode] : cases) {
        SCOPED_TRACE(text);
        BreakpointRuleRecord breakpoint;
        breakpoint.matchModeRawValue = text;
        MapLocalRuleRecord mapLocal;
        mapLocal.matchModeRawValue = text;
        RewriteRuleRecord rewrite;
        rewrite.matchModeRawValue = text;
        EXPECT_EQ(breakpoint.rule().matchMode, mode);
        EXPECT_EQ(mapLocal.rule("").matchMode, mode);
        EXPECT_EQ(rewrite.rule().matchMode, mode);
        // Written back, only the two raw texts exist.
        EXPECT_EQ(BreakpointRuleRecord::fromRule(breakpoint.rule(), 0, kSpaceID).matchModeRawValue,
                  mode == MatchMode::regex ? "regex" : "glob");
    }
}

// --- Breakpoint rules ----------------------------------------------------------

TEST(BreakpointRuleRecord, ConvertsToTheEngineRuleAndBackAtTheTopLevel) {
    const BreakpointRuleRecord stored{kRuleID, kSpaceID, kFolderID, true, "Pause checkout", "*/checkout/*", "post",
                                      "regex", true, false, 7};
    const BreakpointRule rule = stored.rule();
    EXPECT_EQ(rule, (BreakpointRule{kRuleID, true, "Pause checkout", "*/checkout/*", "post", MatchMode::regex, true,
                                    false}));
    auto back = BreakpointRuleRecord::fromRule(rule, 2, kFolderID);
    auto expected = stored;
    expected.folderId.reset();
    expected.sortOrder = 2;
    expected.spaceId = kFolderID;
    EXPECT_EQ(back, expected);

    // Absent stays absent (NULL), empty stays empty.
    const BreakpointRule bare{kRuleID, false, "", std::nullopt, "", MatchMode::glob, false, true};
    const auto record = BreakpointRuleRecord::fromRule(bare, 0, kSpaceID);
    EXPECT_EQ(record.matchPattern, std::nullopt);
    EXPECT_EQ(record.matchMethod, std::string());
    EXPECT_EQ(record.rule(), bare);
}

TEST(BreakpointRuleRecord, JSONLeavesOutAbsentFieldsAndRequiresTheOthers) {
    const auto record = BreakpointRuleRecord::fromRule(
        BreakpointRule{kRuleID, true, "b", std::nullopt, std::nullopt, MatchMode::glob, true, true}, 3, kSpaceID);
    const std::string json = encodeJSON(record);
    EXPECT_EQ(json, R"({"id":"6F1D2C3B-4A59-4E8F-9A0B-1C2D3E4F5A6B","spaceId":"0D4E1F2A-3B4C-4D5E-8F60-718293A4B5C6",)"
                    R"("isEnabled":true,"name":"b","matchModeRawValue":"glob","interceptRequest":true,)"
                    R"("interceptResponse":true,"sortOrder":3})");
    EXPECT_EQ(keyCount(json), 8u);
    EXPECT_EQ(decodeJSON<BreakpointRuleRecord>(json.substr(0, json.size() - 1) + R"(,"folderId":null})"), record);
    EXPECT_EQ(decodeFailure<BreakpointRuleRecord>(json.substr(0, json.find(R"(,"sortOrder")")) + "}").kind(),
              JSONDecodeError::Kind::keyNotFound);
    auto other = record;
    other.sortOrder = 4;
    EXPECT_NE(other, record);
}

// --- Map local rules -------------------------------------------------------------

MapLocalRule mapLocalRule() {
    return {kRuleID,
            true,
            "Mock users",
            "api.shop.test/users",
            "GET",
            MatchMode::glob,
            ResponseSource::inlineBody,
            "",
            R"({"users":[],"next":"/users?page=2"})",
            "application/json",
            201,
            {{"X-A", "1"}, {"X-A", "2"}, {"Link", "</users?page=2>; rel=\"next\""}},
            5,
            std::nullopt};
}

TEST(MapLocalRuleRecord, ConvertsToTheEngineRuleAndBack) {
    const MapLocalRule rule = mapLocalRule();
    const auto record = MapLocalRuleRecord::fromRule(rule, 4, kSpaceID);
    EXPECT_EQ(record.folderId, std::nullopt);
    EXPECT_EQ(record.sortOrder, 4);
    EXPECT_EQ(record.responseSourceRawValue, "inlineBody");
    EXPECT_EQ(record.responseHeadersData.bytes,
              R"([["X-A","1"],["X-A","2"],["Link","<\/users?page=2>; rel=\"next\""]])");
    EXPECT_EQ(record.responseBodyData, Blob(*rule.responseBody));
    EXPECT_EQ(record.rule(""), rule);

    // The file path is kept in the binding, never in the rule's row.
    auto fileRule = rule;
    fileRule.responseSource = ResponseSource::localFile;
    fileRule.localPath = "/home/dev/mocks/users.json";
    const auto fileRecord = MapLocalRuleRecord::fromRule(fileRule, 0, kSpaceID);
    EXPECT_EQ(encodeJSON(fileRecord).find("mocks"), std::string::npos);
    EXPECT_EQ(fileRecord.rule("").localPath, "");
    EXPECT_EQ(fileRecord.rule(fileRule.localPath), fileRule);
}

TEST(MapLocalRuleRecord, MatchLimitsAreClampedOnlyByTheConversions) {
    struct Case {
        std::optional<std::int64_t> given, stored, read;
    };
    const std::vector<Case> cases = {
        {0, 1, 1},       {-5, 1, 1},          {1, 1, 1},
        {999, 999, 999}, {1000, 999, 999},    {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given.value_or(-1000));
        auto rule = mapLocalRule();
        rule.matchLimit = c.given;
        const auto record = MapLocalRuleRecord::fromRule(rule, 0, kSpaceID);
        EXPECT_EQ(record.matchLimit, c.stored);
        EXPECT_EQ(record.rule("").matchLimit, c.read);
    }
    // Rows and JSON keep what they hold; only the engine rule is clamped.
    auto record = MapLocalRuleRecord::fromRule(mapLocalRule(), 0, kSpaceID);
    record.matchLimit = 5000;
    EXPECT_EQ(roundTrip(record).matchLimit, 5000);
    EXPECT_EQ(record.rule("").matchLimit, 999);
    record.matchLimit = 0;
    EXPECT_EQ(record.rule("").matchLimit, 1);
}

TEST(MapLocalRuleRecord, StoredHeadersBodiesAndRawTextsReadWithTheirFallbacks) {
    struct HeaderCase {
        std::string stored;
        HeaderPairs headers;
    };
    const std::vector<HeaderCase> headerCases = {
        {"[]", {}},
        {R"([["Set-Cookie","a=1"],["Set-Cookie","b=2"]])", {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}}},
        // Entries that are not pairs are skipped, the rest kept.
        {R"([["A","1"],["x","y","z"],[],["B","2"]])", {{"A", "1"}, {"B", "2"}}},
        {R"([ ["Location" , "https:\/\/x.test\/"] ])", {{"Location", "https://x.test/"}}},
        {"", {}},
        {R"({"A":"1"})", {}},
        {R"([["A",1]])", {}},
        {R"([["A","1"],null])", {}},
        {"[[\"A\",\"1\"]", {}},
    };
    for (const auto& c : headerCases) {
        SCOPED_TRACE(c.stored);
        MapLocalRuleRecord record;
        record.responseHeadersData = Blob(c.stored);
        EXPECT_EQ(record.decodedResponseHeaders(), c.headers);
        EXPECT_EQ(record.rule("").responseHeaders, c.headers);
    }

    MapLocalRuleRecord record;
    record.responseBodyData = Blob();
    EXPECT_EQ(record.rule("").responseBody, std::string());  // empty, not absent
    record.responseBodyData = Blob(std::string("\xFF\xFE", 2));
    EXPECT_EQ(record.rule("").responseBody, std::nullopt);
    record.responseBodyData.reset();
    EXPECT_EQ(record.rule("").responseBody, std::nullopt);

    for (const char* source : {"", "InlineBody", "file"}) {
        record.responseSourceRawValue = source;
        EXPECT_EQ(record.rule("").responseSource, ResponseSource::localFile) << source;
    }
    record.statusCode = 1000;
    EXPECT_EQ(record.rule("").statusCode, 1000);

    auto rule = mapLocalRule();
    rule.responseBody = "";
    EXPECT_EQ(MapLocalRuleRecord::fromRule(rule, 0, kSpaceID).responseBodyData, Blob());
    rule.responseHeaders.clear();
    EXPECT_EQ(MapLocalRuleRecord::fromRule(rule, 0, kSpaceID).responseHeadersData.bytes, "[]");
}

TEST(MapLocalRuleRecord, HeadersThatDoNotReadAreWrittenBackAsStored) {
    MapLocalRuleRecord record = MapLocalRuleRecord::fromRule(mapLocalRule(), 0, kSpaceID);
    record.responseHeadersData = Blob(std::string(R"({"version":2,"headers":[{"n":"A","v":"1"}]})"));
    const MapLocalRule loaded = record.rule("");
    EXPECT_TRUE(loaded.responseHeaders.empty());
    // A later save of the unchanged rule keeps the newer writer's bytes.
    EXPECT_EQ(MapLocalRuleRecord::fromRule(loaded, 0, kSpaceID), record);
    // Headers set since then replace them.
    auto edited = loaded;
    edited.responseHeaders = {{"A", "1"}};
    EXPECT_EQ(MapLocalRuleRecord::fromRule(edited, 0, kSpaceID).responseHeadersData.bytes, R"([["A","1"]])");
}

TEST(MapLocalRuleRecord, JSONHasNineKeysWhenEveryOptionalIsAbsent) {
    MapLocalRuleRecord record{kRuleID,  kSpaceID,     std::nullopt, false, "n", std::nullopt, std::nullopt, "glob",
                              "localFile", std::nullopt, std::nullopt, 0,     Blob(std::string("[]")), 1,
                              std::nullopt};
    const std::string json = encodeJSON(record);
    EXPECT_EQ(keyCount(json), 9u);
    EXPECT_NE(json.find(R"("responseHeadersData":"W10=")"), std::string::npos);
    EXPECT_EQ(decodeJSON<MapLocalRuleRecord>(json.substr(0, json.size() - 1) + R"(,"matchLimit":null})"), record);
    EXPECT_EQ(decodeFailure<MapLocalRuleRecord>(json.substr(0, json.find(R"(,"sortOrder")")) + "}").kind(),
              JSONDecodeError::Kind::keyNotFound);
}

// --- Rewrite rules -------------------------------------------------------------

RewriteAction action(RewriteActionType type, RewritePhase phase) {
    return {kActionID, type, phase, "", "", "", "", "", 0, false};
}

const std::string kActionText = R"({"id":"0E984725-C51C-4BF4-9960-E1C80E27ABA0","type":"addHeader","phase":"request",)"
                                R"("headerName":"X-Trace","headerValue":"https:\/\/tools.test\/t","bodyContent":"",)"
                                R"("findPattern":"","replaceString":"","statusCode":0,"useRegex":false})";

TEST(RewriteRuleRecord, ActionsAreStoredAsCompactJSONAndReadBack) {
    auto header = action(RewriteActionType::addHeader, RewritePhase::request);
    header.headerName = "X-Trace";
    header.headerValue = "https://tools.test/t";
    auto status = action(RewriteActionType::setStatusCode, RewritePhase::response);
    status.statusCode = 418;
    const RewriteRule rule{kRuleID, true, "Trace", "*/api/*", std::nullopt, MatchMode::regex, {header, status},
                           std::nullopt};

    const auto record = RewriteRuleRecord::fromRule(rule, 3, kSpaceID);
    EXPECT_EQ(record.folderId, std::nullopt);
    EXPECT_EQ(record.sortOrder, 3);
    EXPECT_EQ(record.matchModeRawValue, "regex");
    EXPECT_EQ(record.actionsData.bytes.substr(0, kActionText.size() + 2), "[" + kActionText + ",");
    EXPECT_EQ(record.rule(), rule);

    auto empty = rule;
    empty.actions.clear();
    EXPECT_EQ(RewriteRuleRecord::fromRule(empty, 0, kSpaceID).actionsData.bytes, "[]");
    EXPECT_EQ(RewriteRuleRecord::fromRule(empty, 0, kSpaceID).rule(), empty);
}

TEST(RewriteRuleRecord, TheActionListReadsWholeOrNotAtAll) {
    auto member = [](const std::string& from, const std::string& to) {
        std::string text = kActionText;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    struct Case {
        std::string stored;
        std::size_t actions;
    };
    const std::vector<Case> cases = {
        {"[" + kActionText + "]", 1},
        // Members in another order, an unknown member and a lower-case id.
        {R"([{"useRegex":true,"statusCode":0,"replaceString":"","findPattern":"","bodyContent":"","headerValue":"1",)"
         R"("headerName":"A","phase":"response","type":"modifyHeader","id":"0e984725-c51c-4bf4-9960-e1c80e27aba0",)"
         R"("since":"v9"}])",
         1},
        {"[" + member(R"("statusCode":0)", R"("statusCode":200.0)") + "]", 1},
        {"", 0},
        {"{}", 0},
        {"[" + kActionText + "," + member("addHeader", "nonsense") + "," + kActionText + "]", 0},
        {"[" + member(R"(,"useRegex":false)", "") + "]", 0},
        {"[" + member(R"("useRegex":false)", R"("useRegex":null)") + "]", 0},
        {"[" + member("addHeader", "AddHeader") + "]", 0},
        {"[" + member(R"("phase":"request")", R"("phase":"Request")") + "]", 0},
        {"[" + member(R"("statusCode":0)", R"("statusCode":-1)") + "]", 0},
        {"[" + member(R"("statusCode":0)", R"("statusCode":200.5)") + "]", 0},
        {"[" + member("0E984725-C51C-4BF4-9960-E1C80E27ABA0", "not-an-id") + "]", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        RewriteRuleRecord record;
        record.actionsData = Blob(c.stored);
        EXPECT_EQ(record.rule().actions.size(), c.actions);
    }
}

TEST(RewriteRuleRecord, ActionsThatDoNotReadAreWrittenBackAsStored) {
    RewriteRuleRecord record{kRuleID,
                             kSpaceID,
                             kFolderID,
                             true,
                             "From a newer version",
                             std::nullopt,
                             std::nullopt,
                             "glob",
                             Blob("[" + kActionText.substr(0, kActionText.size() - 1) + R"(,"type":"injectScript"}])"),
                             2};
    const RewriteRule loaded = record.rule();
    EXPECT_TRUE(loaded.actions.empty());
    auto saved = RewriteRuleRecord::fromRule(loaded, 2, kSpaceID);
    EXPECT_EQ(saved.actionsData, record.actionsData);

    auto edited = loaded;
    edited.actions.push_back(action(RewriteActionType::removeHeader, RewritePhase::request));
    EXPECT_EQ(RewriteRuleRecord::fromRule(edited, 2, kSpaceID).rule().actions, edited.actions);
}

}  // namespace
}  // namespace vyre
