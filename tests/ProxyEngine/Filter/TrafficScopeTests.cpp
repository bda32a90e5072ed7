#include <gtest/gtest.h>

#include "ProxyEngine/Filter/TrafficScope.hpp"
#include "TrafficTestSupport.hpp"

using namespace vyre;
using namespace vyre::testing;

namespace {

struct Exchange {
    std::string method = "GET";
    std::string url = "https://api.example.com/items";
    HeaderPairs requestHeaders{};
    std::optional<std::int64_t> status = 200;
    std::optional<std::string> contentType = std::nullopt;
    std::optional<double> seconds = 0.1;  // to completion
    bool webSocket = false;
    bool failed = false;
};

std::shared_ptr<HttpTransaction> exchangeTransaction(const Exchange& e) {
    auto t = makeTransaction({.start = 100, .method = e.method, .url = e.url, .headers = e.requestHeaders});
    t->setStatusCode(e.status);
    if (e.status) {
        HeaderPairs headers;
        if (e.contentType) headers.push_back({"Content-Type", *e.contentType});
        t->setResponseHeaders(headers);
    }
    if (e.seconds) t->setCompletionTime(Date{100 + *e.seconds});
    t->setIsWebSocket(e.webSocket);
    if (e.failed) t->setConnectionState(ConnectionState::failed);
    return t;
}

}  // namespace

TEST(TrafficScope, ClassifiesExchanges) {
    // Scopes in order: all, api, errors, slow (1 in, 0 out).
    struct Case {
        std::string name;
        Exchange exchange;
        std::string scopes;
    };
    const std::vector<Case> cases = {
        {"a failed tunnel is in all only", {.method = "CONNECT", .url = "https://h:443", .status = std::nullopt, .failed = true}, "1000"},
        {"a failed request without status is an error", {.status = std::nullopt, .failed = true}, "1110"},
        {"399 is not an error", {.status = 399, .contentType = "application/json"}, "1100"},
        {"400 is", {.status = 400, .contentType = "application/json"}, "1110"},
        {"exactly one second is slow", {.contentType = "application/json", .seconds = 1.0}, "1101"},
        {"just under a second is not", {.contentType = "application/json", .seconds = 0.999}, "1100"},
        {"an open WebSocket is not slow", {.url = "https://x/ws.js", .status = 101, .seconds = 300, .webSocket = true}, "1100"},
        {"an event stream is not slow", {.contentType = "text/event-stream", .seconds = 10}, "1100"},
        {"in flight is not slow", {.status = std::nullopt, .seconds = std::nullopt}, "1100"},
        {"a source map is not an API call", {.url = "https://x/app.js.map", .contentType = "application/json"}, "1000"},
        {"JSON at a .js path is", {.url = "https://x/data.js", .contentType = "Application/JSON; charset=utf-8"}, "1100"},
        {"problem+json is", {.status = 200, .contentType = "application/problem+json"}, "1100"},
        {"manifest+json is not", {.contentType = "application/manifest+json"}, "1000"},
        {"gRPC is", {.contentType = "application/grpc+proto"}, "1100"},
        {"a document fetch is not", {.requestHeaders = {{"Sec-Fetch-Dest", "document"}}, .contentType = "text/plain"}, "1000"},
        {"an empty fetch destination is", {.requestHeaders = {{"sec-fetch-dest", "EMPTY"}}, .contentType = "text/html"}, "1100"},
        {"a 200 HTML page is not", {.url = "https://x/home", .contentType = "text/html"}, "1000"},
        {"a 404 HTML page at an API path is", {.url = "https://x/api/items", .status = 404, .contentType = "text/html"}, "1110"},
        {"a 200 PNG is not", {.url = "https://x/logo", .contentType = "image/png"}, "1000"},
        {"no type at a .png path is not", {.url = "https://x/logo.PNG"}, "1000"},
        {"no type without an extension is", {.url = "https://x/logo"}, "1100"},
        {"a type after a leading semicolon counts", {.url = "https://x/a.css", .contentType = "; application/json"}, "1100"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto t = exchangeTransaction(c.exchange);
        std::string scopes;
        for (const auto scope : kAllTrafficScopes) scopes += TrafficScopes::includes(scope, *t) ? '1' : '0';
        EXPECT_EQ(scopes, c.scopes);
    }
    EXPECT_EQ(TrafficScopes::mediaType(HeaderPairs{{"content-type", ";; Text/HTML ; charset=x"}}), "text/html");
    EXPECT_EQ(TrafficScopes::mediaType(HeaderPairs{{"content-type", " \t"}}), std::nullopt);
    EXPECT_EQ(TrafficScopes::mediaType(std::nullopt), std::nullopt);
    EXPECT_EQ(fromRawValue<TrafficScope>("errors"), TrafficScope::errors);
}
