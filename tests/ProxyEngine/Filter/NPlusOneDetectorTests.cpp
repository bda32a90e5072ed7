#include <gtest/gtest.h>

#include "ProxyEngine/Filter/NPlusOneDetector.hpp"
#include "TrafficTestSupport.hpp"

using namespace vyre;
using namespace vyre::testing;

namespace {

struct Observer {
    NPlusOneDetector detector;
    std::vector<UUID> ids;
    std::optional<NPlusOneDetector::Mark> last;

    std::optional<NPlusOneDetector::Mark> observe(RequestSpec spec) {
        auto t = makeTransaction(spec);
        ids.push_back(t->id());
        last = detector.observe(*t);
        return last;
    }
};

std::string user(int n) { return "https://api.test/users/" + std::to_string(n); }

}  // namespace

TEST(NPlusOneDetector, FiveDistinctURLsMakeARun) {
    Observer run;
    for (int i = 1; i <= 4; ++i) EXPECT_FALSE(run.observe({.start = 0.2 * i, .url = user(i)})) << i;
    const auto mark = run.observe({.start = 1.0, .url = user(5)});
    ASSERT_TRUE(mark);
    EXPECT_EQ(mark->group, run.ids[0]);
    EXPECT_EQ(mark->ids, run.ids);
    const auto next = run.observe({.start = 1.2, .url = user(6)});
    EXPECT_EQ(next, (NPlusOneDetector::Mark{run.ids[0], {}})) << "the earlier calls are marked already";
}

TEST(NPlusOneDetector, RunsBreakOnPausesAndNeedDistinctURLs) {
    Observer paused;
    double t = 0;
    for (int i = 1; i <= 5; ++i) {
        t += i == 4 ? 1.5 : 0.2;
        EXPECT_FALSE(paused.observe({.start = t, .url = user(i)})) << i;
    }
    Observer repeated;
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(repeated.observe({.start = 0.05 * i, .url = user(1)}));
    Observer busted;
    for (int i = 0; i < 6; ++i) {
        EXPECT_FALSE(busted.observe({.start = 0.1 * i, .url = user(1) + "?_=170000000000" + std::to_string(i)}));
    }
    Observer paged;
    for (int i = 1; i <= 4; ++i) paged.observe({.start = 0.1 * i, .url = "https://api.test/items/" + std::to_string(i) + "?page=1"});
    EXPECT_TRUE(paged.observe({.start = 0.5, .url = "https://api.test/items/1?page=2"})) << "values make URLs distinct";
}

TEST(NPlusOneDetector, KindsSeparateClientsAppsMethodsButNotHostCase) {
    Observer mixedCase;
    for (int i = 1; i <= 5; ++i) {
        mixedCase.observe({.start = 0.1 * i, .url = user(i), .host = i % 2 ? "API.test" : "api.test"});
    }
    EXPECT_TRUE(mixedCase.last);

    const TrafficClientApp a("A", "com.a", "/A.app"), b("B", "com.b", "/B.app");
    for (int split = 0; split < 3; ++split) {
        Observer run;
        for (int i = 1; i <= 5; ++i) {
            RequestSpec spec{.start = 0.1 * i, .url = user(i)};
            const bool odd = i % 2;
            if (split == 0) spec.method = odd ? "GET" : "DELETE";
            if (split == 1) spec.clientAddress = odd ? "10.0.0.1" : "10.0.0.2";
            if (split == 2) spec.clientApp = odd ? a : b;
            run.observe(spec);
        }
        EXPECT_FALSE(run.last) << split;
    }
}

TEST(NPlusOneDetector, IgnoredRequestsDoNotBreakARun) {
    Observer run;
    const RequestSpec ignored[] = {
        {.method = "OPTIONS", .url = user(99)},
        {.method = "CONNECT", .url = "https://api.test:443"},
        {.url = user(98), .isSentByVyre = true},
        {.url = "https://api.test/logo.PNG"},
        {.url = user(97), .headers = {{"accept", "Image/webp,*/*"}}},
    };
    for (int i = 1; i <= 5; ++i) {
        auto spec = ignored[i - 1];
        spec.start = 0.1 * i + 0.05;
        EXPECT_FALSE(run.observe(spec));
        EXPECT_EQ(run.observe({.start = 0.1 * i, .url = user(i)}).has_value(), i == 5);
    }
    EXPECT_EQ(run.last->ids.size(), 5u);
    EXPECT_EQ(run.detector.sincePrune(), 5);
}

TEST(NPlusOneDetector, RequestsOfOtherKindsInBetweenLeaveARunsKindAlone) {
    // Every request's kind is worked out in what the previous one used.
    Observer mixed;
    std::vector<UUID> users;
    std::optional<NPlusOneDetector::Mark> mark;
    for (int i = 1; i <= 5; ++i) {
        const std::string query = i % 2 ? "?z=1&_=2&y=2&%41=3&y=4" : "?w=1";
        mixed.observe({.start = 0.1 * i, .method = i % 2 ? "delete" : "GET", .url = "https://API.test/search" + query,
                       .host = i % 2 ? "Other.TEST" : "x.test"});
        mark = mixed.observe({.start = 0.1 * i + 0.05, .url = user(i) + "?a=1"});
        users.push_back(mixed.ids.back());
    }
    ASSERT_TRUE(mark);
    EXPECT_EQ(mark->group, users[0]);
    EXPECT_EQ(mark->ids, users);
}

TEST(NPlusOneDetector, PathPatterns) {
    const struct {
        const char* url;
        const char* pattern;
    } cases[] = {
        {"https://a.test/api/orders/3f2a9c1e-7b4d-4e8a-9c2f-a1b2c3d4e5f6/items", "/api/orders/{id}/items"},
        {"https://a.test/files/a1b2c3d4e5f6a7b8", "/files/{id}"},
        {"https://a.test/files/abcdefghijklmnop", "/files/abcdefghijklmnop"},
        {"https://a.test/docs/some-long-slug-2024", "/docs/{id}"},
        {"https://a.test/users/42/", "/users/{id}/"},
        {"https://a.test/users/42/posts?page=2&fields=a&Sort=x&page=3&_=1&cb=2", "/users/{id}/posts?Sort&fields&page"},
        {"https://a.test", ""},
        {"https://a.test/v2/x", "/v2/x"},
    };
    for (const auto& c : cases) EXPECT_EQ(NPlusOneDetector::pattern(*URL::parse(c.url)), c.pattern) << c.url;
    EXPECT_TRUE(NPlusOneDetector::isIdentifierSegment("٣٤"));
    EXPECT_FALSE(NPlusOneDetector::isIdentifierSegment(""));
    EXPECT_FALSE(NPlusOneDetector::isIdentifierSegment("abc.def-1234567890"));
}

TEST(NPlusOneDetector, PruningForgettingAndReset) {
    Observer run;
    for (int i = 1; i <= 5; ++i) run.observe({.start = 0.1 * i, .url = user(i)});
    const UUID group = run.ids[0];
    for (int i = 0; i < 59; ++i) run.observe({.start = 10, .url = "https://api.test/other/k" + std::to_string(i) + "/x"});
    EXPECT_EQ(run.detector.sincePrune(), 0);
    EXPECT_EQ(run.detector.runCount(), 59u);
    const auto fresh = run.observe({.start = 10.1, .url = user(6)});
    EXPECT_FALSE(fresh) << "the idle run was pruned; a new one starts";

    Observer kept;
    for (int i = 1; i <= 5; ++i) kept.observe({.start = 0.1 * i, .url = user(i)});
    kept.detector.forgetTransactions({kept.ids[0], kept.ids[1]});
    EXPECT_EQ(kept.observe({.start = 0.6, .url = user(6)})->group, kept.ids[0]);
    kept.detector.forgetTransactions({kept.ids.begin(), kept.ids.end()});
    EXPECT_EQ(kept.detector.runCount(), 0u);
    EXPECT_FALSE(kept.observe({.start = 0.7, .url = user(7)}));
    kept.detector.reset();
    EXPECT_EQ(kept.detector.runCount(), 0u);
    (void)group;
}
