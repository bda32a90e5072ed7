// A saved session read from the capture store by the page: batches in both
// directions cover every row that reads back once, in capture order (rows
// under one sequence number in the order stored), a batch of bodies stops
// at its byte budget, and a failing store answers in the session tools'
// words.

#include <gtest/gtest.h>

#include <deque>

#include "Platform/Database/TableRecord.hpp"
#include "VyreCoreKit/LiveControl/StoredSession.hpp"
#include "VyreDatabase/Schema/VyreDatabase.hpp"
#include "VyreFoundation/Spaces/Space.hpp"
#include "VyreMCPServer/Control/VyreControlProvider.hpp"
#include "VyrePersistence/Capture/CaptureStore.hpp"

namespace vyre {
namespace {

using Contents = SessionTraffic::Contents;

UUID numbered(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return *UUID::parse(text);
}

class StoredSessionTests : public ::testing::Test {
protected:
    StoredSessionTests() {
        CaptureRunRecord::Inputs inputs;
        inputs.id = run;
        inputs.spaceID = Space::defaultID;
        inputs.name = "Stored";
        inputs.startedAt = Date{1000};
        inputs.completedAt = Date{2000};
        store.saveRun(CaptureRunRecord::make(inputs));
    }

    // A row of the run stored now, after those stored before it.
    HttpTransactionRecord& add(int n, std::int64_t sequence, std::string url = "") {
        HttpTransactionRecord r;
        r.id = numbered(n);
        r.captureRunId = run;
        r.sequenceNumber = sequence;
        r.method = "GET";
        r.urlString = url.empty() ? "https://api.example.com/" + std::to_string(n) : url;
        r.host = "api.example.com";
        r.requestHeadersData = HttpTransactionRecord::encodeHeaders({{"Accept", "*/*"}});
        r.contentTypeRawValue = "unknown";
        r.connectionStateRawValue = "completed";
        r.startTimeInterval = 1000 + static_cast<double>(sequence);
        rows.push_back(r);
        store.saveTransaction(r);
        return rows.back();
    }

    template <class Read>
    auto reading(Read&& read) {
        return pool->read([&](Database& db) {
            StoredSession session(db, run);
            return read(session);
        });
    }

    // The ids a walk in batches of `limit` finds, in capture order.
    std::vector<UUID> walk(std::size_t limit, bool newestFirst, Contents contents = Contents::head) {
        return reading([&](StoredSession& session) {
            std::vector<UUID> found;
            std::optional<SessionTraffic::Position> bound;
            while (true) {
                const auto batch = newestFirst ? session.batch(std::nullopt, bound, limit, true, contents)
                                               : session.batch(bound, std::nullopt, limit, false, contents);
                EXPECT_EQ(batch.positions.size(), batch.rows.size());
                std::vector<UUID> ids;
                for (const auto& row : batch.rows) ids.push_back(row.id);
                found.insert(newestFirst ? found.begin() : found.end(), ids.begin(), ids.end());
                if (!batch.resume) break;
                bound = batch.resume;
            }
            return found;
        });
    }

    std::shared_ptr<DatabasePool> pool = VyreDatabase::openTemporaryDatabase();
    CaptureStore store{pool};
    UUID run = numbered(1);
    std::deque<HttpTransactionRecord> rows;
};

TEST_F(StoredSessionTests, BatchesInEitherDirectionCoverEveryRowOnceInCaptureOrder) {
    add(10, 5);
    add(11, 3);
    add(12, 3);  // stored after 11 under the same number
    add(13, 4, "http://[broken");
    add(14, 9);
    add(15, 1);
    add(16, 7, "http://[broken");
    const std::vector<UUID> order = {numbered(15), numbered(11), numbered(12), numbered(10), numbered(14)};
    for (const std::size_t limit : {1, 2, 3, 10}) {
        EXPECT_EQ(walk(limit, false), order) << limit;
        EXPECT_EQ(walk(limit, true), order) << limit;
    }
    reading([&](StoredSession& session) {
        EXPECT_EQ(session.latestID(), numbered(14));
        EXPECT_FALSE(session.position(numbered(13)));
        EXPECT_FALSE(session.transaction(numbered(13), Contents::head));
        // Between two rows, both left out.
        const auto between = session.batch(session.position(numbered(11)), session.position(numbered(14)), 10, false,
                                           Contents::head);
        ASSERT_EQ(between.rows.size(), 2u);
        EXPECT_EQ(between.rows[0].id, numbered(12));
        EXPECT_EQ(between.rows[1].id, numbered(10));
        EXPECT_TRUE(session.batch(session.position(numbered(14)), std::nullopt, 10, false, Contents::head).rows.empty());
    });
}

TEST_F(StoredSessionTests, ABatchOfBodiesStopsPastItsByteBudget) {
    for (int n = 0; n < 5; ++n) {
        add(20 + n, n);
        store.saveBody(numbered(20 + n), run, HTTPBodyPhase::response,
                       SharedBytes(std::string(6u << 20, static_cast<char>('a' + n))));
    }
    reading([&](StoredSession& session) {
        const auto heads = session.batch(std::nullopt, std::nullopt, 10, false, Contents::head);
        EXPECT_EQ(heads.rows.size(), 5u);
        EXPECT_FALSE(heads.rows[0].responseBody);
        // 6 + 6 MiB is within 16; the third passes it and ends the batch.
        const auto bodies = session.batch(std::nullopt, std::nullopt, 10, false, Contents::bodies);
        ASSERT_EQ(bodies.rows.size(), 3u);
        EXPECT_EQ(bodies.rows[2].responseBody->view().front(), 'c');
        ASSERT_TRUE(bodies.resume);
        const auto rest = session.batch(bodies.resume, std::nullopt, 10, false, Contents::bodies);
        ASSERT_EQ(rest.rows.size(), 2u);
        EXPECT_EQ(rest.rows[0].id, numbered(23));
    });
}

TEST_F(StoredSessionTests, RunMembersAndMessagesCountWhatTheRebuildReads) {
    const UUID group = numbered(99);
    for (int n = 0; n < 4; ++n) add(30 + n, 10 + n, n == 0 ? "http://[broken" : "").nPlusOneGroup = group;
    for (const auto& row : rows) store.saveTransaction(row);
    auto& socket = add(40, 20);
    socket.isWebSocket = true;
    socket.connectionStateRawValue = "webSocket";
    socket.webSocketMessageCount = 0;
    store.saveTransaction(socket);
    for (int m = 0; m < 210; ++m) {
        store.saveWebSocketMessage(socket.id, run,
                                   WebSocketMessage{numbered(1000 + m), Date{1500}, WebSocketMessage::Direction::sent,
                                                    WebSocketMessage::Opcode::text, SharedBytes(std::to_string(m))},
                                   m);
    }
    pool->write([&](Database& db) {
        db.execute(R"(UPDATE "httpTransactionRecords" SET "webSocketMessageCount" = 0 WHERE "id" = ?)", socket.id);
    });
    reading([&](StoredSession& session) {
        const auto members = session.runMembers(group);
        EXPECT_EQ(members.count, 3);
        ASSERT_TRUE(members.first);
        EXPECT_EQ(members.first->id, numbered(31));
        // A stored count short of the rows reads 200 of them, as the rebuild does.
        EXPECT_EQ(session.messageCount(socket.id), 200);
        EXPECT_EQ(session.messageCount(numbered(31)), 0);
        const auto page = session.messages(socket.id, 198, 2);
        ASSERT_EQ(page.size(), 2u);
        EXPECT_EQ(page[1].payload.view(), "199");
    });
}

TEST_F(StoredSessionTests, AStoreThatFailsIsAnsweredInTheSessionToolsWords) {
    add(50, 1);
    pool->write([](Database& db) { db.execute(R"(DROP TABLE "httpBodyRecords")"); });
    reading([&](StoredSession& session) {
        EXPECT_TRUE(session.transaction(numbered(50), Contents::head));
        try {
            session.transaction(numbered(50), Contents::bodies);
            ADD_FAILURE() << "read bodies of a table that is gone";
        } catch (const ControlFailure& failure) {
            EXPECT_TRUE(failure.message.starts_with("Vyre couldn't read the session: ")) << failure.message;
            EXPECT_NE(failure.message.find("httpBodyRecords"), std::string::npos) << failure.message;
        }
    });
}

}  // namespace
}  // namespace vyre
