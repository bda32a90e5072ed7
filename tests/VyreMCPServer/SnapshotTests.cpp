#include <gtest/gtest.h>

#include "ProxyEngine/Filter/FilterQueryLanguage.hpp"
#include "ProxyEngine/Traffic/HttpTransaction.hpp"
#include "TrafficTestSupport.hpp"

using namespace vyre;
using namespace vyre::testing;

TEST(TransactionSnapshot, CopiesALiveTransactionAndFiltersLikeIt) {
    auto live = std::make_shared<HttpTransaction>(id(1), 7, at(0), "POST", *URL::parse("https://api.example.com/v1/a?x=1"),
                                                  "api.example.com", HeaderPairs{{"Accept", "*/*"}}, bytes("body"), 4, true,
                                                  ConnectionState::requestSent, std::string("10.0.0.5"), std::nullopt);
    TransactionSnapshot waiting = TransactionSnapshot::of(*live);
    EXPECT_FALSE(waiting.statusCode || waiting.statusMessage || *waiting.responseHeaders || waiting.responseBody ||
                 waiting.responseSize || waiting.completionTime);
    EXPECT_FALSE(waiting.isSettled());
    EXPECT_EQ(waiting.searchSubject().modifiedResponseHeaders, std::nullopt);

    live->setStatusCode(500);
    live->setResponseHeaders(HeaderPairs{{"Content-Type", "text/plain"}});
    live->setResponseBody(bytes("boom"));
    live->setCompletionTime(at(1.5));
    live->setConnectionState(ConnectionState::completed);
    live->setDuplicateOf(id(2));
    live->setModifiedResponse(ModifiedResponse{200, std::nullopt, {{"X-Rule", "1"}}, std::nullopt});
    const TransactionSnapshot done = TransactionSnapshot::of(*live);
    EXPECT_EQ(done.id, id(1));
    EXPECT_EQ(done.sequenceNumber, 7);
    EXPECT_EQ(done.requestBody->view(), "body");
    EXPECT_EQ(done.responseBody->view(), "boom");
    EXPECT_EQ(done.clientAddress, "10.0.0.5");
    EXPECT_TRUE(done.isSettled());
    const TrafficSearchSubject subject = done.searchSubject();
    EXPECT_EQ(subject.modifiedResponseHeaders, (HeaderPairs{{"X-Rule", "1"}}));
    EXPECT_FALSE(subject.modifiedResponseBody);

    for (const char* query : {"status>=500 is-duplicate !is-n-plus-one", "resp-body~BOOM duration=1.5",
                              "url$?x=1 resp-header:x-rule", "req-size=4 method:post"}) {
        SCOPED_TRACE(query);
        const auto rules = FilterQueryLanguage::parseStrict(query);
        EXPECT_EQ(vyre::matches(FilterableSnapshot(done), rules), TrafficSearchAnswer::met);
        EXPECT_EQ(vyre::matches(*live, rules), TrafficSearchAnswer::met);
    }
}

TEST(TransactionList, CopiesShareRowsAndKeepTheirOwnValues) {
    for (const int count : {0, 1, 1023, 1024, 1025, 3000}) {
        SCOPED_TRACE(count);
        TransactionList list;
        for (int n = 1; n <= count; ++n) list.push_back(exchange(n));
        ASSERT_EQ(list.size(), static_cast<std::size_t>(count));
        for (const int n : {1, 1023, 1024, 1025, 2048, count}) {
            if (n < 1 || n > count) continue;
            EXPECT_EQ(list.position(id(n)), static_cast<std::size_t>(n - 1));
            EXPECT_EQ(list[static_cast<std::size_t>(n - 1)].sequenceNumber, n);
        }
        EXPECT_FALSE(list.position(id(count + 1)));
        if (count == 0) continue;

        const TransactionList taken = list;
        TransactionSnapshot changed = list.back();
        changed.statusCode = 500;
        list.replace(list.size() - 1, changed);
        list.push_back(exchange(count + 1));
        EXPECT_EQ(list.back().id, id(count + 1));
        EXPECT_EQ(list[static_cast<std::size_t>(count - 1)].statusCode, 500);
        EXPECT_EQ(taken.size(), static_cast<std::size_t>(count));
        EXPECT_EQ(taken.back().statusCode, 200);
        EXPECT_FALSE(taken.position(id(count + 1)));

        list.keepIf([](const TransactionSnapshot& t) { return t.sequenceNumber % 2 == 0; });
        EXPECT_EQ(list.size(), static_cast<std::size_t>((count + 1) / 2));
        if (count >= 4) {
            EXPECT_EQ(list.position(id(4)), 1u);
        }
        EXPECT_FALSE(list.position(id(1)));
        EXPECT_EQ(taken.position(id(1)), 0u);
    }
}

TEST(TransactionList, FindsTheFirstOfRepeatedIds) {
    std::vector<TransactionSnapshot> rows;
    for (int n = 0; n < 2500; ++n) rows.push_back(exchange(n == 500 || n % 1100 == 7 ? 7 : n + 10));
    const TransactionList list(std::move(rows));
    EXPECT_EQ(list.position(id(7)), 7u);
    const TransactionList tail(std::vector<TransactionSnapshot>(list.begin() + 1100, list.end()));
    EXPECT_EQ(tail.position(id(7)), 7u);
}
