// The live capture's memory budget: past it the oldest bodies go first, the
// transactions, heads and sizes stay, and what was released is said.

#include <gtest/gtest.h>

#include "ProxyEngine/Traffic/CaptureMemoryBudget.hpp"
#include "TrafficTestSupport.hpp"

using namespace vyre;
using namespace vyre::testing;

namespace {

class TrafficStoreBudget : public ::testing::Test {
protected:
    void SetUp() override { mainExecutor(); }

    // A completed exchange with bodies of the given sizes.
    UUID exchange(std::size_t request, std::size_t response) {
        const UUID id = UUID::random();
        capture(store, id, "https://api.example.com/item", "POST", {{"Content-Type", "text/plain"}},
                request ? std::optional(bytes(std::string(request, 'q'))) : std::nullopt);
        respond(store, id, 200, {{"Content-Type", "text/plain"}},
                response ? std::optional(bytes(std::string(response, 'r'))) : std::nullopt);
        drainMain();
        return id;
    }
    std::shared_ptr<HttpTransaction> t(const UUID& id) const { return store.transaction(id); }

    TrafficStore store;
};

WebSocketMessage message(std::size_t size) {
    return WebSocketMessage{UUID::random(), Date::now(), WebSocketMessage::Direction::sent,
                            WebSocketMessage::Opcode::binary, bytes(std::string(size, 'm'))};
}

}  // namespace

TEST_F(TrafficStoreBudget, TheOldestBodiesAreReleasedFirstAndTheirTransactionsHeadsAndSizesStay) {
    store.setCaptureMemoryBudget(1000);
    std::vector<UUID> ids;
    for (int i = 0; i < 5; ++i) ids.push_back(exchange(100, 300));
    EXPECT_EQ(store.capturedBodyBytes(), 800u);
    EXPECT_EQ(store.releaseVersion(), 3);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(i);
        const auto transaction = t(ids[i]);
        const bool released = i < 3;
        EXPECT_EQ(transaction->requestBody().has_value(), !released);
        EXPECT_EQ(transaction->responseBody().has_value(), !released);
        EXPECT_EQ(transaction->releasedBodies(),
                  released ? HttpTransaction::releasedRequest | HttpTransaction::releasedResponse : 0);
        // What the list and the filters read stays.
        EXPECT_EQ(transaction->requestSize(), 12 + 10 + 4 + 100);
        EXPECT_EQ(transaction->responseSize(), 12 + 10 + 4 + 300);
        EXPECT_TRUE(transaction->hasRequestBody());
        EXPECT_TRUE(transaction->hasResponseBody());
        EXPECT_EQ(transaction->responseHeaders()->size(), 1u);
        EXPECT_EQ(transaction->releaseNotice().has_value(), released);
        // The mirror hands out what is left.
        EXPECT_EQ(store.bodies(ids[i])->responseBody.has_value(), !released);
    }
    EXPECT_EQ(*t(ids[0])->releaseNotice(),
              "Vyre released the request body and the response body to keep the live capture within its memory "
              "budget (VYRE_CAPTURE_MEMORY_MIB); sizes and headers are kept.");
}

// A recording that starts while an exchange is in flight writes its request
// body with the exchange's next step: until it ends, that body stays.
TEST_F(TrafficStoreBudget, ARequestBodyStaysWhileItsExchangeIsInFlight) {
    store.setCaptureMemoryBudget(250);
    const UUID waiting = UUID::random();
    capture(store, waiting, "https://api.example.com/slow", "POST", {}, bytes(std::string(200, 'a')));
    const UUID quick = UUID::random();
    capture(store, quick, "https://api.example.com/quick", "POST", {}, bytes(std::string(200, 'b')));
    drainMain();
    EXPECT_EQ(store.capturedBodyBytes(), 400u);  // over, with nothing to let go yet
    respond(store, quick, 204);
    drainMain();
    EXPECT_TRUE(t(waiting)->requestBody());
    EXPECT_FALSE(t(quick)->requestBody());
    EXPECT_EQ(store.capturedBodyBytes(), 200u);
    // Once it ended, it is the oldest again.
    respond(store, waiting, 200, {}, bytes(std::string(100, 'c')));
    drainMain();
    EXPECT_FALSE(t(waiting)->requestBody());
    EXPECT_TRUE(t(waiting)->responseBody());
    EXPECT_EQ(store.capturedBodyBytes(), 100u);
}

TEST_F(TrafficStoreBudget, WebSocketPayloadsGoOldestFirstMessageByMessageAndKeepTheirSizes) {
    store.setCaptureMemoryBudget(500);
    const UUID socket = UUID::random();
    capture(store, socket, "https://chat.example/socket");
    respond(store, socket, 101);
    store.markWebSocket(socket);
    drainMain();
    const auto before = store.reservedWebSocketBytes();
    for (int i = 0; i < 3; ++i) store.appendWebSocketMessage(message(200), socket);
    drainMain();
    const auto& messages = t(socket)->webSocketMessages();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_TRUE(messages[0].payload.empty());
    EXPECT_EQ(messages[0].releasedBytes, 200u);
    EXPECT_EQ(messages[1].payload.size(), 200u);
    EXPECT_EQ(messages[1].releasedBytes, 0u);
    EXPECT_EQ(t(socket)->webSocketMessageCount(), 3);
    EXPECT_EQ(t(socket)->releasedWebSocketMessageCount(), 1);
    EXPECT_EQ(store.capturedBodyBytes(), 400u);
    // The released payload no longer counts; each message's record does.
    EXPECT_EQ(store.reservedWebSocketBytes() - before, std::int64_t(3 * TrafficStore::webSocketMessageCharge + 400));
    EXPECT_EQ(*t(socket)->releaseNotice(),
              "Vyre released the payloads of 1 message to keep the live capture within its memory budget "
              "(VYRE_CAPTURE_MEMORY_MIB); sizes and headers are kept.");
    store.appendWebSocketMessage(message(200), socket);
    drainMain();
    EXPECT_TRUE(t(socket)->webSocketMessages()[1].payload.empty());
    EXPECT_FALSE(t(socket)->webSocketMessages()[2].payload.empty());
    store.clear();
    drainMain();
    EXPECT_EQ(store.reservedWebSocketBytes(), before);
}

TEST_F(TrafficStoreBudget, ReleasesMadeReadersOfRowsRemakeThem) {
    store.setCaptureMemoryBudget(500);
    const auto journal = store.openRowJournal();
    const UUID first = exchange(0, 300);
    journal->take();
    int told = 0;
    auto token = store.observe(TrafficStore::Property::releaseVersion, [&](int) { ++told; });
    exchange(0, 300);
    EXPECT_EQ(told, 1);
    const auto changes = journal->take();
    EXPECT_NE(std::find(changes.changed.begin(), changes.changed.end(), first), changes.changed.end());
}

TEST_F(TrafficStoreBudget, RemovedClearedAndReplacedBodiesTakeTheirBytesOff) {
    store.setCaptureMemoryBudget(10'000);
    const UUID a = exchange(100, 1000);
    const UUID b = exchange(200, 2000);
    EXPECT_EQ(store.capturedBodyBytes(), 3300u);
    // A response published again replaces what it counted.
    respond(store, b, 200, {}, bytes(std::string(500, 'z')));
    drainMain();
    EXPECT_EQ(store.capturedBodyBytes(), 1800u);
    ModifiedResponse modified{200, "OK", {}, bytes(std::string(700, 'w'))};
    store.setModifiedResponse(modified, a);
    drainMain();
    EXPECT_EQ(store.capturedBodyBytes(), 2500u);
    store.removeTransactions({a});
    EXPECT_EQ(store.capturedBodyBytes(), 700u);
    // What the removed one left in the queue releases nothing of the others.
    store.setCaptureMemoryBudget(600);
    EXPECT_FALSE(t(b)->requestBody());
    EXPECT_TRUE(t(b)->responseBody());
    EXPECT_EQ(store.capturedBodyBytes(), 500u);
    store.clear();
    EXPECT_EQ(store.capturedBodyBytes(), 0u);
    const UUID c = exchange(100, 400);
    EXPECT_EQ(store.capturedBodyBytes(), 500u);
    EXPECT_TRUE(t(c)->responseBody());
}

TEST_F(TrafficStoreBudget, ABudgetSetLaterCountsWhatIsHeldAndAReleasedModifiedBodyKeepsItsSize) {
    const UUID a = exchange(0, 400);
    store.setModifiedResponse(ModifiedResponse{201, "Created", {}, bytes(std::string(300, 'm'))}, a);
    const UUID b = exchange(0, 400);
    drainMain();
    EXPECT_EQ(store.capturedBodyBytes(), 0u);  // no budget, nothing counted
    store.setCaptureMemoryBudget(500);
    EXPECT_FALSE(t(a)->responseBody());
    EXPECT_FALSE(t(a)->modifiedResponse()->body);
    EXPECT_EQ(t(a)->modifiedResponse()->statusCode, 201);
    EXPECT_EQ(t(a)->releasedModifiedBodyBytes(), 300);
    EXPECT_TRUE(t(b)->responseBody());
    EXPECT_EQ(store.capturedBodyBytes(), 400u);
    // Without a budget nothing more is released, and nothing counted.
    store.setCaptureMemoryBudget(std::nullopt);
    exchange(0, 1000);
    EXPECT_EQ(store.capturedBodyBytes(), 0u);
}

TEST(CaptureMemoryBudget, TheEnvironmentNamesWholeMebibytesFromOneToATebibyte) {
    struct Case {
        std::string text;
        std::optional<std::uint64_t> bytes;
    };
    const std::vector<Case> cases = {
        {"1024", std::uint64_t(1) << 30}, {"1", 1u << 20},          {"1048576", std::uint64_t(1) << 40},
        {"1048577", std::nullopt},        {"0", std::nullopt},       {"", std::nullopt},
        {" 64", std::nullopt},            {"+64", std::nullopt},     {"64MiB", std::nullopt},
        {"18446744073709551616", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("\"" + c.text + "\"");
        EXPECT_EQ(CaptureMemoryBudget::parse(c.text), c.bytes);
    }
}
