#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>

#include "JSONCodingTestSupport.hpp"
#include "MigratedDatabase.hpp"
#include "Platform/Database/DatabaseError.hpp"
#include "Platform/Database/TableRecord.hpp"
#include "ProxyEngine/Traffic/HttpTransaction.hpp"
#include "VyreDatabase/Capture/CaptureRunRecord.hpp"
#include "VyreDatabase/Capture/HttpBodyRecord.hpp"
#include "VyreDatabase/Capture/HttpTransactionRecord.hpp"
#include "VyreDatabase/Capture/WebSocketRecords.hpp"
#include "VyreDatabase/Stores/CaptureRunStore.hpp"

namespace vyre {
namespace {

UUID uuid(std::string_view text) { return *UUID::parse(text); }

const UUID kCaptureSpace = uuid("6F1D2C3B-4A59-4E8F-9A0B-1C2D3E4F5A6B");
const UUID kRun = uuid("0D4E1F2A-3B4C-4D5E-8F60-718293A4B5C6");
const UUID kRule = uuid("A1B2C3D4-E5F6-4A7B-8C9D-0E1F2A3B4C5D");

class CaptureTables : public ::testing::Test {
protected:
    void SetUp() override {
        db.execute(R"(INSERT INTO "spaceRecords" VALUES (?, 'Checkout', '#FF9500', 1, 0, 0))", kCaptureSpace);
        insertRecord(db, run(kRun));
    }

    static CaptureRunRecord run(const UUID& runID) {
        return CaptureRunRecord::make({.id = runID, .spaceID = kCaptureSpace, .name = "Checkout flow",
                                       .startedAt = Date{789'000'000.25}, .sessionType = SessionType::recorded});
    }

    // A WebSocket exchange that went through rules: repeated headers, a
    // client app, a modified response and two messages.
    static std::shared_ptr<HttpTransaction> capturedTransaction() {
        auto t = std::make_shared<HttpTransaction>(
            uuid("C3D4E5F6-A7B8-4C9D-AEBF-2A3B4C5D6E7F"), 42, Date{789'000'001.5}, "GET",
            *URL::parse("https://api.shop.test/v2/live?cart=7&flag"), "api.shop.test",
            HeaderPairs{{"Host", "api.shop.test"}, {"Cookie", "a=1"}, {"Cookie", "b=2"}, {"Accept", "*/*"}},
            SharedBytes(std::string("{\"ping\":1}")), 212, true, ConnectionState::requestSent, "127.0.0.1:51234",
            TrafficClientApp("Safari", "com.apple.Safari", "/Applications/Safari.app"));
        t->setStatusCode(101);
        t->setStatusMessage("Switching Protocols");
        t->setResponseHeaders(HeaderPairs{{"Upgrade", "websocket"}, {"Set-Cookie", "s=1"}, {"Set-Cookie", "t=2"}});
        t->setResponseSize(130);
        t->setRequestSentTime(Date{789'000'001.75});
        t->setFirstByteTime(Date{789'000'002.0});
        t->setCompletionTime(Date{789'000'009.0});
        t->setConnectionState(ConnectionState::webSocket);
        t->setContentType(ContentType::image("svg+xml"));
        t->setIsSentByVyre(true);
        t->setDuplicateOf(uuid("D4E5F6A7-B8C9-4DAE-BFC0-3B4C5D6E7F80"));
        t->setNPlusOneGroup(uuid("E5F6A7B8-C9DA-4EBF-80A1-4C5D6E7F8091"));
        t->setIsWebSocket(true);
        t->setWebSocketMessages({{UUID::random(), Date{789'000'003.0}, WebSocketMessage::Direction::sent,
                                  WebSocketMessage::Opcode::text, SharedBytes(std::string("hello"))},
                                 {UUID::random(), Date{789'000'004.0}, WebSocketMessage::Direction::received,
                                  WebSocketMessage::Opcode::binary, SharedBytes(std::string("\x00\xFF\x10", 3))}});
        t->setWebSocketMessageCount(5);  // counted by the store, not from the list
        t->setHighlightColor(HighlightColor::purple);
        t->setAppliedRules({{kRule, "Mock cart", AppliedRule::Kind::mapLocal, AppliedRule::Phase::request},
                            {kRule, "Strip cookie", AppliedRule::Kind::rewrite, AppliedRule::Phase::response}});
        t->setModifiedResponse(ModifiedResponse{418, std::nullopt, {{"X-Mocked", "1"}, {"X-Mocked", "2"}},
                                                SharedBytes(std::string("<svg/>"))});
        return t;
    }

    Database db = test::openMigratedDatabase();
};

TEST_F(CaptureTables, ACapturedTransactionBecomesRowsThatReadBackEqual) {
    const auto live = capturedTransaction();
    const auto record = HttpTransactionRecord::fromTransaction(*live, kRun);
    insertRecord(db, record);
    HttpBodyRecord::save(db, record.id, kRun, HTTPBodyPhase::request, live->requestBody()->view());
    HttpBodyRecord::save(db, record.id, kRun, HTTPBodyPhase::modifiedResponse, live->modifiedResponse()->body->view());
    HttpBodyRecord::save(db, record.id, kRun, HTTPBodyPhase::response, std::nullopt);  // none captured
    const auto& messages = live->webSocketMessages();
    for (std::size_t i = 0; i < messages.size(); ++i) {
        StoredWebSocketMessage::make(messages[i].id, kRun, record.id, messages[i], std::int64_t(i)).save(db);
    }

    const auto stored = findRecord<HttpTransactionRecord>(db, live->id());
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, record);
    EXPECT_EQ(testing::roundTrip(*stored), record);
    EXPECT_EQ(stored->id, live->id());
    EXPECT_EQ(stored->urlString, "https://api.shop.test/v2/live?cart=7&flag");
    EXPECT_EQ(stored->requestHeaders(), live->requestHeaders());
    EXPECT_EQ(stored->responseHeaders(), live->responseHeaders());
    EXPECT_EQ(stored->modifiedResponseHeaders(), live->modifiedResponse()->headers);
    EXPECT_EQ(stored->modifiedStatusCode, 418);
    EXPECT_EQ(stored->modifiedStatusMessage, std::nullopt);
    EXPECT_EQ(stored->appliedRules(), live->appliedRules());
    EXPECT_EQ(stored->clientApp(), live->clientApp());
    EXPECT_EQ(stored->contentTypeRawValue, "image/svg+xml");
    EXPECT_EQ(stored->connectionStateRawValue, "webSocket");
    EXPECT_EQ(stored->highlightColorRawValue, "purple");
    EXPECT_EQ(stored->webSocketMessageCount, 5);
    EXPECT_EQ(stored->firstByteTimeInterval, 789'000'002.0);

    EXPECT_EQ(HttpBodyRecord::find(db, record.id, HTTPBodyPhase::request)->payloadData,
              Blob(std::string_view("{\"ping\":1}")));
    EXPECT_EQ(HttpBodyRecord::find(db, record.id, HTTPBodyPhase::modifiedResponse)->payloadData,
              Blob(std::string_view("<svg/>")));
    EXPECT_FALSE(HttpBodyRecord::find(db, record.id, HTTPBodyPhase::response).has_value());

    const auto rows = WebSocketMessageRecord::messages(db, record.id);
    ASSERT_EQ(rows.size(), 2u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i].id, messages[i].id);
        EXPECT_EQ(rows[i].timestamp(), messages[i].timestamp);
        EXPECT_EQ(fromRawValue<WebSocketMessage::Direction>(rows[i].directionRawValue), messages[i].direction);
        EXPECT_EQ(fromRawValue<WebSocketMessage::Opcode>(rows[i].opcodeRawValue), messages[i].opcode);
        const auto payload = WebSocketPayloadRecord::payload(db, rows[i].id);
        ASSERT_TRUE(payload.has_value());
        EXPECT_EQ(payload->payloadData.view(), messages[i].payload.view());
        EXPECT_EQ(payload->messageId, rows[i].id);
    }

    // A snapshot files the same exchange under a fresh id.
    const UUID fresh = UUID::random();
    EXPECT_EQ(HttpTransactionRecord::fromTransaction(*live, kRun, fresh).id, fresh);
}

TEST_F(CaptureTables, AnExchangeWithoutResponseLeavesItsResponseColumnsEmpty) {
    auto live = std::make_shared<HttpTransaction>(UUID::random(), 1, Date{0}, "POST", *URL::parse("http://a.test/"),
                                                  "a.test", HeaderPairs{}, std::nullopt, 0, false,
                                                  ConnectionState::requestSent, std::nullopt, std::nullopt);
    const auto record = HttpTransactionRecord::fromTransaction(*live, kRun);
    insertRecord(db, record);
    const auto stored = findRecord<HttpTransactionRecord>(db, record.id);
    EXPECT_EQ(*stored, record);
    EXPECT_EQ(stored->requestHeadersData, Blob(std::string_view("[]")));
    EXPECT_FALSE(stored->responseHeadersData || stored->statusCode || stored->statusMessage || stored->responseSize ||
                 stored->firstByteTimeInterval || stored->completionTimeInterval || stored->appliedRulesData ||
                 stored->highlightColorRawValue || stored->modifiedStatusCode || stored->modifiedResponseHeadersData ||
                 stored->clientAppName);
    EXPECT_EQ(stored->connectionStateRawValue, "requestSent");
    EXPECT_EQ(stored->contentTypeRawValue, "unknown");
    EXPECT_TRUE(stored->appliedRules().empty());
    EXPECT_EQ(stored->responseHeaders(), std::nullopt);

    // A modified response without headers or reason still has its header list.
    live->setModifiedResponse(ModifiedResponse{204, std::nullopt, {}, std::nullopt});
    const auto modified = HttpTransactionRecord::fromTransaction(*live, kRun);
    EXPECT_EQ(modified.modifiedResponseHeadersData, Blob(std::string_view("[]")));
    EXPECT_EQ(modified.modifiedStatusMessage, std::nullopt);
}

TEST(HttpTransactionRecord, StoredTextsAndTheirFallbacks) {
    const std::vector<std::pair<ContentType, std::string>> types = {
        {ContentType::Kind::json, "json"},
        {ContentType::Kind::xml, "xml"},
        {ContentType::Kind::html, "html"},
        {ContentType::image("png"), "image/png"},
        {ContentType::image("svg+xml"), "image/svg+xml"},
        {ContentType::Kind::formUrlEncoded, "formUrlEncoded"},
        {ContentType::Kind::multipartFormData, "multipartFormData"},
        {ContentType::Kind::plainText, "plainText"},
        {ContentType::Kind::binary, "binary"},
        {ContentType::Kind::unknown, "unknown"},
    };
    for (const auto& [type, text] : types) EXPECT_EQ(HttpTransactionRecord::contentTypeRawValueFor(type), text);

    const std::vector<std::pair<std::string, HeaderPairs>> headers = {
        {R"([["A","1"],["B"],["C","3","x"],["A","2"]])", {{"A", "1"}, {"A", "2"}}},
        {"", {}},
        {"not json", {}},
        {R"([["A",1]])", {}},
        {R"({"A":"1"})", {}},
    };
    for (const auto& [bytes, expected] : headers) {
        SCOPED_TRACE(bytes);
        EXPECT_EQ(HttpTransactionRecord::decodeHeaders(bytes), expected);
    }

    HttpTransactionRecord record;
    record.clientAppName = "curl";
    EXPECT_EQ(record.clientApp(), std::nullopt);
    record.clientAppPath = "/usr/bin/curl";
    EXPECT_EQ(record.clientApp(), TrafficClientApp("curl", std::nullopt, "/usr/bin/curl"));
    record.appliedRulesData = Blob(std::string_view(R"([{"ruleID":"x"}])"));
    EXPECT_TRUE(record.appliedRules().empty());
}

TEST(HttpTransactionRecord, KeyedCodingRequiresEveryRequiredFieldAndIgnoresOthers) {
    HttpTransactionRecord record;
    record.id = kRule;
    record.captureRunId = kRun;
    record.method = "GET";
    record.contentTypeRawValue = "json";
    record.connectionStateRawValue = "completed";
    record.requestHeadersData = HttpTransactionRecord::encodeHeaders({{"A", "b/c"}});
    record.isSentByVyre = true;
    JSONValue json = JSONValue::parse(encodeJSON(record));
    EXPECT_FALSE(json.objectValue()->contains("statusCode"));
    EXPECT_EQ(testing::roundTrip(record), record);

    const auto without = [&](std::string_view key) {
        JSONObject object = *json.objectValue();
        object.erase(key);
        object.set("futureField", JSONValue(true));
        return JSONValue(object).jsonString({});
    };
    EXPECT_EQ(testing::decodeFailure<HttpTransactionRecord>(without("isSentByVyre")).kind(),
              JSONDecodeError::Kind::keyNotFound);
    EXPECT_EQ(decodeJSON<HttpTransactionRecord>(without("statusCode")), record);
}

TEST(CaptureRunRecord, TagsRulesAndSessionTypesReadBackOrFallBack) {
    CaptureRunRecord record = CaptureRunRecord::make({.id = kRun, .spaceID = kCaptureSpace, .name = "Run", .startedAt = Date{0}});
    EXPECT_EQ(record.tagsData, std::nullopt);
    EXPECT_TRUE(record.tags().empty());
    EXPECT_EQ(record.rulesSnapshotData, std::nullopt);
    EXPECT_EQ(record.ruleSnapshotCount, 0);
    EXPECT_EQ(record.completedAt(), std::nullopt);
    record.completedAtTimeInterval = 0;
    EXPECT_EQ(record.completedAt(), Date{0});

    record.tagsData = CaptureRunRecord::encodeTags({"a", "b/c"});
    EXPECT_EQ(record.tags(), (std::vector<std::string>{"a", "b/c"}));
    for (const char* stored : {"not json", R"({"a":1})", R"(["a",1])"}) {
        record.tagsData = Blob(std::string_view(stored));
        EXPECT_TRUE(record.tags().empty()) << stored;
    }

    const std::vector<std::pair<std::string, SessionType>> types = {
        {"recorded", SessionType::recorded}, {"snapshot", SessionType::snapshot}, {"Recorded", SessionType::snapshot},
        {"", SessionType::snapshot}, {"live", SessionType::snapshot}};
    for (const auto& [text, type] : types) {
        record.sessionTypeRawValue = text;
        EXPECT_EQ(record.sessionType(), type) << text;
    }

    RewriteRule rewrite{kRule, true, "Strip", "*/a/*", std::nullopt, MatchMode::glob, {}, std::nullopt};
    RewriteRule second = rewrite;
    second.id = UUID::random();
    BreakpointRule breakpoint{UUID::random(), true, "Pause", "^https://api\\.shop\\.test/", "POST", MatchMode::regex,
                              true, false};
    const CapturedRuleSet rules{{rewrite, second}, {}, {breakpoint}, {{kRule, "Outer/Inner"}}};
    const auto withRules = CaptureRunRecord::make({.id = kRun, .spaceID = kCaptureSpace, .name = "Run", .startedAt = Date{0},
                                                   .rulesSnapshot = rules});
    EXPECT_EQ(withRules.ruleSnapshotCount, 3);
    const auto readBack = withRules.rulesSnapshot();
    ASSERT_TRUE(readBack.has_value());
    EXPECT_EQ(readBack, rules) << withRules.rulesSnapshotData->bytes;
    EXPECT_NE(withRules.rulesSnapshotData->bytes.find(
                  R"("folderPaths":["A1B2C3D4-E5F6-4A7B-8C9D-0E1F2A3B4C5D","Outer\/Inner"])"),
              std::string::npos);
    EXPECT_NE(rules, (CapturedRuleSet{{second, rewrite}, {}, {breakpoint}, {{kRule, "Outer/Inner"}}}));

    // Paths without rules are no snapshot; a snapshot may lack its paths but not a rule list.
    const auto onlyPaths = CaptureRunRecord::make({.id = kRun, .spaceID = kCaptureSpace, .name = "Run", .startedAt = Date{0},
                                                   .rulesSnapshot = CapturedRuleSet{{}, {}, {}, {{kRule, "Folder"}}}});
    EXPECT_EQ(onlyPaths.rulesSnapshotData, std::nullopt);
    EXPECT_EQ(onlyPaths.ruleSnapshotCount, 0);
    record.rulesSnapshotData = Blob(std::string_view(R"({"rewriteRules":[],"mapLocalRules":[],"breakpointRules":[]})"));
    EXPECT_EQ(record.rulesSnapshot(), CapturedRuleSet{});
    record.rulesSnapshotData = Blob(std::string_view(R"({"rewriteRules":[],"mapLocalRules":[]})"));
    EXPECT_EQ(record.rulesSnapshot(), std::nullopt);
}

TEST(CaptureRunRecord, KeyedCodingLeavesOutAbsentFieldsAndRequiresTheOthers) {
    const auto record = CaptureRunRecord::make({.id = kRun, .spaceID = kCaptureSpace, .name = "Run", .startedAt = Date{1.5},
                                                .tags = {"checkout"}, .sessionType = SessionType::snapshot});
    const JSONValue json = JSONValue::parse(encodeJSON(record));
    EXPECT_FALSE(json.objectValue()->contains("notes"));
    EXPECT_EQ(testing::roundTrip(record), record);
    auto differentCount = record;
    differentCount.ruleSnapshotCount = 1;
    EXPECT_NE(differentCount, record);

    JSONObject object = *json.objectValue();
    object.erase("ruleSnapshotCount");
    EXPECT_EQ(testing::decodeFailure<CaptureRunRecord>(JSONValue(object).jsonString({})).kind(),
              JSONDecodeError::Kind::keyNotFound);
}

TEST(HttpBodyRecord, TheByteLimitKeepsThePrefixAndMarksTheRest) {
    struct Case {
        std::string body;
        std::optional<std::int64_t> limit;
        std::string stored;
        bool truncated;
    };
    const std::vector<Case> cases = {
        {"", std::nullopt, "", false},   {"", 0, "", false},        {"abcdef", std::nullopt, "abcdef", false},
        {"abcdef", 0, "", true},         {"abcdef", -3, "", true},  {"abcdef", 6, "abcdef", false},
        {"abcdef", 10, "abcdef", false}, {"abcdef", 3, "abc", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body + " / " + (c.limit ? std::to_string(*c.limit) : "none"));
        const auto record = HttpBodyRecord::make(kRule, kRun, HTTPBodyPhase::response, c.body, c.limit);
        EXPECT_EQ(record.payloadData.bytes, c.stored);
        EXPECT_EQ(record.originalByteCount, std::int64_t(c.body.size()));
        EXPECT_EQ(record.storedByteCount, std::int64_t(c.stored.size()));
        EXPECT_EQ(record.isTruncated, c.truncated);
        const auto message = StoredWebSocketMessage::make(kRule, kRun, kRule,
                                                          {kRule, Date{0}, WebSocketMessage::Direction::received,
                                                           WebSocketMessage::Opcode::binary, SharedBytes(c.body)},
                                                          0, c.limit);
        EXPECT_EQ(message.payload.payloadData.bytes, c.stored);
        EXPECT_EQ(message.message.storedByteCount, std::int64_t(c.stored.size()));
        EXPECT_EQ(message.message.originalByteCount, std::int64_t(c.body.size()));
        EXPECT_EQ(message.message.isTruncated, c.truncated);
    }

    EXPECT_EQ(fromRawValue<HTTPBodyPhase>("modifiedResponse"), HTTPBodyPhase::modifiedResponse);
    EXPECT_EQ(fromRawValue<HTTPBodyPhase>("Response"), std::nullopt);
    EXPECT_EQ(decodeJSON<HTTPBodyPhase>(R"("modifiedResponse")"), HTTPBodyPhase::modifiedResponse);
    EXPECT_EQ(testing::decodeFailure<HTTPBodyPhase>(R"("gzip")").kind(), JSONDecodeError::Kind::dataCorrupted);
}

TEST_F(CaptureTables, SavingABodyOrAMessageAgainReplacesItsRows) {
    const auto record = HttpTransactionRecord::fromTransaction(*capturedTransaction(), kRun);
    insertRecord(db, record);
    EXPECT_EQ(HttpBodyRecord::save(db, record.id, kRun, HTTPBodyPhase::request, "first", std::nullopt, "gzip", "ab12"),
              std::nullopt);
    const UUID firstID = HttpBodyRecord::find(db, record.id, HTTPBodyPhase::request)->id;
    EXPECT_EQ(HttpBodyRecord::save(db, record.id, kRun, HTTPBodyPhase::request, "second", 3), (ReplacedPayload{kRun, 5}));
    const auto body = HttpBodyRecord::find(db, record.id, HTTPBodyPhase::request);
    EXPECT_NE(body->id, firstID);
    EXPECT_EQ(body->payloadData.bytes, "sec");
    EXPECT_EQ(body->compressionRawValue, std::nullopt);
    EXPECT_EQ(Query<HttpBodyRecord>().fetchCount(db), 1);
    // A body of no stored transaction is refused, not taken for one to replace.
    try {
        HttpBodyRecord::save(db, UUID::random(), kRun, HTTPBodyPhase::request, "orphan");
        ADD_FAILURE() << "a body of no transaction was saved";
    } catch (const DatabaseError& error) {
        EXPECT_EQ(error.extendedResultCode(), SQLITE_CONSTRAINT_FOREIGNKEY);
    }
    EXPECT_EQ(Query<HttpBodyRecord>().fetchCount(db), 1);

    const WebSocketMessage message{UUID::random(), Date{0}, WebSocketMessage::Direction::sent,
                                   WebSocketMessage::Opcode::text, SharedBytes(std::string("one"))};
    StoredWebSocketMessage::make(message.id, kRun, record.id, message, 0).save(db);
    auto again = message;
    again.payload = SharedBytes(std::string("two!"));
    StoredWebSocketMessage::make(message.id, kRun, record.id, again, 7).save(db);
    EXPECT_EQ(Query<WebSocketMessageRecord>().fetchCount(db), 1);
    EXPECT_EQ(Query<WebSocketPayloadRecord>().fetchCount(db), 1);
    EXPECT_EQ(findRecord<WebSocketMessageRecord>(db, message.id)->sortOrder, 7);
    EXPECT_EQ(findRecord<WebSocketMessageRecord>(db, message.id)->timestamp(), Date{0});
    EXPECT_EQ(WebSocketPayloadRecord::payload(db, message.id)->payloadData.bytes, "two!");

    // Deleting the message takes its payload; one without a payload row reads as none.
    deleteRecord<WebSocketMessageRecord>(db, message.id);
    EXPECT_EQ(Query<WebSocketPayloadRecord>().fetchCount(db), 0);
    EXPECT_EQ(WebSocketPayloadRecord::payload(db, message.id), std::nullopt);
}

TEST_F(CaptureTables, DeletingARunEmptiesItsChildTablesAndNothingElse) {
    const UUID otherRun = UUID::random();
    insertRecord(db, run(otherRun));
    for (const UUID& runID : {kRun, otherRun}) {
        const auto live = capturedTransaction();
        const auto record = HttpTransactionRecord::fromTransaction(*live, runID, UUID::random());
        insertRecord(db, record);
        HttpBodyRecord::save(db, record.id, runID, HTTPBodyPhase::response, "body");
        for (const auto& message : live->webSocketMessages())
            StoredWebSocketMessage::make(UUID::random(), runID, record.id, message, 0).save(db);
    }
    const auto childRows = [&](const UUID& runID) {
        return Query<HttpTransactionRecord>().filter(HttpTransactionRecord::TableColumns::captureRunId.equals(runID)).fetchCount(db) +
               Query<HttpBodyRecord>().filter(HttpBodyRecord::TableColumns::captureRunId.equals(runID)).fetchCount(db) +
               Query<WebSocketMessageRecord>().filter(WebSocketMessageRecord::TableColumns::captureRunId.equals(runID)).fetchCount(db) +
               Query<WebSocketPayloadRecord>().filter(WebSocketPayloadRecord::TableColumns::captureRunId.equals(runID)).fetchCount(db);
    };
    ASSERT_EQ(childRows(kRun), 6);

    // The store deletes table by table; it holds with the cascades off too.
    db.execute("PRAGMA foreign_keys = OFF");
    db.inTransaction(TransactionKind::immediate, [](Database& d) { CaptureRunStore::deleteRun(kRun, d); });
    db.execute("PRAGMA foreign_keys = ON");
    EXPECT_EQ(childRows(kRun), 0);
    EXPECT_FALSE(findRecord<CaptureRunRecord>(db, kRun).has_value());
    EXPECT_EQ(childRows(otherRun), 6);

    // Deleting the run's row alone cascades.
    deleteRecord<CaptureRunRecord>(db, otherRun);
    EXPECT_EQ(childRows(otherRun), 0);
}

}  // namespace
}  // namespace vyre
