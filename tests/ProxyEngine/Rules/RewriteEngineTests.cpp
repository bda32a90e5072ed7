#include <gtest/gtest.h>

#include "Platform/Foundation/Logger.hpp"
#include "ProxyEngine/Rules/RewriteEngine.hpp"

using namespace vyre;

namespace {

using Type = RewriteActionType;

RewriteAction action(Type type, RewritePhase phase = RewritePhase::request) {
    RewriteAction result;
    result.id = UUID::random();
    result.type = type;
    result.phase = phase;
    return result;
}

RewriteAction header(Type type, std::string name, std::string value = "", RewritePhase phase = RewritePhase::request) {
    auto result = action(type, phase);
    result.headerName = std::move(name);
    result.headerValue = std::move(value);
    return result;
}

RewriteAction findReplace(Type type, std::string find, std::string replace, bool regex = false,
                          RewritePhase phase = RewritePhase::request) {
    auto result = action(type, phase);
    result.findPattern = std::move(find);
    result.replaceString = std::move(replace);
    result.useRegex = regex;
    return result;
}

RewriteAction replaceBody(std::string content, RewritePhase phase = RewritePhase::request) {
    auto result = action(Type::replaceBody, phase);
    result.bodyContent = std::move(content);
    return result;
}

RewriteAction status(std::uint64_t code, RewritePhase phase = RewritePhase::response) {
    auto result = action(Type::setStatusCode, phase);
    result.statusCode = code;
    return result;
}

RewriteEngine::Request request(std::string uri, HTTPHeaders headers, std::optional<std::string> body = std::nullopt) {
    RewriteEngine::Request result;
    result.head.method = "POST";
    result.head.uri = std::move(uri);
    result.head.headers = std::move(headers);
    if (body) result.body = ByteBuffer(std::string_view(*body));
    return result;
}

RewriteEngine::Response response(HTTPHeaders headers, std::optional<std::string> body = std::nullopt) {
    RewriteEngine::Response result;
    result.head.status = HTTPResponseStatus(200);
    result.head.headers = std::move(headers);
    if (body) result.body = ByteBuffer(std::string_view(*body));
    return result;
}

std::optional<std::string> bodyText(const std::optional<ByteBuffer>& body) {
    return body ? std::optional(body->toString()) : std::nullopt;
}

RewriteRule rewriteRule(std::string name, std::optional<std::string> pattern = std::nullopt) {
    return {UUID::random(), true, std::move(name), std::move(pattern), std::nullopt, MatchMode::glob, {}, std::nullopt};
}

}  // namespace

TEST(RewriteEngine, MatchingRulesKeepsEveryMatchInOrder) {
    RewriteEngine engine;
    auto disabled = rewriteRule("Disabled");
    disabled.isEnabled = false;
    auto inactive = rewriteRule("Inactive");
    auto posts = rewriteRule("Posts");
    posts.matchMethod = "post";
    engine.setRules({rewriteRule("A", "api.shop.test/*"), disabled, inactive, rewriteRule("Other", "other.test/*"), posts, rewriteRule("B")});
    engine.setInactiveRuleIDs({inactive.id});
    std::vector<std::string> names;
    for (const auto& r : engine.matchingRules("api.shop.test/x", "POST")) names.push_back(r.name);
    EXPECT_EQ(names, (std::vector<std::string>{"A", "Posts", "B"}));
    names.clear();
    for (const auto& r : engine.matchingRules("api.shop.test/x", "GET")) names.push_back(r.name);
    EXPECT_EQ(names, (std::vector<std::string>{"A", "B"}));
}

TEST(RewriteEngine, AssigningEqualValuesTellsNobody) {
    RewriteEngine engine;
    int changes = 0;
    auto t1 = engine.observe(RewriteEngine::Property::rules, [&](int) { ++changes; });
    auto t2 = engine.observe(RewriteEngine::Property::inactiveRuleIDs, [&](int) { ++changes; });
    const auto r = rewriteRule("R");
    engine.setRules({r});
    engine.setRules({r});
    engine.setInactiveRuleIDs({r.id});
    engine.setInactiveRuleIDs({r.id});
    EXPECT_EQ(changes, 2);
}

TEST(RewriteEngine, HeaderActions) {
    struct Case {
        const char* what;
        std::vector<RewriteAction> actions;
        HTTPHeaders expected;
    };
    const HTTPHeaders start{{"Content-Type", "text/plain"}, {"X-A", "0"}, {"CONTENT-TYPE", "x"}};
    const Case cases[] = {
        {"add keeps others", {header(Type::addHeader, "X-A", "1")},
         {{"Content-Type", "text/plain"}, {"X-A", "0"}, {"CONTENT-TYPE", "x"}, {"X-A", "1"}}},
        {"remove any case", {header(Type::removeHeader, "content-type")}, {{"X-A", "0"}}},
        {"modify leaves one at the end", {header(Type::modifyHeader, "x-a", " 2 ")},
         {{"Content-Type", "text/plain"}, {"CONTENT-TYPE", "x"}, {"x-a", " 2 "}}},
        {"modify adds when missing", {header(Type::modifyHeader, "X-New", "1")},
         {{"Content-Type", "text/plain"}, {"X-A", "0"}, {"CONTENT-TYPE", "x"}, {"X-New", "1"}}},
        {"empty names do nothing",
         {header(Type::addHeader, "", "1"), header(Type::removeHeader, ""), header(Type::modifyHeader, "", "1")},
         start},
        {"other phase ignored", {header(Type::removeHeader, "X-A", "", RewritePhase::response)}, start},
        {"unsendable names and values skipped",
         {header(Type::addHeader, "X Bad", "1"), header(Type::addHeader, "Ünïcode", "1"),
          header(Type::modifyHeader, "X-A", "a\r\nInjected: 1")},
         start},
        {"actions see earlier results",
         {header(Type::addHeader, "X-A", "1"), header(Type::modifyHeader, "X-A", "2")},
         {{"Content-Type", "text/plain"}, {"CONTENT-TYPE", "x"}, {"X-A", "2"}}},
    };
    for (const auto& c : cases) {
        const auto result = RewriteEngine::applyRequestActions(c.actions, request("/x", start), std::nullopt);
        EXPECT_EQ(result.head.headers, c.expected) << c.what;
        EXPECT_EQ(result.head.uri, "/x") << c.what;
        EXPECT_FALSE(result.body) << c.what;
    }
}

TEST(RewriteEngine, ActionsOfSeveralRulesApplyInRuleThenActionOrder) {
    // Rule A adds X-A: 1, rule B then modifies it to 2: one X-A: 2 at the end.
    const std::vector<RewriteAction> actions{header(Type::addHeader, "X-A", "1"), header(Type::modifyHeader, "X-A", "2")};
    const auto result =
        RewriteEngine::applyRequestActions(actions, request("/x", {{"Host", "a"}, {"X-B", "b"}}), std::nullopt);
    EXPECT_EQ(result.head.headers, (HTTPHeaders{{"Host", "a"}, {"X-B", "b"}, {"X-A", "2"}}));
}

TEST(RewriteEngine, BodyActions) {
    struct Case {
        const char* what;
        RewriteAction action;
        std::optional<std::string> body;
        std::optional<std::string> expectedBody;
        HTTPHeaders expectedHeaders;
    };
    const HTTPHeaders framed{{"Content-Length", "10"}, {"Transfer-Encoding", "chunked"}, {"Content-Encoding", "gzip"}};
    const HTTPHeaders reframed5{{"Content-Encoding", "gzip"}, {"Content-Length", "5"}};
    const HTTPHeaders reframed7{{"Content-Encoding", "gzip"}, {"Content-Length", "7"}};
    const Case cases[] = {
        {"replace", replaceBody("hello"), "0123456789", "hello", reframed5},
        {"replace without a body", replaceBody("hello"), std::nullopt, "hello", reframed5},
        {"replace with nothing", replaceBody(""), "0123456789", "",
         {{"Content-Encoding", "gzip"}, {"Content-Length", "0"}}},
        {"regex template", findReplace(Type::modifyBody, "(\\d+)", "[$1]", true), "abc12", "abc[12]", reframed7},
        {"regex ignores case", findReplace(Type::modifyBody, "ABC", "x", true), "abc12", "x12",
         {{"Content-Encoding", "gzip"}, {"Content-Length", "3"}}},
        {"literal keeps case", findReplace(Type::modifyBody, "ABC", "x"), "abc12", "abc12", reframed5},
        {"literal, no overlaps", findReplace(Type::modifyBody, "aa", "b"), "aaaaa", "bba",
         {{"Content-Encoding", "gzip"}, {"Content-Length", "3"}}},
        {"literal dollar stays", findReplace(Type::modifyBody, "1", "$0\\"), "a1", "a$0\\",
         {{"Content-Encoding", "gzip"}, {"Content-Length", "4"}}},
        {"regex escape", findReplace(Type::modifyBody, "b", "\\$1", true), "abc", "a$1c",
         {{"Content-Encoding", "gzip"}, {"Content-Length", "4"}}},
        {"bad regex still reframes", findReplace(Type::modifyBody, "(", "x", true), "abc12", "abc12", reframed5},
        {"no body", findReplace(Type::modifyBody, "a", "b"), std::nullopt, std::nullopt, framed},
        {"not UTF-8", findReplace(Type::modifyBody, "a", "b"), std::string("a\xFF\xFE", 3),
         std::string("a\xFF\xFE", 3), framed},
        {"empty find", findReplace(Type::modifyBody, "", "b"), "abc", "abc", framed},
    };
    for (const auto& c : cases) {
        for (const auto phase : {RewritePhase::request, RewritePhase::response}) {
            auto a = c.action;
            a.phase = phase;
            std::optional<ByteBuffer> body;
            HTTPHeaders headers;
            if (phase == RewritePhase::request) {
                auto result = RewriteEngine::applyRequestActions({a}, request("/x", framed, c.body), std::nullopt);
                body = std::move(result.body);
                headers = std::move(result.head.headers);
            } else {
                auto result = RewriteEngine::applyResponseActions({a}, response(framed, c.body));
                body = std::move(result.body);
                headers = std::move(result.head.headers);
            }
            EXPECT_EQ(bodyText(body), c.expectedBody) << c.what;
            EXPECT_EQ(headers, c.expectedHeaders) << c.what;
        }
    }
}

TEST(RewriteEngine, StatusCodes) {
    struct Case {
        RewriteAction action;
        int code;
        std::string_view reason;
    };
    const Case cases[] = {
        {status(418), 418, "I'm a teapot"},
        {status(404), 404, "Not Found"},
        {status(201), 201, "Created"},
        {status(599), 599, ""},
        {status(600), 200, "OK"},
        {status(99), 200, "OK"},
        {status(UINT64_MAX), 200, "OK"},
        {status(404, RewritePhase::request), 200, "OK"},
    };
    for (const auto& c : cases) {
        const auto result = RewriteEngine::applyResponseActions({c.action}, response({}));
        EXPECT_EQ(result.head.status.code, c.code) << c.action.statusCode;
        EXPECT_EQ(result.head.status.reasonPhrase, c.reason) << c.action.statusCode;
    }
    // A status action on a request does nothing.
    const auto untouched = RewriteEngine::applyRequestActions({status(404, RewritePhase::request)},
                                                               request("/x", {{"A", "1"}}), std::nullopt);
    EXPECT_EQ(untouched.head.uri, "/x");
    EXPECT_EQ(untouched.head.headers, (HTTPHeaders{{"A", "1"}}));
}

TEST(RewriteEngine, NoResponseActionsLeaveTheResponseAlone) {
    const auto result = RewriteEngine::applyResponseActions(
        {header(Type::addHeader, "X", "1"), findReplace(Type::modifyURL, "a", "b")}, response({{"A", "1"}}, "body"));
    EXPECT_EQ(result.head.headers, (HTTPHeaders{{"A", "1"}}));
    EXPECT_EQ(bodyText(result.body), "body");
    EXPECT_EQ(result.head.status.code, 200);
}

TEST(RewriteEngine, URLRewriting) {
    struct Case {
        const char* what;
        RewriteAction action;
        std::string uri;
        HTTPHeaders headers;
        std::optional<std::string> origin;
        std::string expectedURI;
        HTTPHeaders expectedHeaders;
    };
    using H = HTTPHeaders;
    const std::optional<std::string> tunnel = "https://a.example";
    const Case cases[] = {
        {"absolute: host and Host move", findReplace(Type::modifyURL, "a.example", "b.example"), "http://a.example/x",
         H{{"Host", "a.example"}}, std::nullopt, "http://b.example/x", H{{"Host", "b.example"}}},
        {"absolute: a Host that named something else stays", findReplace(Type::modifyURL, "a.example", "b.example"),
         "http://a.example/x", H{{"Host", "c.example"}}, std::nullopt, "http://b.example/x", H{{"Host", "c.example"}}},
        {"absolute: no Host gets one", findReplace(Type::modifyURL, "a.example", "b.example:8080"),
         "http://a.example/x", H{{"X", "1"}}, std::nullopt, "http://b.example:8080/x",
         H{{"X", "1"}, {"Host", "b.example:8080"}}},
        {"absolute: every Host replaced", findReplace(Type::modifyURL, "A.EXAMPLE", "b.example", true),
         "http://a.example/x", H{{"host", "A.example"}, {"X", "1"}, {"Host", "z"}}, std::nullopt,
         "http://b.example/x", H{{"X", "1"}, {"Host", "b.example"}}},
        {"absolute: path only keeps Host", findReplace(Type::modifyURL, "/x", "/y"), "http://a.example/x",
         H{{"Host", "a.example"}}, std::nullopt, "http://a.example/y", H{{"Host", "a.example"}}},
        {"absolute: default port is no change", findReplace(Type::modifyURL, "a.example/", "a.example:443/"),
         "https://a.example/x", H{{"Host", "a.example"}}, std::nullopt, "https://a.example:443/x",
         H{{"Host", "a.example"}}},
        {"absolute: port added", findReplace(Type::modifyURL, "a.example/", "a.example:8443/"), "https://a.example/x",
         H{{"Host", "a.example"}}, std::nullopt, "https://a.example:8443/x", H{{"Host", "a.example:8443"}}},
        {"absolute: to IPv6", findReplace(Type::modifyURL, "a.example", "[::1]"), "http://a.example/x",
         H{{"Host", "a.example"}}, std::nullopt, "http://[::1]/x", H{{"Host", "[::1]"}}},
        {"tunnel: path", findReplace(Type::modifyURL, "/old/", "/new/"), "/old/items", H{{"Host", "a.example"}},
         tunnel, "/new/items", H{{"Host", "a.example"}}},
        {"tunnel: host becomes absolute", findReplace(Type::modifyURL, "a.example", "b.example"), "/old/items",
         H{{"Host", "a.example"}}, tunnel, "https://b.example/old/items", H{{"Host", "b.example"}}},
        {"tunnel: host, Host named another", findReplace(Type::modifyURL, "a.example", "b.example"), "/old/items",
         H{{"Host", "c.example"}}, tunnel, "https://b.example/old/items", H{{"Host", "c.example"}}},
        {"tunnel: scheme change", findReplace(Type::modifyURL, "https://", "http://"), "/x", H{{"Host", "a.example"}},
         tunnel, "http://a.example/x", H{{"Host", "a.example"}}},
        {"tunnel: untouched", findReplace(Type::modifyURL, "zzz", "y"), "/x", H{{"Host", "a.example"}}, tunnel, "/x",
         H{{"Host", "a.example"}}},
        {"tunnel: target emptied", findReplace(Type::modifyURL, "^/x$", "", true), "/x", H{}, tunnel, "", H{}},
        {"tunnel: whole URL to root", findReplace(Type::modifyURL, "a.example/x", "a.example", false), "/x", H{},
         tunnel, "/", H{}},
        {"relative without origin", findReplace(Type::modifyURL, "a.example", "b.example"), "/a.example", H{},
         std::nullopt, "/b.example", H{}},
        {"empty find does nothing", findReplace(Type::modifyURL, "", "b"), "/x", H{}, tunnel, "/x", H{}},
        {"bad regex does nothing", findReplace(Type::modifyURL, "(", "b", true), "http://a.example/(", H{},
         std::nullopt, "http://a.example/(", H{}},
    };
    for (const auto& c : cases) {
        const auto result = RewriteEngine::applyRequestActions({c.action}, request(c.uri, c.headers), c.origin);
        EXPECT_EQ(result.head.uri, c.expectedURI) << c.what;
        EXPECT_EQ(result.head.headers, c.expectedHeaders) << c.what;
    }
}

TEST(RewriteEngine, RunawayBodyExpressionLeavesTheBody) {
    Logger::setSink([](LogLevel, std::string_view) {});
    const std::string body = std::string(40, 'a') + "!";
    const auto result = RewriteEngine::applyResponseActions(
        {findReplace(Type::modifyBody, "^(a+)+$", "x", true, RewritePhase::response)}, response({}, body));
    Logger::setSink(nullptr);
    EXPECT_EQ(bodyText(result.body), body);
    EXPECT_EQ(result.head.headers, (HTTPHeaders{{"Content-Length", "41"}}));
}
