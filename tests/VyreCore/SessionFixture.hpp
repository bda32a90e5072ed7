#pragma once

// A saved session written straight into a core's database, with fixed ids
// and times so that what the tools answer of it can be kept and compared:
// JSON, HTML, gzip and binary bodies, a long text body, a failed and an
// in-flight exchange, WebSocket connections (one whose stored count is
// short of its rows, one message without its payload), a response a rule
// made, an N+1 run with duplicates, a CONNECT tunnel, credentials to
// redact, paths beyond ASCII (one composed, one decomposed), a row whose
// URL does not parse, two rows under one sequence number, and a recording
// still open and a session of another Space beside it.

#include <filesystem>
#include <string>
#include <vector>

#include "GzipTestSupport.hpp"
#include "Platform/Database/TableRecord.hpp"
#include "VyreDatabase/Capture/CaptureRunRecord.hpp"
#include "VyreDatabase/Capture/HttpTransactionRecord.hpp"
#include "VyreDatabase/Capture/WebSocketRecords.hpp"
#include "VyreDatabase/Records/SpaceRecords.hpp"
#include "VyreDatabase/Schema/VyreDatabase.hpp"
#include "VyreFoundation/Spaces/Space.hpp"
#include "VyrePersistence/Capture/CaptureStore.hpp"

namespace vyre::test {

struct FixtureSessions {
    UUID session;          // completed, in the active Space
    UUID openRecording;    // still recording: not a saved session
    UUID otherSpaceRun;    // completed, in another Space
    std::vector<UUID> ids;  // the session's transactions that read back, in capture order
    UUID webSocket, shortWebSocket, modified, nPlusOneGroup, longBody, tunnel, failed, form;
};

namespace fixture {

inline UUID id(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return *UUID::parse(text);
}

constexpr double kStart = 700'000'000;  // seconds since 2001

inline HttpTransactionRecord row(const UUID& run, const UUID& id, std::int64_t sequence, std::string method,
                                 std::string url, std::string host) {
    HttpTransactionRecord r;
    r.id = id;
    r.captureRunId = run;
    r.sequenceNumber = sequence;
    r.method = std::move(method);
    r.urlString = std::move(url);
    r.host = std::move(host);
    r.requestHeadersData = HttpTransactionRecord::encodeHeaders({{"Accept", "*/*"}, {"User-Agent", "fixture/1"}});
    r.contentTypeRawValue = "unknown";
    r.connectionStateRawValue = "completed";
    r.isHTTPS = r.urlString.starts_with("https:");
    r.clientAddress = "127.0.0.1";
    r.startTimeInterval = kStart + static_cast<double>(sequence);
    r.requestSentTimeInterval = r.startTimeInterval + 0.0015;
    return r;
}

inline void respond(HttpTransactionRecord& r, std::int64_t status, std::string message, HeaderPairs headers,
                    std::int64_t size, double seconds) {
    r.statusCode = status;
    r.statusMessage = std::move(message);
    r.responseHeadersData = HttpTransactionRecord::encodeHeaders(headers);
    r.responseSize = size;
    r.firstByteTimeInterval = r.startTimeInterval + seconds / 2;
    r.completionTimeInterval = r.startTimeInterval + seconds;
}

}  // namespace fixture

// Writes the sessions into the migrated database at `path` (its
// configuration row, when there is one, names the Default Space active).
inline FixtureSessions writeFixtureSessions(const std::filesystem::path& path) {
    using namespace fixture;
    FixtureSessions made;
    made.session = id(1);
    made.openRecording = id(2);
    made.otherSpaceRun = id(3);
    const UUID otherSpace = id(4);
    auto pool = VyreDatabase::openDatabase(path);
    const CaptureStore store(pool);
    pool->write([&](Database& db) {
        SpaceRecord other;
        other.id = otherSpace;
        other.name = "Elsewhere";
        other.colorHex = "#123456";
        other.createdAtTimeInterval = kStart;
        upsertRecord(db, other);
    });

    CaptureRunRecord::Inputs inputs;
    inputs.id = made.session;
    inputs.spaceID = Space::defaultID;
    inputs.name = "Checkout";
    inputs.startedAt = Date{kStart};
    inputs.completedAt = Date{kStart + 3600};
    inputs.tags = {"cart"};
    store.saveRun(CaptureRunRecord::make(inputs));
    const UUID run = made.session;

    int next = 100;
    std::int64_t sequence = 0;
    std::vector<HttpTransactionRecord> rows;
    struct Body {
        UUID transaction;
        HTTPBodyPhase phase;
        std::string bytes;
    };
    std::vector<Body> bodies;
    const auto add = [&](HttpTransactionRecord r) -> HttpTransactionRecord& {
        rows.push_back(std::move(r));
        return rows.back();
    };

    // An API read with credentials in its headers and query.
    {
        auto& r = add(row(run, id(next++), ++sequence, "GET", "https://api.example.com/v1/users?token=s3cr3t&page=2",
                          "api.example.com"));
        r.requestHeadersData = HttpTransactionRecord::encodeHeaders(
            {{"Authorization", "Bearer abcdefg"}, {"Cookie", "session=xyz; theme=dark"}, {"Accept", "application/json"}});
        respond(r, 200, "OK", {{"Content-Type", "application/json; charset=utf-8"}, {"Set-Cookie", "id=42; Path=/; HttpOnly"}},
                64, 0.120);
        bodies.push_back({r.id, HTTPBodyPhase::response, R"({"users":[{"id":1,"name":"Ada"}],"needle":"café"})"});
    }
    // A form post answered with a server error page.
    {
        auto& r = add(row(run, id(next++), ++sequence, "POST", "https://api.example.com/v1/orders", "api.example.com"));
        made.form = r.id;
        r.requestHeadersData = HttpTransactionRecord::encodeHeaders(
            {{"Content-Type", "application/x-www-form-urlencoded"}, {"X-Api-Key", "k-123"}});
        r.requestSize = 27;
        respond(r, 500, "Internal Server Error", {{"Content-Type", "Text/HTML ; charset=UTF-8"}}, 48, 0.480);
        bodies.push_back({r.id, HTTPBodyPhase::request, "item=42&qty=1&note=hello+you"});
        bodies.push_back({r.id, HTTPBodyPhase::response, "<html><body>error: out of stock</body></html>"});
    }
    // A gzip-encoded text answer.
    {
        auto& r = add(row(run, id(next++), ++sequence, "GET", "https://cdn.example.com/app.js", "cdn.example.com"));
        const std::string text = "console.log('hello from the bundle');\n";
        const std::string zipped = testing::gzip(text);
        respond(r, 200, "OK", {{"Content-Type", "application/javascript"}, {"Content-Encoding", "gzip"}},
                static_cast<std::int64_t>(zipped.size()), 0.030);
        bodies.push_back({r.id, HTTPBodyPhase::response, zipped});
    }
    // A binary image.
    {
        auto& r = add(row(run, id(next++), ++sequence, "GET", "https://cdn.example.com/logo.png", "cdn.example.com"));
        respond(r, 200, "OK", {{"Content-Type", "image/png"}}, 12, 0.010);
        bodies.push_back({r.id, HTTPBodyPhase::response, std::string("\x89PNG\r\n\x1a\n\0\0\0\x0d", 12)});
    }
    // A request that failed without an answer.
    {
        auto& r = add(row(run, id(next++), ++sequence, "GET", "http://down.example.com/health", "down.example.com"));
        made.failed = r.id;
        r.connectionStateRawValue = "failed";
        r.completionTimeInterval = r.startTimeInterval + 2.5;
    }
    // One still in flight, with a state and a highlight the rebuild does not know.
    {
        auto& r = add(row(run, id(next++), ++sequence, "GET", "https://api.example.com/v1/slow", "api.example.com"));
        r.connectionStateRawValue = "requestSent";
        r.highlightColorRawValue = "red";
        auto& odd = add(row(run, id(next++), ++sequence, "GET", "https://api.example.com/v1/odd", "api.example.com"));
        odd.connectionStateRawValue = "teleported";
        odd.highlightColorRawValue = "ultraviolet";
        respond(odd, 204, "No Content", {}, 0, 0.002);
    }
    // A WebSocket connection with text, binary and close messages.
    {
        auto& r = add(row(run, id(next++), ++sequence, "GET", "wss://ws.example.com/live", "ws.example.com"));
        made.webSocket = r.id;
        r.connectionStateRawValue = "webSocket";
        r.isWebSocket = true;
        r.webSocketMessageCount = 5;
        respond(r, 101, "Switching Protocols", {{"Upgrade", "websocket"}}, 0, 0.005);
    }
    // A WebSocket whose stored count is short of its rows.
    {
        auto& r = add(row(run, id(next++), ++sequence, "GET", "ws://ws.example.com/feed", "ws.example.com"));
        made.shortWebSocket = r.id;
        r.connectionStateRawValue = "webSocket";
        r.isWebSocket = true;
        r.webSocketMessageCount = 0;
        respond(r, 101, "Switching Protocols", {{"Upgrade", "websocket"}}, 0, 0.005);
    }
    // A response a map local rule made, with the rules that acted.
    {
        auto& r = add(row(run, id(next++), ++sequence, "GET", "https://api.example.com/v1/flags", "api.example.com"));
        made.modified = r.id;
        respond(r, 200, "OK", {{"Content-Type", "application/json"}}, 11, 0.050);
        r.appliedRulesData = HttpTransactionRecord::encodeAppliedRules(
            {AppliedRule{id(90), "Flags", AppliedRule::Kind::mapLocal, AppliedRule::Phase::response},
             AppliedRule{id(91), "CORS", AppliedRule::Kind::rewrite, AppliedRule::Phase::response}});
        r.modifiedStatusCode = 203;
        r.modifiedStatusMessage = "Mocked";
        r.modifiedResponseHeadersData =
            HttpTransactionRecord::encodeHeaders({{"Content-Type", "application/json"}, {"Location", "/v1/other"}});
        bodies.push_back({r.id, HTTPBodyPhase::response, R"({"a":true})"});
        bodies.push_back({r.id, HTTPBodyPhase::modifiedResponse, R"({"a":false,"mocked":true})"});
    }
    // An N+1 run of four item reads, the later ones duplicates of the first.
    made.nPlusOneGroup = id(95);
    {
        UUID first;
        for (int n = 0; n < 4; ++n) {
            auto& r = add(row(run, id(next++), ++sequence, "GET",
                              "https://api.example.com/v1/items/" + std::to_string(10 + n), "api.example.com"));
            if (n == 0) first = r.id;
            if (n > 0) r.duplicateOf = first;
            r.nPlusOneGroup = made.nPlusOneGroup;
            r.clientAppName = "Shop";
            r.clientAppBundleId = "com.example.shop";
            r.clientAppPath = "/opt/shop/shop";
            respond(r, 200, "OK", {{"content-type", "application/json"}}, 9, 0.010 * (n + 1));
            bodies.push_back({r.id, HTTPBodyPhase::response, R"({"id":)" + std::to_string(10 + n) + "}"});
        }
    }
    // A long text body, for paging.
    {
        auto& r = add(row(run, id(next++), ++sequence, "GET", "https://docs.example.com/manual.txt", "docs.example.com"));
        made.longBody = r.id;
        std::string text;
        for (int line = 0; text.size() < 70'000; ++line) text += "Line " + std::to_string(line) + ": résumé naïve ☃\n";
        respond(r, 200, "OK", {{"Content-Type", "text/plain; charset=utf-8"}},
                static_cast<std::int64_t>(text.size()), 1.25);
        bodies.push_back({r.id, HTTPBodyPhase::response, text});
    }
    // A tunnel nobody inspected.
    {
        auto& r = add(row(run, id(next++), ++sequence, "CONNECT", "https://bank.example.com:443", "bank.example.com"));
        made.tunnel = r.id;
        r.requestHeadersData = HttpTransactionRecord::encodeHeaders({{"Host", "bank.example.com:443"}});
        respond(r, 200, "Connection Established", {}, 0, 3.0);
    }
    // Paths beyond ASCII: composed and decomposed, which group as one.
    {
        auto& composed = add(row(run, id(next++), ++sequence, "GET", "https://shop.example.com/caf%C3%A9",
                                 "shop.example.com"));
        respond(composed, 404, "Not Found", {{"Content-Type", "text/plain"}}, 9, 0.007);
        bodies.push_back({composed.id, HTTPBodyPhase::response, "not found"});
        auto& decomposed = add(row(run, id(next++), ++sequence, "GET", "https://shop.example.com/cafe%CC%81",
                                   "shop.example.com"));
        respond(decomposed, 404, "Not Found", {{"Content-Type", "text/plain"}}, 9, 0.008);
        auto& host = add(row(run, id(next++), ++sequence, "GET", "https://xn--caf-dma.example.com/", "café.example.com"));
        respond(host, 301, "Moved", {{"Location", "https://example.com/"}}, 0, 0.004);
    }
    // A row whose URL does not parse: never read back.
    add(row(run, id(next++), ++sequence, "GET", "http://[broken", "broken"));
    // Two rows under one sequence number, sent by Vyre itself.
    {
        const std::int64_t shared = ++sequence;
        for (int n = 0; n < 2; ++n) {
            auto& r = add(row(run, id(next++), shared, "PUT", "http://127.0.0.1:8080/same/" + std::to_string(n), "127.0.0.1"));
            r.isSentByVyre = true;
            r.clientAddress = std::nullopt;
            respond(r, 200, "OK", {{"Content-Type", "text/plain"}}, 2, 0.001);
            bodies.push_back({r.id, HTTPBodyPhase::request, "{}"});
            bodies.push_back({r.id, HTTPBodyPhase::response, "ok"});
        }
    }
    // Plain reads enough for a few pages.
    for (int n = 0; n < 12; ++n) {
        auto& r = add(row(run, id(next++), ++sequence, n % 3 == 0 ? "DELETE" : "GET",
                          "https://api.example.com/v2/page/" + std::to_string(n % 5), "api.example.com"));
        respond(r, n % 4 == 0 ? 404 : 200, "", {{"Content-Type", "application/json"}}, 2 + n, 0.001 * (n + 3));
        bodies.push_back({r.id, HTTPBodyPhase::response, n % 2 ? "{}" : R"({"error":"missing"})"});
    }

    for (const auto& r : rows) {
        store.saveTransaction(r);
        if (r.urlString != "http://[broken") made.ids.push_back(r.id);
    }
    for (const auto& body : bodies) store.saveBody(body.transaction, run, body.phase, SharedBytes::copying(body.bytes));

    const auto frame = [&](int n, WebSocketMessage::Direction direction, WebSocketMessage::Opcode opcode,
                           std::string payload) {
        return WebSocketMessage{id(n), Date{kStart + 100 + n}, direction, opcode, SharedBytes::copying(payload)};
    };
    using Direction = WebSocketMessage::Direction;
    using Opcode = WebSocketMessage::Opcode;
    const std::vector<WebSocketMessage> live = {
        frame(200, Direction::sent, Opcode::text, R"({"subscribe":"prices"})"),
        frame(201, Direction::received, Opcode::text, std::string(3000, 'p') + "é"),
        frame(202, Direction::received, Opcode::binary, std::string("\x00\x01\x02", 3)),
        frame(203, Direction::received, Opcode::ping, ""),
        frame(204, Direction::sent, Opcode::close, "bye"),
    };
    for (std::size_t i = 0; i < live.size(); ++i) store.saveWebSocketMessage(made.webSocket, run, live[i], std::int64_t(i));
    const std::vector<WebSocketMessage> feed = {
        frame(210, Direction::received, Opcode::text, "tick 1"),
        frame(211, Direction::received, Opcode::text, "tick 2"),
        frame(212, Direction::sent, Opcode::text, "ack"),
    };
    for (std::size_t i = 0; i < feed.size(); ++i) store.saveWebSocketMessage(made.shortWebSocket, run, feed[i], std::int64_t(i));
    pool->write([&](Database& db) {
        // The feed's stored count stays short of its rows, and one message lost its payload.
        db.execute("UPDATE \"httpTransactionRecords\" SET \"webSocketMessageCount\" = 0 WHERE \"id\" = ?",
                   made.shortWebSocket);
        db.execute("DELETE FROM \"webSocketPayloadRecords\" WHERE \"id\" = ?", id(211));
        // Odd raw texts of a direction and an opcode.
        db.execute("UPDATE \"webSocketMessageRecords\" SET \"directionRawValue\" = 'sideways', \"opcodeRawValue\" = "
                   "'mystery' WHERE \"id\" = ?",
                   id(212));
    });

    // A recording still open, and a completed session of another Space.
    inputs.id = made.openRecording;
    inputs.name = "Open";
    inputs.completedAt = std::nullopt;
    store.saveRun(CaptureRunRecord::make(inputs));
    store.saveTransaction(row(made.openRecording, id(900), 1, "GET", "https://open.example.com/", "open.example.com"));
    inputs.id = made.otherSpaceRun;
    inputs.name = "Elsewhere";
    inputs.spaceID = otherSpace;
    inputs.completedAt = Date{kStart + 10};
    store.saveRun(CaptureRunRecord::make(inputs));
    store.saveTransaction(row(made.otherSpaceRun, id(901), 1, "GET", "https://other.example.com/", "other.example.com"));
    return made;
}

}  // namespace vyre::test

namespace vyre::test {

// A completed session of `count` GET exchanges in the Default Space, each
// answered with `bodyBytes` of text, written in one transaction.
inline UUID writeBulkSession(const std::filesystem::path& path, int count, std::size_t bodyBytes) {
    const UUID run = UUID::random();
    auto pool = VyreDatabase::openDatabase(path);
    CaptureRunRecord::Inputs inputs;
    inputs.id = run;
    inputs.spaceID = Space::defaultID;
    inputs.name = "Bulk";
    inputs.startedAt = Date{fixture::kStart};
    inputs.completedAt = Date{fixture::kStart + count};
    CaptureStore(pool).saveRun(CaptureRunRecord::make(inputs));
    pool->write([&](Database& db) {
        for (int n = 0; n < count; ++n) {
            auto row = fixture::row(run, UUID::timeOrdered(), n + 1, "GET",
                                    "https://bulk.example.com/items/" + std::to_string(n), "bulk.example.com");
            fixture::respond(row, 200, "OK", {{"Content-Type", "text/plain"}}, static_cast<std::int64_t>(bodyBytes),
                             0.002);
            insertRecord(db, row);
            HttpBodyRecord body;
            body.id = UUID::timeOrdered();
            body.captureRunId = run;
            body.transactionId = row.id;
            body.phaseRawValue = "response";
            std::string text(bodyBytes, static_cast<char>('a' + n % 26));
            body.originalByteCount = body.storedByteCount = static_cast<std::int64_t>(text.size());
            body.payloadData = Blob(std::move(text));
            insertRecord(db, body);
        }
    });
    return run;
}

}  // namespace vyre::test
