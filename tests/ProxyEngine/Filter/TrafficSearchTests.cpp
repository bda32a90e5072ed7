#include <gtest/gtest.h>

#include <atomic>

#include "FilterTestSupport.hpp"
#include "Platform/Foundation/Async.hpp"
#include "ProxyEngine/Filter/FilterRule.hpp"
#include "ProxyEngine/Filter/TrafficSearch.hpp"

using namespace vyre;
using namespace vyre::testing;
using A = TrafficSearchAnswer;
using P = FilterProperty;
using O = FilterOperator;

namespace {

TrafficSearchSubject subjectWith(HeaderPairs request, std::optional<std::string> requestBody,
                                 std::optional<HeaderPairs> response = std::nullopt,
                                 std::optional<std::string> responseBody = std::nullopt) {
    TrafficSearchSubject s;
    s.requestHeaders = std::move(request);
    if (requestBody) s.requestBody = bytes(*requestBody);
    s.responseHeaders = std::move(response);
    if (responseBody) s.responseBody = bytes(*responseBody);
    return s;
}

// Runs the batch search from a task on the main thread and waits for it.
std::vector<TrafficSearchMatch> search(std::vector<TrafficSearchCondition> conditions, TrafficSearch::Subjects subjects,
                                       std::size_t maxWorkers = activeProcessorCount()) {
    auto& main = mainExecutor();
    std::optional<std::vector<TrafficSearchMatch>> result;
    spawnOnMain([&]() -> Task<void> {
        result = co_await TrafficSearch::matches(std::move(conditions), std::move(subjects), maxWorkers);
    });
    EXPECT_TRUE(main.runUntil([&] { return result.has_value(); }, std::chrono::seconds(60)));
    return result.value_or(std::vector<TrafficSearchMatch>{});
}

}  // namespace

TEST(TrafficSearch, HeaderAndBodyConditions) {
    const std::string json = R"({"order":"failed","id":7})";
    const std::string html = "<html><body>Caf\xE9 Cr\xE8me</body></html>";  // ISO-8859-1
    struct Case {
        std::string name;
        TrafficSearchSubject subject;
        TrafficSearchCondition condition;
        A answer;
    };
    TrafficSearchSubject modified = subjectWith({}, std::nullopt, HeaderPairs{{"Content-Type", "text/plain"}}, "original");
    modified.modifiedResponseHeaders = HeaderPairs{{"Content-Type", "text/plain"}, {"X-Rewritten", "yes"}};
    modified.modifiedResponseBody = bytes("rewritten body");
    TrafficSearchSubject valued;
    valued.values[P::url] = "https://api.example.com/v2/items";

    const std::vector<Case> cases = {
        {"a name alone meets is", subjectWith({{"Content-Type", "application/json"}}, std::nullopt),
         {P::requestHeader, O::is, "content-type"}, A::met},
        {"a whole line meets is", subjectWith({{"Accept", "*/*"}}, std::nullopt), {P::header, O::is, "accept: */*"}, A::met},
        {"does not contain looks at every line",
         subjectWith({{"A", "1"}}, std::nullopt, HeaderPairs{{"B", "needle"}}), {P::header, O::doesNotContain, "needle"},
         A::notMet},
        {"modified response headers count as response lines", modified, {P::responseHeader, O::contains, "x-rewritten"},
         A::met},
        {"the modified body counts as a response body", modified, {P::responseBody, O::contains, "REWRITTEN"}, A::met},
        {"the request body is not a response body", subjectWith({}, "needle"), {P::responseBody, O::contains, "needle"},
         A::notMet},
        {"no response lines at all", subjectWith({}, std::nullopt), {P::responseHeader, O::contains, ""}, A::notMet},
        {"gzip'd JSON is inflated",
         subjectWith({}, std::nullopt, HeaderPairs{{"content-type", "application/json"}, {"content-encoding", "gzip"}},
                     zlibCompress(json, 31)),
         {P::responseBody, O::contains, "FAILED"}, A::met},
        {"a gzip body without a coding header is still inflated",
         subjectWith({}, std::nullopt, HeaderPairs{{"Content-Type", "application/json"}}, zlibCompress(json, 31)),
         {P::body, O::contains, "failed"}, A::met},
        {"stages are undone last first",
         subjectWith({}, std::nullopt, HeaderPairs{{"Content-Type", "application/json"}, {"Content-Encoding", "br, gzip"}},
                     zlibCompress(brotliCompress(json), 31)),
         {P::body, O::contains, "failed"}, A::met},
        {"an unknown coding is not searched",
         subjectWith({}, std::nullopt, HeaderPairs{{"Content-Type", "text/plain"}, {"Content-Encoding", "compress"}}, json),
         {P::body, O::contains, "failed"}, A::notMet},
        {"an image is not searched",
         subjectWith({}, std::nullopt, HeaderPairs{{"Content-Type", "image/png"}}, json), {P::body, O::contains, "failed"},
         A::notMet},
        {"negation of a body that is not searched is met",
         subjectWith({}, std::nullopt, HeaderPairs{{"Content-Type", "image/png"}}, json),
         {P::body, O::doesNotContain, "failed"}, A::met},
        {"unlabelled binary is not searched", subjectWith({}, std::string("failed\x01\x02\x03\x04\x05\x06", 12)),
         {P::requestBody, O::contains, "failed"}, A::notMet},
        {"unlabelled text is searched", subjectWith({}, "plain failed text"), {P::requestBody, O::contains, "failed"},
         A::met},
        {"a Latin-1 body is read as Latin-1",
         subjectWith({{"Content-Type", "text/html; charset=ISO-8859-1"}}, html), {P::requestBody, O::contains, "CAF\u00C9"},
         A::met},
        {"bad UTF-8 falls back to Latin-1 on the text path",
         subjectWith({{"Content-Type", "text/plain; charset=utf-8"}}, html), {P::requestBody, O::contains, "cr\u00E8me"},
         A::met},
        {"a regular expression on a body", subjectWith({}, json), {P::body, O::matchesRegex, "\"id\":\\d+"}, A::met},
        {"a regular expression on a summary value", valued, {P::url, O::matchesRegex, "/V2/"}, A::met},
        {"a summary value the subject lacks reads empty", TrafficSearchSubject{}, {P::host, O::is, ""}, A::met},
        {"an invalid pattern meets nothing", subjectWith({}, json), {P::body, O::matchesRegex, "(bad"}, A::notMet},
        {"not even negated", subjectWith({}, json), {P::body, O::doesNotMatchRegex, "(bad"}, A::notMet},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TrafficSearch::answer(c.condition, c.subject), c.answer);
        TrafficSearchReader reader(c.subject);
        EXPECT_EQ(reader.answer(c.condition), c.answer);
        EXPECT_EQ(reader.answer(c.condition), c.answer);
    }
}

TEST(TrafficSearch, ARunOutOfTimeLeavesTheAnswerOpenUnlessAnotherBodyMatches) {
    const std::string slow = std::string(40, 'a') + "!";
    const auto subject = subjectWith({}, slow, HeaderPairs{{"Content-Type", "text/plain"}}, "bbb");
    EXPECT_EQ(TrafficSearch::answer({P::requestBody, O::matchesRegex, "(a+)+$|b{3}-open"}, subject), A::unfinished);
    EXPECT_EQ(TrafficSearch::answer({P::requestBody, O::doesNotMatchRegex, "(a+)+$|b{3}-open-negated"}, subject),
              A::unfinished);
    EXPECT_EQ(TrafficSearch::answer({P::body, O::matchesRegex, "(a+)+$|b{3}"}, subject), A::met);
}

TEST(TrafficSearch, RulesReadThroughOneReaderAndTheRedactedURL) {
    // A view whose url text differs from its URL, as a redacted view does.
    struct Redacted final : FilterableTransaction {
        explicit Redacted(const HttpTransaction& inner) : inner(inner) {}
        const HttpTransaction& inner;
        const std::string& method() const override { return inner.method(); }
        std::optional<std::int64_t> statusCode() const override { return inner.statusCode(); }
        const std::string& host() const override { return inner.host(); }
        const URL& url() const override { return inner.url(); }
        const std::optional<HeaderPairs>& responseHeaders() const override { return inner.responseHeaders(); }
        std::int64_t requestSize() const override { return inner.requestSize(); }
        std::optional<std::int64_t> responseSize() const override { return inner.responseSize(); }
        Date startTime() const override { return inner.startTime(); }
        std::optional<Date> completionTime() const override { return inner.completionTime(); }
        bool isWebSocket() const override { return inner.isWebSocket(); }
        bool isHTTPS() const override { return inner.isHTTPS(); }
        bool isSentByVyre() const override { return inner.isSentByVyre(); }
        bool isDuplicate() const override { return inner.isDuplicate(); }
        bool isNPlusOne() const override { return inner.isNPlusOne(); }
        TrafficSearchSubject searchSubject() const override { return inner.searchSubject(); }
        std::string urlString() const override { return "https://api.example.com/v1/orders?token=REDACTED"; }
    };
    auto t = makeTransaction({.url = "https://api.example.com/v1/orders?token=secret"});
    const Redacted view(*t);
    const FilterRule contains{UUID::random(), P::url, O::contains, "secret", FilterCombinator::and_};
    const FilterRule regex{UUID::random(), P::url, O::matchesRegex, "token=s", FilterCombinator::and_};
    EXPECT_EQ(vyre::matches(*t, {contains}), A::met);
    EXPECT_EQ(vyre::matches(view, {contains}), A::notMet);
    EXPECT_EQ(vyre::matches(view, {regex}), A::notMet);
    EXPECT_EQ(vyre::matches(*t, {regex}), A::met);
}

TEST(TrafficSearch, BatchesComeBackInSubjectOrderWithAnAnswerPerCondition) {
    const std::vector<TrafficSearchCondition> conditions = {
        {P::requestBody, O::contains, "even"},
        {P::requestBody, O::contains, "even"},  // repeated: its own position
        {P::url, O::contains, "/7"},
    };
    for (std::size_t count : {0u, 3u, 63u, 64u, 100u, 1000u}) {
        SCOPED_TRACE(count);
        TrafficSearch::Subjects subjects;
        for (std::size_t i = 0; i < count; ++i) {
            auto subject = subjectWith({}, i % 2 == 0 ? "even" : "odd");
            subject.values[P::url] = "https://x/" + std::to_string(i);
            subjects.emplace_back(id(static_cast<int>(i)), std::move(subject));
        }
        for (std::size_t workers : {std::size_t(1), std::size_t(2), activeProcessorCount()}) {
            const auto result = search(conditions, subjects, workers);
            ASSERT_EQ(result.size(), count);
            for (std::size_t i = 0; i < count; ++i) {
                const A even = i % 2 == 0 ? A::met : A::notMet;
                const A seven = std::to_string(i).starts_with("7") ? A::met : A::notMet;
                ASSERT_EQ(result[i], (TrafficSearchMatch{id(static_cast<int>(i)), {even, even, seven}})) << i;
            }
        }
        const auto empty = search({}, subjects);
        ASSERT_EQ(empty.size(), count);
        for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(empty[i], (TrafficSearchMatch{id(static_cast<int>(i)), {}}));
    }
}

TEST(TrafficSearch, ABatchRunsOffTheMainThreadAndStopsWhenCancelled) {
    // Each subject is searched on the text path (a needle with a cased
    // letter beyond ASCII), which folds a 256 KiB body: seconds of work in all.
    const auto body = bytes(std::string(256 * 1024, 'x'));
    TrafficSearch::Subjects subjects;
    for (int i = 0; i < 8192; ++i) {
        TrafficSearchSubject subject;
        subject.requestHeaders = {{"Content-Type", "text/plain"}};
        subject.requestBody = body;
        subjects.emplace_back(id(i), std::move(subject));
    }
    auto& main = mainExecutor();
    std::optional<std::vector<TrafficSearchMatch>> result;
    std::vector<TrafficSearchCondition> conditions = {{P::requestBody, O::contains, "\u00C9"}};
    auto task = spawnOnMain([&]() -> Task<void> {
        result = co_await TrafficSearch::matches(std::move(conditions), std::move(subjects));
    });
    bool mainRan = false;
    main.post([&] { mainRan = true; });
    ASSERT_TRUE(main.runUntil([&] { return mainRan; }));
    EXPECT_FALSE(result.has_value());  // the main thread is free while the search runs
    task.cancel();
    ASSERT_TRUE(main.runUntil([&] { return result.has_value(); }, std::chrono::seconds(60)));
    EXPECT_LT(result->size(), 8192u);
    // What came back is, chunk by chunk, a run of subjects from the chunk's start.
    const std::size_t workers = std::min<std::size_t>(8192 / 32, activeProcessorCount());
    const std::size_t chunk = (8192 + workers - 1) / workers;
    std::size_t expectedIndex = 0;
    for (const auto& match : *result) {
        while (match.id != id(static_cast<int>(expectedIndex))) {
            expectedIndex = (expectedIndex / chunk + 1) * chunk;  // the rest of that chunk is missing
            ASSERT_LT(expectedIndex, 8192u);
        }
        EXPECT_EQ(match.answers, std::vector<A>{A::notMet});
        ++expectedIndex;
    }
}

TEST(TrafficSearch, ConditionsAndMatchesInJSON) {
    const TrafficSearchCondition condition{P::responseHeader, O::doesNotContain, "gzip"};
    EXPECT_EQ(encodeJSON(condition), R"({"property":"Response Header","operator":"does not contain","value":"gzip"})");
    EXPECT_EQ(decodeJSON<TrafficSearchCondition>(encodeJSON(condition)), condition);
    const TrafficSearchMatch match{id(3), {A::notMet, A::met, A::unfinished}};
    const std::string json = encodeJSON(match);
    EXPECT_EQ(json, R"({"id":"00000000-0000-0000-0000-000000000003","answers":[0,1,2]})");
    EXPECT_EQ(decodeJSON<TrafficSearchMatch>(json), match);
    EXPECT_THROW(decodeJSON<TrafficSearchMatch>(R"({"id":"00000000-0000-0000-0000-000000000003","answers":[3]})"),
                 JSONDecodeError);
    EXPECT_EQ(encodeJSON(TrafficSearchCondition::Field::responseBody), "\"responseBody\"");
}
