#include <gtest/gtest.h>

#include "Body/BodyTestSupport.hpp"
#include "Platform/Foundation/MainExecutor.hpp"
#include "ProxyEngine/Rules/PatternMatcher.hpp"
#include "ProxyEngine/Rules/TransactionRuleSource.hpp"
#include "ProxyEngine/Traffic/HttpTransaction.hpp"

using namespace vyre;

namespace {

struct RuleExchange {
    std::string method = "GET";
    std::string url = "https://api.shop.test/users?id=7";
    std::string host = "api.shop.test";
    ConnectionState state = ConnectionState::completed;
    std::optional<std::int64_t> status = 200;
    std::optional<HeaderPairs> headers = HeaderPairs{};
    std::optional<std::string> body;
};

std::shared_ptr<HttpTransaction> make(const RuleExchange& e) {
    MainExecutor::shared();
    auto t = std::make_shared<HttpTransaction>(UUID::random(), 1, Date::now(), e.method, *URL::parse(e.url), e.host,
                                               HeaderPairs{}, std::nullopt, 0, true, e.state, std::nullopt, std::nullopt);
    t->setStatusCode(e.status);
    t->setResponseHeaders(e.headers);
    if (e.body) t->setResponseBody(SharedBytes(*e.body));
    return t;
}

}  // namespace

TEST(TransactionRuleSource, NameAndExactPattern) {
    const auto source = TransactionRuleSource::from(*make({}));
    EXPECT_EQ(source.name, "GET /users");
    EXPECT_EQ(source.pattern, "^api\\.shop\\.test/users\\?id=7$");

    const std::pair<std::string_view, bool> targets[] = {
        {"api.shop.test/users?id=7", true},
        {"API.SHOP.TEST/USERS?ID=7", true},
        {"api.shop.test/users?id=77", false},
        {"api.shop.test/users?id=7&x=1", false},
        {"api.shop.test/users/1?id=7", false},
        {"xapi.shop.test/users?id=7", false},
        {"apiXshop.test/users?id=7", false},
    };
    for (const auto& [target, matches] : targets)
        EXPECT_EQ(PatternMatcher::matches(target, source.pattern, MatchMode::regex), matches) << target;
}

TEST(TransactionRuleSource, PathsAndSpecialCharacters) {
    const std::tuple<std::string, std::string, std::string, std::string> cases[] = {
        {"http://api.shop.test", "api.shop.test", "GET /", "^api\\.shop\\.test$"},
        {"http://h.test:8080/a%20b/(x)", "h.test", "GET /a b/(x)", "^h\\.test:8080/a%20b/\\(x\\)$"},
        {"http://[::1]:8080/x", "::1", "GET /x", "^\\[::1\\]:8080/x$"},
        {"/relative/path?q=1", "h.test", "GET /relative/path", "^h\\.test/relative/path\\?q=1$"},
        // Characters a URL may not hold are kept percent-encoded in the pattern.
        {"https://h.test/a+b*c$d^e|f{g}", "h.test", "GET /a+b*c$d^e|f{g}",
         "^h\\.test/a\\+b\\*c\\$d%5Ee%7Cf%7Bg%7D$"},
    };
    for (const auto& [url, host, name, pattern] : cases) {
        RuleExchange e;
        e.url = url;
        e.host = host;
        const auto transaction = make(e);
        const auto source = TransactionRuleSource::from(*transaction);
        EXPECT_EQ(source.name, name) << url;
        EXPECT_EQ(source.pattern, pattern) << url;
        const std::string target = PatternMatcher::matchTarget(host, transaction->url().absoluteString());
        EXPECT_TRUE(PatternMatcher::matches(target, source.pattern, MatchMode::regex)) << url;
    }
}

TEST(TransactionRuleSource, MapLocalRuleServesTheCapturedResponse) {
    RuleExchange e;
    e.method = "POST";
    e.status = 201;
    e.headers = HeaderPairs{{"content-TYPE", "application/json"}, {"Content-Type", "text/plain"}, {"X-A", "1"}};
    e.body = R"({"ok":true})";
    const auto rule = mapLocalRuleFromTransaction(*make(e));
    EXPECT_TRUE(rule.isEnabled);
    EXPECT_EQ(rule.name, "POST /users");
    EXPECT_EQ(rule.matchPattern, "^api\\.shop\\.test/users\\?id=7$");
    EXPECT_EQ(rule.matchMethod, "POST");
    EXPECT_EQ(rule.matchMode, MatchMode::regex);
    EXPECT_EQ(rule.responseSource, ResponseSource::inlineBody);
    EXPECT_EQ(rule.localPath, "");
    EXPECT_EQ(rule.responseBody, R"({"ok":true})");
    EXPECT_EQ(rule.responseContentType, "application/json");
    EXPECT_EQ(rule.statusCode, 201);
    EXPECT_TRUE(rule.responseHeaders.empty());
    EXPECT_EQ(rule.matchLimit, std::nullopt);
    EXPECT_NE(rule.id, mapLocalRuleFromTransaction(*make(e)).id);
}

TEST(TransactionRuleSource, BodiesByStateAndCoding) {
    const std::string json = R"({"users":[1,2,3]})";
    const std::string gzip = vyre::testing::zlibCompress(json, 31);
    struct Case {
        const char* what;
        ConnectionState state;
        std::optional<std::string> body;
        HeaderPairs headers;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {"completed, no body", ConnectionState::completed, std::nullopt, {}, ""},
        {"completed, empty body", ConnectionState::completed, "", {}, ""},
        {"failed, no body", ConnectionState::failed, std::nullopt, {}, std::nullopt},
        {"waiting, empty body", ConnectionState::responseHeaderReceived, "", {}, std::nullopt},
        {"failed with a body", ConnectionState::failed, "partial", {}, "partial"},
        {"gzip by its magic", ConnectionState::completed, gzip, {{"Content-Type", "application/json"}}, json},
        {"gzip declared", ConnectionState::completed, gzip, {{"Content-Encoding", "gzip"}}, json},
        {"br, gzip", ConnectionState::completed, vyre::testing::zlibCompress(vyre::testing::brotliCompress(json), 31),
         {{"Content-Encoding", "br, gzip"}}, json},
        {"unsupported coding", ConnectionState::completed, json, {{"Content-Encoding", "compress"}}, std::nullopt},
        {"damaged", ConnectionState::completed, vyre::testing::damaged(gzip, 12), {{"Content-Encoding", "gzip"}},
         std::nullopt},
        {"image bytes", ConnectionState::completed, std::string("\x89PNG\r\n\x1A\n\xFF\xD8", 10),
         {{"Content-Type", "image/png"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        RuleExchange e;
        e.state = c.state;
        e.body = c.body;
        e.headers = c.headers;
        const auto rule = mapLocalRuleFromTransaction(*make(e));
        EXPECT_EQ(rule.responseBody, c.text) << c.what;
        EXPECT_EQ(rule.responseSource, c.text ? ResponseSource::inlineBody : ResponseSource::localFile) << c.what;
        EXPECT_EQ(rule.hasUsableResponse(), c.text.has_value()) << c.what;
    }
}

TEST(TransactionRuleSource, WithoutAResponse) {
    RuleExchange e;
    e.state = ConnectionState::requestSent;
    e.status.reset();
    e.headers.reset();
    const auto rule = mapLocalRuleFromTransaction(*make(e));
    EXPECT_EQ(rule.statusCode, 200);
    EXPECT_EQ(rule.responseContentType, std::nullopt);
    EXPECT_EQ(rule.responseSource, ResponseSource::localFile);
}
