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
    EXPECT_FALSE(waiting.statusCode || waiting.statusMessage || waiting.responseHeaders || waiting.responseBody ||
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
