#include <gtest/gtest.h>

#include "ProxyEngine/Filter/FilterQueryLanguage.hpp"
#include "TrafficTestSupport.hpp"
#include "VyreMCPServer/Traffic/Redactor.hpp"

using namespace vyre;
using namespace vyre::testing;

TEST(Redactor, HeaderValues) {
    const Redactor on{{true, {"X-Internal", "content-type"}}};
    struct Case {
        std::string name, value, shown;
    };
    const std::vector<Case> cases = {
        {"Authorization", "Bearer abc1234", "Bearer [REDACTED len=7]"},
        {"authorization", "Bearer  abc", "Bearer [REDACTED len=4]"},  // the second space is hidden too
        {"Authorization", "opaque", "[REDACTED len=6]"},
        {"Authorization", "", "[REDACTED len=0]"},
        {"Proxy-Authorization", "Basic dXNlcjpwYXNz", "Basic [REDACTED len=12]"},
        {"Cookie", "a=1; b=2", "a=[REDACTED]; b=[REDACTED]"},
        {"Cookie", "a=1;; flag ;b=x=y", "a=[REDACTED]; flag; b=[REDACTED]"},
        {"Cookie", "", ""},
        {"Set-Cookie", "sid=abc; Path=/; HttpOnly; Domain=x=y", "sid=[REDACTED]; Path=/; HttpOnly; Domain=x=y"},
        {"X-Api-Key", "k-123", "[REDACTED len=5]"},
        {"X-Upload-Token", "t", "[REDACTED len=1]"},
        {"X-Client-SECRET", "s", "[REDACTED len=1]"},
        {"X-Mytoken", "visible", "visible"},       // no hyphen before token
        {"Token-Type", "visible", "visible"},      // only begins with a sensitive word
        {"x-internal", "caf\u00E9 \u2603", "[REDACTED len=6]"},  // an extra name, counted in characters
        {"X-Internal-Id", "visible", "visible"},   // extra names match whole names only
        {"Content-Type", "application/json", "[REDACTED len=16]"},
        {"Accept", "*/*", "*/*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + ": " + c.value);
        EXPECT_EQ(on.redactedValue(c.value, c.name), c.shown);
        EXPECT_EQ((Redactor{{false, {}}}.redactedValue(c.value, c.name)), c.value);
    }
}

TEST(Redactor, URLs) {
    const Redactor on{{true, {}}};
    struct Case {
        std::string url, shown;
    };
    const std::vector<Case> cases = {
        {"https://h/p?access_token=abc&page=2#frag?token=x", "https://h/p?access_token=[REDACTED]&page=2#frag?token=x"},
        {"https://h/p?API_KEY=1&upload-token=2&my_secret=3&keyword=4",
         "https://h/p?API_KEY=[REDACTED]&upload-token=[REDACTED]&my_secret=[REDACTED]&keyword=4"},
        {"https://h/p?%74oken=abc", "https://h/p?%74oken=[REDACTED]"},  // decodes to token, written back as sent
        {"https://h/p?sig=a=b=c", "https://h/p?sig=[REDACTED]"},
        {"https://h/p?token&=x&&page=1", "https://h/p?token&=x&&page=1"},
        {"https://h/p?", "https://h/p?"},
        {"https://h/p", "https://h/p"},
        {"https://h/p#a?token=x", "https://h/p#a?token=[REDACTED]"},  // a "?" in the fragment starts the search all the same
        {"http://user:secret@h:8080/p?q=1", "http://user:[REDACTED]@h:8080/p?q=1"},
        {"http://user@h/p", "http://user@h/p"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(on.redactedURL(*URL::parse(c.url)), c.shown);
        EXPECT_EQ((Redactor{{false, {}}}.redactedURL(*URL::parse(c.url))), c.url);
    }
}

TEST(Redactor, FiltersReadTheRedactedView) {
    TransactionSnapshot t = exchange(1, "https://api.example.com/v1?token=s3cret");
    HeaderPairs request = *t.requestHeaders, response = **t.responseHeaders;
    request.push_back({"Authorization", "Bearer s3cret"});
    response.push_back({"Set-Cookie", "sid=s3cret; Path=/"});
    t.requestHeaders = std::move(request);
    t.responseHeaders = std::move(response);
    const Redactor on{{true, {}}};
    const RedactedTransaction view(t, on);
    const auto answer = [&](const FilterableTransaction& transaction, const char* query) {
        return vyre::matches(transaction, FilterQueryLanguage::parseStrict(query));
    };
    for (const char* query : {"url~s3cret", "req-header~s3cret", "resp-header~s3cret", "header=~s3c"}) {
        SCOPED_TRACE(query);
        EXPECT_EQ(answer(view, query), TrafficSearchAnswer::notMet);
        EXPECT_EQ(answer(FilterableSnapshot(t), query), TrafficSearchAnswer::met);
    }
    EXPECT_EQ(answer(view, "req-header:authorization path:/v1"), TrafficSearchAnswer::met);
    EXPECT_EQ(answer(RedactedTransaction(t, Redactor{{false, {}}}), "url~s3cret"), TrafficSearchAnswer::met);
}
