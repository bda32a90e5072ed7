// The live capture's memory budget: it counts the bodies and what each
// exchange costs besides; past it the oldest bodies go first, the
// transactions, heads and sizes staying, then the oldest settled exchanges go
// whole, and what was released is said. Budgets below are the bodies' room
// plus the charges of the exchanges a test makes, as a store with room for
// everything counts them.

#include <gtest/gtest.h>

#include <functional>

#include "ProxyEngine/Traffic/CaptureMemoryBudget.hpp"
#include "TrafficTestSupport.hpp"

using namespace vyre;
using namespace vyre::testing;

namespace {

class TrafficStoreBudget : public ::testing::Test {
protected:
    void SetUp() override { mainExecutor(); }

    // A completed exchange with bodies of the given sizes.
    UUID exchange(std::size_t request, std::size_t response) { return exchange(store, request, response); }
    static UUID exchange(TrafficStore& into, std::size_t request, std::size_t response,
                         const std::string& url = "https://api.example.com/item") {
        const UUID id = UUID::random();
        capture(into, id, url, "POST", {{"Content-Type", "text/plain"}},
                request ? std::optional(bytes(std::string(request, 'q'))) : std::nullopt);
        respond(into, id, 200, {{"Content-Type", "text/plain"}},
                response ? std::optional(bytes(std::string(response, 'r'))) : std::nullopt);
        drainMain();
        return id;
    }
    // What the exchanges `make` makes count besides their bodies.
    static std::uint64_t chargesOf(const std::function<void(TrafficStore&)>& make) {
        TrafficStore roomy;
        roomy.setCaptureMemoryBudget(std::uint64_t(1) << 40);
        make(roomy);
        drainMain();
        return roomy.capturedExchangeBytes();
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
    const auto charges = chargesOf([](TrafficStore& s) {
        for (int i = 0; i < 5; ++i) exchange(s, 200, 600);
    });
    store.setCaptureMemoryBudget(2000 + charges);
    std::vector<UUID> ids;
    for (int i = 0; i < 5; ++i) ids.push_back(exchange(200, 600));
    EXPECT_EQ(store.capturedBodyBytes(), 1600u);
    EXPECT_EQ(store.capturedExchangeBytes(), charges);
    EXPECT_EQ(store.capturedMemoryBytes(), 1600u + charges);
    EXPECT_GT(store.releaseVersion(), 0);
    EXPECT_EQ(store.releasedExchangeCount(), 0);
    EXPECT_EQ(store.transactions().size(), 5u);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(i);
        const auto transaction = t(ids[i]);
        ASSERT_NE(transaction, nullptr);
        const bool released = i < 3;
        EXPECT_EQ(transaction->requestBody().has_value(), !released);
        EXPECT_EQ(transaction->responseBody().has_value(), !released);
        EXPECT_EQ(transaction->releasedBodies(),
                  released ? HttpTransaction::releasedRequest | HttpTransaction::releasedResponse : 0);
        // What the list and the filters read stays.
        EXPECT_EQ(transaction->requestSize(), 12 + 10 + 4 + 200);
        EXPECT_EQ(transaction->responseSize(), 12 + 10 + 4 + 600);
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
    const auto steps = [](TrafficStore& s, const UUID& waiting, const UUID& quick) {
        capture(s, waiting, "https://api.example.com/slow", "POST", {}, bytes(std::string(2000, 'a')));
        capture(s, quick, "https://api.example.com/quick", "POST", {}, bytes(std::string(2000, 'b')));
        drainMain();
    };
    const UUID waiting = UUID::random();
    const UUID quick = UUID::random();
    // Both answered: the most the two count.
    const auto charges = chargesOf([&](TrafficStore& s) {
        steps(s, waiting, quick);
        respond(s, quick, 204);
        respond(s, waiting, 200, {}, bytes(std::string(1000, 'c')));
    });
    store.setCaptureMemoryBudget(2500 + charges);
    steps(store, waiting, quick);
    EXPECT_EQ(store.capturedBodyBytes(), 4000u);  // over, with nothing to let go yet
    respond(store, quick, 204);
    drainMain();
    ASSERT_TRUE(t(waiting) && t(quick));
    EXPECT_TRUE(t(waiting)->requestBody());
    EXPECT_FALSE(t(quick)->requestBody());
    EXPECT_EQ(store.capturedBodyBytes(), 2000u);
    // Once it ended, it is the oldest again.
    respond(store, waiting, 200, {}, bytes(std::string(1000, 'c')));
    drainMain();
    EXPECT_FALSE(t(waiting)->requestBody());
    EXPECT_TRUE(t(waiting)->responseBody());
    EXPECT_EQ(store.capturedBodyBytes(), 1000u);
}

TEST_F(TrafficStoreBudget, WebSocketPayloadsGoOldestFirstMessageByMessageAndKeepTheirSizes) {
    const auto open = [](TrafficStore& s, const UUID& socket, int messages) {
        capture(s, socket, "https://chat.example/socket");
        respond(s, socket, 101);
        s.markWebSocket(socket);
        drainMain();
        for (int i = 0; i < messages; ++i) s.appendWebSocketMessage(message(0), socket);
    };
    const UUID socket = UUID::random();
    // Each kept message's record counts besides its payload.
    const auto charges = chargesOf([&](TrafficStore& s) { open(s, socket, 3); });
    EXPECT_EQ(charges - chargesOf([&](TrafficStore& s) { open(s, socket, 0); }), 3 * TrafficStore::webSocketMessageCharge);
    store.setCaptureMemoryBudget(500 + charges);
    open(store, socket, 0);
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
    store.setCaptureMemoryBudget(500 + chargesOf([](TrafficStore& s) {
                                     exchange(s, 0, 300);
                                     exchange(s, 0, 300);
                                 }));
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
    store.setCaptureMemoryBudget(600 + store.capturedExchangeBytes());
    EXPECT_FALSE(t(b)->requestBody());
    EXPECT_TRUE(t(b)->responseBody());
    EXPECT_EQ(store.capturedBodyBytes(), 500u);
    store.clear();
    EXPECT_EQ(store.capturedBodyBytes(), 0u);
    EXPECT_EQ(store.capturedExchangeBytes(), 0u);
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
    store.setCaptureMemoryBudget(500 + chargesOf([](TrafficStore& s) {
                                     const UUID a = exchange(s, 0, 400);
                                     s.setModifiedResponse(ModifiedResponse{201, "Created", {}, bytes(std::string(300, 'm'))}, a);
                                     exchange(s, 0, 400);
                                 }));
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
    EXPECT_EQ(store.capturedExchangeBytes(), 0u);
}

// Small exchanges whose heads fill the budget: the oldest settled ones leave
// the list whole, the newest stay with their bodies, and one in flight or a
// WebSocket conversation stays however old. Every index and tally the store keeps of the list
// answers as if the released had been removed.
TEST_F(TrafficStoreBudget, PastTheBudgetWithNoBodyLeftTheOldestSettledExchangesGoWhole) {
    const auto small = [](TrafficStore& s, int n) {
        const UUID id = UUID::random();
        // Three clients: this machine, and two devices whose platforms vote.
        const std::string address = n % 3 == 0 ? "127.0.0.1" : n % 3 == 1 ? "192.0.2.7" : "192.0.2.9";
        const std::string agent = n % 2 ? "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)"
                                         : "Mozilla/5.0 (Linux; Android 14; Pixel 8)";
        capture(s, id, "https://host" + std::to_string(n % 4) + ".example/item/" + std::to_string(n), "GET",
                {{"User-Agent", agent}}, std::nullopt, false, address);
        respond(s, id, 200, {{"Content-Type", "text/plain"}}, bytes("0123456789"));
        drainMain();
        return id;
    };
    const auto one = chargesOf([&](TrafficStore& s) { small(s, 0); });
    store.setCaptureMemoryBudget(20 * one);
    const auto journal = store.openRowJournal();
    journal->take();
    int releases = 0;
    auto token = store.observe(TrafficStore::Property::releaseVersion, [&](int) { ++releases; });

    const UUID pending = UUID::random();
    capture(store, pending, "https://slow.example/wait");
    const UUID socket = UUID::random();
    capture(store, socket, "https://chat.example/socket");
    respond(store, socket, 101);
    store.markWebSocket(socket);
    drainMain();
    std::vector<UUID> ids;
    for (int n = 0; n < 100; ++n) ids.push_back(small(store, n));

    EXPECT_LE(store.capturedMemoryBytes(), 20 * one);
    EXPECT_TRUE(store.transaction(pending));
    EXPECT_TRUE(store.transaction(socket));
    EXPECT_TRUE(store.transaction(ids.back()));
    EXPECT_TRUE(store.transaction(ids.back())->responseBody()) << "the newest keep their bodies";
    EXPECT_FALSE(store.transaction(ids.front()));
    EXPECT_FALSE(store.bodies(ids.front()));
    const auto listed = static_cast<std::int64_t>(store.transactions().size());
    EXPECT_LT(listed, 22);
    EXPECT_EQ(store.releasedExchangeCount(), 102 - listed);
    ASSERT_TRUE(store.firstExchangeReleaseTime());
    EXPECT_GT(releases, 0);
    // The newest are those kept, in order, with the two that must stay first.
    ASSERT_GE(listed, 4);
    EXPECT_EQ(store.transactions()[0]->id(), pending);
    EXPECT_EQ(store.transactions()[1]->id(), socket);
    for (std::int64_t i = 2; i < listed; ++i) {
        EXPECT_EQ(store.transactions()[std::size_t(i)]->id(), ids[std::size_t(100 - listed + i)]);
    }

    // The id map, host counts and client tallies are those of the list.
    std::unordered_map<std::string, std::int64_t> hosts;
    for (std::size_t i = 0; i < store.transactions().size(); ++i) {
        const auto& t = *store.transactions()[i];
        EXPECT_EQ(store.transactionIndex().at(t.id()), std::int64_t(i));
        ++hosts[t.host()];
    }
    EXPECT_EQ(store.transactionIndex().size(), store.transactions().size());
    EXPECT_EQ(store.hostCounts(), hosts);
    EXPECT_EQ(store.clientRoster(), TrafficClientRoster::fromTransactions(store.transactions()));
    // Readers of rows drop what went.
    const auto changes = journal->take();
    EXPECT_FALSE(changes.all);
    EXPECT_NE(std::find(changes.removed.begin(), changes.removed.end(), ids.front()), changes.removed.end());

    // A late step of a released exchange finds nothing and changes nothing.
    respond(store, ids.front(), 500);
    drainMain();
    EXPECT_FALSE(store.transaction(ids.front()));
    EXPECT_EQ(static_cast<std::int64_t>(store.transactions().size()), listed);

    // Once settled, the exchange in flight goes with the oldest.
    respond(store, pending, 200);
    drainMain();
    for (int n = 0; n < 30; ++n) small(store, n);
    EXPECT_FALSE(store.transaction(pending));
    EXPECT_TRUE(store.transaction(socket));

    store.clear();
    EXPECT_EQ(store.releasedExchangeCount(), 0);
    EXPECT_FALSE(store.firstExchangeReleaseTime());
    EXPECT_EQ(store.capturedMemoryBytes(), 0u);
}

// The detectors' runs and marks that named a released exchange answer as
// for a removed one.
TEST_F(TrafficStoreBudget, AnNPlusOneRunOfReleasedExchangesLeavesTheRuns) {
    const auto call = [](TrafficStore& s, const std::string& path) {
        const UUID id = UUID::random();
        capture(s, id, "https://api.example.com" + path);
        respond(s, id, 200);
        drainMain();
        return id;
    };
    const auto one = chargesOf([&](TrafficStore& s) { call(s, "/users/1"); });
    store.setCaptureMemoryBudget(40 * one);
    for (int n = 1; n <= 6; ++n) call(store, "/users/" + std::to_string(n));
    ASSERT_EQ(store.nPlusOneRuns().size(), 1u);
    const UUID group = store.nPlusOneRuns().begin()->first;
    for (int n = 0; n < 80; ++n) call(store, "/other/" + std::string(std::size_t(n % 7 + 1), 'x'));
    EXPECT_FALSE(store.transaction(group));
    for (const auto& [runGroup, run] : store.nPlusOneRuns()) {
        for (const auto& member : run->calls()) EXPECT_TRUE(store.transaction(member->id()));
    }
    EXPECT_FALSE(store.nPlusOneRuns().contains(group));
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
