#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <atomic>

#include "Platform/Foundation/Files.hpp"
#include "Platform/HTTPClient/HTTPSStandIn.hpp"
#include "TelemetryTestSupport.hpp"
#include "VyreTelemetry/Analytics/AnalyticsOutbox.hpp"
#include "VyreTelemetry/Analytics/TelemetryFiles.hpp"

using namespace vyre;
using namespace vyre::testing;

namespace {

Task<int> statusOver(const HTTPClient* client, HTTPClientRequest request) {
    const HTTPClientResponse response = co_await client->send(std::move(request));
    co_return response.statusCode();
}

std::vector<AnalyticsEvent> makeEvents(std::size_t count, std::size_t first = 0) {
    std::vector<AnalyticsEvent> events;
    for (std::size_t i = first; i < first + count; ++i) {
        events.emplace_back("daily_usage", Date{800'000'000.0 + double(i)}, AnalyticsProperties{{"n", AnalyticsValue::integer(std::int64_t(i))}},
                            "id-" + std::to_string(i));
    }
    return events;
}

std::vector<std::string> insertIDs(const std::vector<AnalyticsEvent>& events) {
    std::vector<std::string> ids;
    for (const auto& event : events) ids.push_back(event.insertID);
    return ids;
}

// The insert ids of the events one batch request carried.
std::vector<std::string> insertIDsOf(const HTTPSStandIn::Request& request) {
    std::vector<std::string> ids;
    const JSONValue body = JSONValue::parse(request.body);
    for (const auto& event : *body["events"]->arrayValue()) ids.push_back(*event["insert_id"]->stringValue());
    return ids;
}

class AnalyticsOutboxTest : public ::testing::Test {
protected:
    void TearDown() override { group->syncShutdownGracefully(); }

    std::shared_ptr<AnalyticsOutbox> makeOutbox(std::string endpoint) {
        return AnalyticsOutbox::make({file, "API-KEY", AnalyticsContext{"1.4", "Linux", "6.1.0", "x86_64"},
                                      [this] { return allowed.load(); }, [] { return std::string("DEVICE"); },
                                      [this](HTTPClientRequest request) {
                                          ++transportCalls;
                                          return statusOver(&client, std::move(request));
                                      },
                                      std::move(endpoint)});
    }
    std::shared_ptr<AnalyticsOutbox> makeOutbox() { return makeOutbox(server.url("/2/httpapi")); }

    void writeOutboxFile(const std::vector<AnalyticsEvent>& events) {
        createPrivateDirectories(file.parent_path());
        writeFileAtomically(file, encodeJSON(events));
    }
    std::vector<AnalyticsEvent> fileEvents() { return decodeJSON<std::vector<AnalyticsEvent>>(readFile(file)); }

    TelemetryFolder folder;
    std::filesystem::path file = TelemetryFiles::url(TelemetryFiles::coreOutboxFileName);
    std::shared_ptr<EventLoopGroup> group = EventLoopGroup::make(1);
    HTTPSStandIn server{*group};
    HTTPClient client{*group, server.clientConfiguration()};
    std::atomic<bool> allowed{true};
    std::atomic<int> transportCalls{0};
};

}  // namespace

TEST_F(AnalyticsOutboxTest, SendsTwoHundredFiftyEventsAsBatchesOf100And100And50) {
    auto outbox = makeOutbox();
    const auto events = makeEvents(250);
    await(outbox->enqueue(events));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    std::vector<std::string> sent;
    std::vector<std::size_t> sizes;
    for (const auto& request : requests) {
        EXPECT_EQ(request.head.method, "POST");
        EXPECT_EQ(request.head.uri, "/2/httpapi");
        EXPECT_EQ(request.head.headers.first("content-type"), "application/json");
        const JSONValue body = JSONValue::parse(request.body);
        EXPECT_EQ(*body["api_key"]->stringValue(), "API-KEY");
        EXPECT_EQ(*(*(*body["events"])[0])["device_id"]->stringValue(), "DEVICE");
        const auto ids = insertIDsOf(request);
        sizes.push_back(ids.size());
        sent.insert(sent.end(), ids.begin(), ids.end());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));
    EXPECT_EQ(sent, insertIDs(events));
    EXPECT_TRUE(await(outbox->pendingEvents()).empty());
    EXPECT_FALSE(fileExists(file));

    // Nothing waits: a flush sends nothing and makes no file.
    await(outbox->flush());
    EXPECT_EQ(server.requests().size(), 3u);
    EXPECT_FALSE(fileExists(file));
}

TEST_F(AnalyticsOutboxTest, A400CountsAsDeliveredWhileServerErrorsRateLimitsAndRefusalsStopTheFlush) {
    // A port that refuses connections.
    ServerBootstrap bootstrap(*group);
    auto closed = waitFor(bootstrap.bind("127.0.0.1", 0));
    const std::string refused = "https://127.0.0.1:" + std::to_string(closed->localAddress()->port()) + "/2/httpapi";
    closed->close();
    waitFor(closed->closeFuture());

    struct Case {
        std::string label;
        std::vector<int> answers;
        bool refuse;
        std::size_t requests;
        std::size_t left;
    };
    const std::vector<Case> cases = {
        {"400 first", {400}, false, 3, 0},
        {"500 first", {500}, false, 1, 250},
        {"429 first", {429}, false, 1, 250},
        {"503 after one accepted batch", {200, 503}, false, 2, 150},
        {"refused connection", {}, true, 0, 250},
    };
    const auto events = makeEvents(250);
    for (const auto& item : cases) {
        SCOPED_TRACE(item.label);
        const std::size_t before = server.requests().size();
        transportCalls = 0;
        writeOutboxFile(events);
        server.scriptStatuses(item.answers);
        auto outbox = makeOutbox(item.refuse ? refused : server.url("/2/httpapi"));
        ASSERT_EQ(await(outbox->pendingEvents()).size(), 250u);  // loaded from the file
        await(outbox->flush());
        EXPECT_EQ(server.requests().size() - before, item.requests);
        EXPECT_EQ(transportCalls.load(), item.refuse ? 1 : int(item.requests));
        const auto left = await(outbox->pendingEvents());
        EXPECT_EQ(left.size(), item.left);
        if (item.left > 0) {
            EXPECT_EQ(insertIDs(fileEvents()), insertIDs(left));
            EXPECT_EQ(left.front().insertID, events[250 - item.left].insertID);
            // The batch still waits: the next enqueue (and its flush) sends it again.
            server.scriptStatuses({500});
            await(outbox->enqueue({}));
            EXPECT_EQ(transportCalls.load(), (item.refuse ? 1 : int(item.requests)) + 1);
            if (!item.refuse) {
                EXPECT_EQ(insertIDsOf(server.requests().back()).front(), left.front().insertID);
            }
        } else {
            EXPECT_FALSE(fileExists(file));
        }
    }
}

TEST_F(AnalyticsOutboxTest, WithoutConsentEnqueueChangesNothingAndFlushDiscardsWithoutARequest) {
    writeOutboxFile(makeEvents(10));
    auto outbox = makeOutbox();
    allowed = false;
    await(outbox->enqueue(makeEvents(5, 100)));
    EXPECT_EQ(await(outbox->pendingEvents()).size(), 10u);
    EXPECT_EQ(fileEvents().size(), 10u);
    await(outbox->flush());
    EXPECT_TRUE(await(outbox->pendingEvents()).empty());
    EXPECT_FALSE(fileExists(file));
    EXPECT_EQ(transportCalls.load(), 0);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(AnalyticsOutboxTest, KeepsTheNewestThousandEvents) {
    writeOutboxFile(makeEvents(1000));
    auto outbox = makeOutbox();
    server.scriptStatuses({500});
    await(outbox->enqueue(makeEvents(5, 1000)));
    const auto expected = insertIDs(makeEvents(1000, 5));
    EXPECT_EQ(insertIDs(await(outbox->pendingEvents())), expected);
    EXPECT_EQ(insertIDs(fileEvents()), expected);
}

TEST_F(AnalyticsOutboxTest, EventsQueuedAfterADiscardDuringASendAreNotLostWithTheAnsweredBatch) {
    auto outbox = makeOutbox();
    server.hold();
    auto flushing = asio::co_spawn(WorkerPool::shared().executor(), outbox->enqueue(makeEvents(3)), asio::use_future);
    ASSERT_TRUE(server.waitForRequests(1));
    await(outbox->discardAll());
    EXPECT_FALSE(fileExists(file));
    // A flush is under way, so this enqueue's own flush returns at once.
    await(outbox->enqueue(makeEvents(2, 50)));
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(fileEvents().size(), 2u);
    server.release();
    flushing.get();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(insertIDsOf(requests[1]), (std::vector<std::string>{"id-50", "id-51"}));
    EXPECT_TRUE(await(outbox->pendingEvents()).empty());
    EXPECT_FALSE(fileExists(file));
}

TEST_F(AnalyticsOutboxTest, AFileThatHoldsNoEventsIsIgnoredUntilTheNextSaveReplacesIt) {
    for (const std::string contents : {"not json", R"({"events":[]})", R"([{"name":"x"}])"}) {
        SCOPED_TRACE(contents);
        createPrivateDirectories(file.parent_path());
        writeFileAtomically(file, contents);
        auto outbox = makeOutbox();
        EXPECT_TRUE(await(outbox->pendingEvents()).empty());
        EXPECT_EQ(readFile(file), contents);
        server.scriptStatuses({500});
        await(outbox->enqueue({}));  // nothing waits: the save removes the file
        EXPECT_FALSE(fileExists(file));
    }
}

TEST_F(AnalyticsOutboxTest, TheCoreOutboxNeedsAnAnalyticsKey) {
    EXPECT_FALSE(AnalyticsOutbox::make(TelemetryFiles::coreOutboxFileName, TelemetryKeys{"dsn", std::nullopt}));
    auto outbox = AnalyticsOutbox::make(TelemetryFiles::coreOutboxFileName, TelemetryKeys{std::nullopt, "key"});
    ASSERT_TRUE(outbox);
    EXPECT_EQ(outbox->fileURL(), folder.path() / "data" / "Vyre" / "analytics-core-outbox.json");
}
