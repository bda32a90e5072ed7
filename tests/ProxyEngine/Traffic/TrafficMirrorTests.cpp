#include <gtest/gtest.h>

#include "TrafficTestSupport.hpp"

using namespace vyre;
using namespace vyre::testing;

namespace {

class TrafficMirror : public ::testing::Test {
protected:
    void SetUp() override { mainExecutor(); }

    std::vector<UUID> add(TrafficStore& into, int count, const std::string& host = "a.test") {
        std::vector<UUID> ids;
        for (int i = 0; i < count; ++i) {
            ids.push_back(UUID::random());
            capture(into, ids.back(), "http://" + host + "/item/" + std::to_string(i) + "/detail", "GET",
                    {{"User-Agent", "test"}}, bytes("request " + std::to_string(i)));
        }
        drainMain();
        return ids;
    }

    TrafficStore core;
};

std::vector<std::int64_t> sequences(const TrafficMirrorBatch& batch) {
    std::vector<std::int64_t> result;
    for (const auto& row : batch.rows) result.push_back(row.sequenceNumber);
    return result;
}

std::string rowsText(const TrafficStore& store) {
    JSONWriter writer;
    writer.beginArray();
    for (const auto& t : store.transactions()) writer.value(TrafficRow::of(*t));
    writer.endArray();
    return writer.finish();
}

TrafficRow row(std::int64_t sequence, std::string host = "a.test") {
    auto t = makeTransaction({.url = "http://" + host + "/x/" + std::to_string(sequence), .sequenceNumber = sequence});
    return TrafficRow::of(*t);
}

TrafficMirrorBatch incremental(std::int64_t version, std::vector<TrafficRow> rows, std::unordered_set<UUID> removed = {},
                               bool paused = false) {
    return TrafficMirrorBatch{version, false, std::move(rows), std::move(removed), paused};
}

}  // namespace

TEST_F(TrafficMirror, BatchesFromTheMirrorLog) {
    const auto ids = add(core, 9);
    const auto U = core.updateVersion();

    const auto full = core.mirrorBatch(-1);
    EXPECT_TRUE(full.isFullSnapshot);
    EXPECT_EQ(full.version, U);
    EXPECT_EQ(sequences(full), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_TRUE(full.removedIDs.empty());
    EXPECT_TRUE(core.mirrorBatch(U + 1).isFullSnapshot);

    core.setPaused(true);
    const auto quiet = core.mirrorBatch(U + 1);
    EXPECT_FALSE(quiet.isFullSnapshot);
    EXPECT_TRUE(quiet.rows.empty());
    EXPECT_TRUE(quiet.isPaused);
    EXPECT_TRUE(core.mirrorBatch(core.updateVersion()).isPaused);

    const auto since = core.updateVersion();
    core.setHighlightColor(HighlightColor::red, ids[8]);
    core.setHighlightColor(HighlightColor::red, ids[2]);
    core.setHighlightColor(HighlightColor::blue, ids[6]);
    core.setHighlightColor(HighlightColor::green, ids[2]);
    core.setHighlightColor(HighlightColor::gray, ids[2]);
    core.removeTransactions({ids[0]});
    const auto batch = core.mirrorBatch(since);
    EXPECT_FALSE(batch.isFullSnapshot);
    EXPECT_EQ(sequences(batch), (std::vector<std::int64_t>{3, 7, 9}));
    EXPECT_EQ(batch.removedIDs, std::unordered_set<UUID>{ids[0]});
    EXPECT_EQ(batch.rows[0].highlightColor, HighlightColor::gray);

    core.recordMirrorChange({}, true);
    core.recordMirrorChange({ids[1]}, false);
    EXPECT_TRUE(core.mirrorBatch(since).isFullSnapshot);
}

TEST_F(TrafficMirror, CursorsOlderThanTheRetainedRecordsGetSnapshots) {
    const auto ids = add(core, 1);
    while (core.updateVersion() < 2049) core.recordMirrorChange({ids[0]}, false);
    ASSERT_EQ(core.mirrorChangeRecords().front().version, 1025);
    EXPECT_FALSE(core.mirrorBatch(1024).isFullSnapshot);
    EXPECT_EQ(core.mirrorBatch(1024).rows.size(), 1u);
    EXPECT_TRUE(core.mirrorBatch(1023).isFullSnapshot);
}

TEST_F(TrafficMirror, BodiesOfOneTransaction) {
    const auto ids = add(core, 1);
    EXPECT_FALSE(core.bodies(UUID::random()));
    core.setModifiedResponse(ModifiedResponse{200, std::nullopt, {}, std::nullopt}, ids[0]);
    core.appendWebSocketMessage(WebSocketMessage{UUID::random(), Date{}, WebSocketMessage::Direction::sent,
                                                 WebSocketMessage::Opcode::text, bytes("abc")}, ids[0]);
    drainMain();
    const auto bodies = core.bodies(ids[0]);
    ASSERT_TRUE(bodies);
    EXPECT_EQ(bodies->version, core.updateVersion());
    EXPECT_EQ(bodies->requestBody->view(), "request 0");
    EXPECT_FALSE(bodies->modifiedResponseBody);
    EXPECT_EQ(bodies->byteCount(), 9 + 3);

    TrafficBodies counted{0, row(1), bytes(std::string(10, 'a')), std::nullopt, bytes("12345"), {}};
    counted.webSocketMessages.push_back(WebSocketMessage{UUID(), Date{}, {}, {}, bytes("abc")});
    counted.webSocketMessages.push_back(WebSocketMessage{UUID(), Date{}, {}, {}, bytes("abcd")});
    EXPECT_EQ(counted.byteCount(), 22);
    EXPECT_EQ(TrafficBodies{}.byteCount(), 0);
}

TEST_F(TrafficMirror, RowJSONIsByteExact) {
    auto t = makeTransaction({.id = *UUID::parse("11111111-2222-4333-8444-555555555555"), .start = 100.5, .method = "POST",
                              .url = "https://api.test/a?b=1", .headers = {{"Accept", "*/*"}, {"Accept", "x"}},
                              .body = bytes("hi"), .clientAddress = "10.0.0.2", .sequenceNumber = 7});
    EXPECT_EQ(encodeJSON(TrafficRow::of(*t)),
              R"({"id":"11111111-2222-4333-8444-555555555555","sequenceNumber":7,"startTime":100.5,"method":"POST",)"
              R"("url":"https:\/\/api.test\/a?b=1","host":"api.test","requestHeaders":[["Accept","*\/*"],["Accept","x"]],)"
              R"("requestSize":0,"hasRequestBody":true,"hasResponseBody":false,"isHTTPS":true,"connectionState":"requestSent",)"
              R"("contentType":{"unknown":{}},"clientAddress":"10.0.0.2","isSentByVyre":false,"isWebSocket":false,)"
              R"("webSocketMessageCount":0,"isBreakpointed":false,"appliedRules":[]})");

    t->setStatusCode(200);
    t->setStatusMessage("OK");
    t->setResponseHeaders(HeaderPairs{});
    t->setResponseSize(0);
    t->setCompletionTime(Date{101});
    t->setBreakpointPhase(BreakpointPhase::response);
    t->setHighlightColor(HighlightColor::purple);
    t->setClientApp(TrafficClientApp("App", "com.app", "/A.app"));
    t->setDuplicateOf(*UUID::parse("AAAAAAAA-2222-4333-8444-555555555555"));
    t->appendAppliedRule(AppliedRule{*UUID::parse("BBBBBBBB-2222-4333-8444-555555555555"), "R", AppliedRule::Kind::rewrite,
                                     AppliedRule::Phase::response});
    t->setModifiedResponse(ModifiedResponse{201, std::nullopt, {{"X", "1"}}, bytes("dropped")});
    const auto text = encodeJSON(TrafficRow::of(*t));
    EXPECT_NE(text.find(R"("statusCode":200,"statusMessage":"OK","responseHeaders":[],"responseSize":0,"hasResponseBody":false,)"
                        R"("completionTime":101,"isHTTPS")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("clientApp":{"name":"App","bundleIdentifier":"com.app","path":"\/A.app"},"isSentByVyre":false,)"
                        R"("duplicateOf":"AAAAAAAA-2222-4333-8444-555555555555","isWebSocket")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("breakpointPhase":{"response":{}},"highlightColor":"purple","appliedRules":[{"ruleID":"BBBBBBBB-2222-4333-8444-555555555555","ruleName":"R","kind":"rewrite","phase":"response"}],)"
                        R"("modifiedResponse":{"statusCode":201,"headers":[["X","1"]]}})"), std::string::npos) << text;
    EXPECT_EQ(encodeJSON(decodeJSON<TrafficRow>(text)), text);
}

TEST_F(TrafficMirror, RowDecodingFailures) {
    const auto text = encodeJSON(row(1));
    auto document = JSONValue::parse(text);
    const auto without = [&](std::string_view key) {
        std::vector<JSONObject::Member> members;
        for (const auto& member : *document.objectValue()) {
            if (member.first != key) members.push_back(member);
        }
        return JSONValue(JSONObject(std::move(members))).jsonString();
    };
    try {
        decodeJSON<TrafficRow>(without("requestHeaders"));
        ADD_FAILURE();
    } catch (const JSONDecodeError& error) {
        EXPECT_EQ(error.kind(), JSONDecodeError::Kind::keyNotFound);
    }
    const auto decoded = decodeJSON<TrafficRow>(without("appliedRules").insert(1, R"("appliedRules":[],"extra":{"x":1},"statusCode":null,)"));
    EXPECT_FALSE(decoded.statusCode);
    EXPECT_THROW(decodeJSON<TrafficRow>(without("url").insert(1, R"("url":"ht tp:\/\/x",)")), JSONDecodeError);
    EXPECT_THROW(decodeJSON<TrafficRow>(without("connectionState").insert(1, R"("connectionState":"done",)")), JSONDecodeError);
}

TEST_F(TrafficMirror, BodiesAndBatchJSON) {
    TrafficBodies empty{3, row(1), std::nullopt, std::nullopt, std::nullopt, {}};
    const auto text = encodeJSON(empty);
    for (const char* key : {"\"requestBody\"", "\"responseBody\"", "\"modifiedResponseBody\""}) {
        EXPECT_EQ(text.find(key), std::string::npos) << key;
    }
    EXPECT_NE(text.find(R"("webSocketMessages":[])"), std::string::npos);
    EXPECT_EQ(encodeJSON(decodeJSON<TrafficBodies>(text)), text);
    auto withNull = text;
    withNull.insert(1, R"("requestBody":null,)");
    EXPECT_FALSE(decodeJSON<TrafficBodies>(withNull).requestBody);
    EXPECT_THROW(decodeJSON<TrafficBodies>(R"({"version":1,"webSocketMessages":[]})"), JSONDecodeError);

    TrafficMirrorBatch batch{5, false, {row(1)}, {UUID::random(), UUID::random()}, true};
    const auto back = decodeJSON<TrafficMirrorBatch>(encodeJSON(batch));
    EXPECT_EQ(back.removedIDs, batch.removedIDs);
    EXPECT_EQ(back.version, 5);
    EXPECT_TRUE(back.isPaused);
    EXPECT_THROW(decodeJSON<TrafficMirrorBatch>(R"({"version":1,"isFullSnapshot":false,"rows":[],"isPaused":false})"),
                 JSONDecodeError);
}

TEST_F(TrafficMirror, AReceivingStoreFollowsTheCoreThroughJSON) {
    TrafficStore app;
    std::int64_t cursor = -1;
    std::vector<bool> fullSnapshots;
    const auto sync = [&] {
        const std::string wire = encodeJSON(core.mirrorBatch(cursor));
        const auto batch = decodeJSON<TrafficMirrorBatch>(wire);
        fullSnapshots.push_back(batch.isFullSnapshot);
        app.applyMirrorBatch(batch);
        cursor = batch.version;
        EXPECT_EQ(app.mirroredVersion(), core.updateVersion());
        EXPECT_EQ(rowsText(app), rowsText(core));
        EXPECT_EQ(app.isPaused(), core.isPaused());
        EXPECT_EQ(app.hostCounts(), core.hostCounts());
        EXPECT_EQ(app.clientRoster(), core.clientRoster());
        EXPECT_EQ(app.nextSequenceNumber(), core.nextSequenceNumber());
    };

    auto ids = add(core, 6, "users.test");
    sync();
    for (const auto& id : ids) respond(core, id, 200, {{"Content-Type", "application/json"}}, bytes("{}"));
    core.recordAppliedRule(AppliedRule{UUID::random(), "bp", AppliedRule::Kind::breakpoint, AppliedRule::Phase::request}, ids[1]);
    core.setModifiedResponse(ModifiedResponse{500, "Boom", {{"X", "1"}}, bytes("boom")}, ids[2]);
    drainMain();
    core.setHighlightColor(HighlightColor::orange, ids[3]);
    sync();
    auto more = add(core, 3, "other.test");
    core.removeTransactions({ids[0], more[1]});
    core.setPaused(true);
    sync();
    core.markWebSocket(ids[4]);
    core.appendWebSocketMessage(WebSocketMessage{}, ids[4]);
    drainMain();
    sync();
    core.clear();
    core.setPaused(false);
    add(core, 2, "fresh.test");
    sync();
    EXPECT_EQ(fullSnapshots, (std::vector<bool>{true, false, false, false, true}));

    // Bodies travel one transaction at a time.
    const auto id = core.transactions()[1]->id();
    const auto bodies = decodeJSON<TrafficBodies>(encodeJSON(*core.bodies(id)));
    EXPECT_TRUE(app.applyBodies(bodies, id));
    EXPECT_EQ(app.transaction(id)->requestBody()->view(), "request 1");
    EXPECT_TRUE(app.transaction(id)->bodiesLoaded());
}

TEST_F(TrafficMirror, FullSnapshotsReplaceTheContentKeepingKnownObjects) {
    TrafficStore app;
    const auto r1 = row(1), r2 = row(2), r3 = row(3);
    app.applyMirrorBatch(TrafficMirrorBatch{10, true, {r1, r2, r3}, {}, false});
    ASSERT_EQ(app.transactions().size(), 3u);
    EXPECT_FALSE(app.transactions()[0]->bodiesLoaded());
    EXPECT_EQ(app.nextSequenceNumber(), 4);
    EXPECT_TRUE(app.trafficListChangeRecords().back().requiresFullReload);
    EXPECT_EQ(app.trafficListChangeRecords().size(), 1u);

    const auto kept = app.transaction(r2.id);
    EXPECT_TRUE(app.applyBodies(TrafficBodies{10, r2, bytes("b"), std::nullopt, std::nullopt, {}}, r2.id));
    EXPECT_TRUE(app.applyBodies(TrafficBodies{10, r3, bytes("c"), std::nullopt, std::nullopt, {}}, r3.id));
    app.applyMirrorBatch(TrafficMirrorBatch{11, true, {r2}, {}, true});
    EXPECT_EQ(app.transaction(r2.id), kept);
    EXPECT_EQ(app.transactions().size(), 1u);
    EXPECT_EQ(app.loadedBodyIDs(), std::vector<UUID>{r2.id});
    EXPECT_TRUE(app.isPaused());
    EXPECT_EQ(app.nextSequenceNumber(), 3);
}

TEST_F(TrafficMirror, IncrementalBatchesAppendInsertUpdateAndRemove) {
    TrafficStore app;
    app.applyMirrorBatch(TrafficMirrorBatch{1, true, {row(3), row(5)}, {}, false});
    app.applyMirrorBatch(incremental(2, {row(7), row(9)}));
    app.applyMirrorBatch(incremental(3, {row(4)}));
    const auto r9 = app.transactions().back()->id();
    auto same = row(9);
    app.applyMirrorBatch(incremental(4, {same}));
    std::vector<std::int64_t> order;
    for (const auto& t : app.transactions()) order.push_back(t->sequenceNumber());
    EXPECT_EQ(order, (std::vector<std::int64_t>{3, 4, 5, 7, 9, 9}));
    for (std::size_t i = 0; i < app.transactions().size(); ++i) EXPECT_EQ(app.transactionIndex().at(app.transactions()[i]->id()), std::int64_t(i));
    EXPECT_EQ(app.nextSequenceNumber(), 10);

    // A changed host re-tallies; other rows update in place.
    auto moved = TrafficRow::of(*app.transaction(r9));
    moved.host = "b.test";
    app.applyMirrorBatch(incremental(5, {moved}));
    EXPECT_EQ(app.requestCount("b.test"), 1);
    EXPECT_EQ(app.requestCount("a.test"), 5);

    const UUID unknown = UUID::random();
    const auto listVersion = app.listVersion();
    app.applyMirrorBatch(incremental(6, {}, {unknown, r9}));
    EXPECT_EQ(app.transactions().size(), 5u);
    EXPECT_EQ(app.listVersion(), listVersion + 1);
    const auto& named = app.trafficListChangeRecords().back().changedTransactionIDs;
    EXPECT_EQ(std::unordered_set<UUID>(named.begin(), named.end()), (std::unordered_set<UUID>{unknown, r9}));

    app.applyMirrorBatch(incremental(7, {}, {}, true));
    EXPECT_TRUE(app.isPaused());
    EXPECT_EQ(app.listVersion(), listVersion + 1);

    app.applyMirrorBatch(incremental(3, {}));
    EXPECT_EQ(app.mirroredVersion(), 3);
}

TEST_F(TrafficMirror, RowsMarkLoadedBodiesOutdatedOnlyWhenTheyChangeThem) {
    TrafficStore app;
    const auto r = row(1);
    app.applyMirrorBatch(TrafficMirrorBatch{5, true, {r}, {}, false});
    const auto t = app.transaction(r.id);
    ASSERT_TRUE(app.applyBodies(TrafficBodies{5, r, bytes("req"), bytes("resp"), std::nullopt, {}}, r.id));
    EXPECT_TRUE(t->bodiesLoaded());

    auto highlighted = r;
    highlighted.highlightColor = HighlightColor::yellow;
    app.applyMirrorBatch(incremental(6, {highlighted}));
    EXPECT_TRUE(t->bodiesLoaded());

    auto answered = highlighted;
    answered.responseSize = 40;
    answered.statusCode = 200;
    app.applyMirrorBatch(incremental(7, {answered}));
    EXPECT_FALSE(t->bodiesLoaded());
    EXPECT_EQ(t->responseBody()->view(), "resp");

    // Bodies older than the rows are refused when their row shows a body change.
    auto newer = answered;
    newer.statusCode = 404;
    EXPECT_FALSE(app.applyBodies(TrafficBodies{6, newer, bytes("x"), std::nullopt, std::nullopt, {}}, r.id));
    EXPECT_EQ(t->statusCode(), 200);
    EXPECT_TRUE(app.applyBodies(TrafficBodies{7, newer, bytes("x"), bytes("gone"), std::nullopt, {}}, r.id));
    EXPECT_EQ(t->statusCode(), 404);
    EXPECT_EQ(t->responseBody()->view(), "gone");
    EXPECT_TRUE(t->bodiesLoaded());
    EXPECT_FALSE(app.applyBodies(TrafficBodies{7, newer, {}, {}, {}, {}}, UUID::random()));
}

TEST_F(TrafficMirror, TheBodyCacheKeepsTwenty) {
    TrafficStore app;
    std::vector<TrafficRow> rows;
    for (int i = 1; i <= 21; ++i) rows.push_back(row(i));
    app.applyMirrorBatch(TrafficMirrorBatch{1, true, rows, {}, false});
    for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(app.applyBodies(TrafficBodies{1, rows[i], bytes("b" + std::to_string(i)), std::nullopt, std::nullopt, {}}, rows[i].id));
    }
    EXPECT_EQ(app.loadedBodyIDs().size(), 20u);
    // Loading one already held moves it to the end and drops nothing.
    app.applyBodies(TrafficBodies{1, rows[0], bytes("again"), std::nullopt, std::nullopt, {}}, rows[0].id);
    EXPECT_EQ(app.loadedBodyIDs().size(), 20u);
    EXPECT_EQ(app.loadedBodyIDs().back(), rows[0].id);
    EXPECT_TRUE(app.transaction(rows[1].id)->bodiesLoaded());

    app.applyBodies(TrafficBodies{1, rows[20], bytes("last"), std::nullopt, std::nullopt, {}}, rows[20].id);
    EXPECT_EQ(app.loadedBodyIDs().size(), 20u);
    const auto evicted = app.transaction(rows[1].id);
    EXPECT_FALSE(evicted->bodiesLoaded());
    EXPECT_FALSE(evicted->requestBody());
    EXPECT_EQ(std::count(app.loadedBodyIDs().begin(), app.loadedBodyIDs().end(), rows[1].id), 0);
    EXPECT_TRUE(app.transaction(rows[0].id)->bodiesLoaded());
}

TEST_F(TrafficMirror, UnloadingDropsTheModifiedBodyToo) {
    TrafficStore app;
    auto r = row(1);
    r.modifiedResponse = ModifiedResponse{201, std::nullopt, {}, std::nullopt};
    app.applyMirrorBatch(TrafficMirrorBatch{1, true, {r}, {}, false});
    ASSERT_TRUE(app.applyBodies(TrafficBodies{1, r, std::nullopt, std::nullopt, bytes("mod"), {WebSocketMessage{}}}, r.id));
    const auto t = app.transaction(r.id);
    EXPECT_EQ(t->modifiedResponse()->body->view(), "mod");
    EXPECT_EQ(t->webSocketMessages().size(), 1u);
    app.unloadBodies(*t);
    EXPECT_FALSE(t->modifiedResponse()->body);
    EXPECT_TRUE(t->webSocketMessages().empty());
    EXPECT_FALSE(t->bodiesLoaded());
    EXPECT_TRUE(app.loadedBodyIDs().empty());
}
