#pragma once

// Five captured exchanges of the kinds a filter meets every day, for the
// filter, search and query tests.

#include <memory>
#include <string>
#include <vector>

#include "Body/BodyTestSupport.hpp"
#include "TrafficTestSupport.hpp"

namespace vyre::testing {

struct FilterFixtures {
    std::shared_ptr<HttpTransaction> jsonAPI;      // POST JSON to an HTTPS API, 201 JSON back in 0.25 s
    std::shared_ptr<HttpTransaction> gzipHTML;     // a gzip'd HTML page over plain HTTP, 1.5 s, a duplicate
    std::shared_ptr<HttpTransaction> image;        // a PNG whose bytes happen to hold "Welcome", in an N+1 run
    std::shared_ptr<HttpTransaction> webSocket;    // an upgrade to a WebSocket
    std::shared_ptr<HttpTransaction> failed;       // sent by Vyre, failed before any response

    std::vector<const HttpTransaction*> all() const {
        return {jsonAPI.get(), gzipHTML.get(), image.get(), webSocket.get(), failed.get()};
    }
};

inline const std::string& welcomePage() {
    static const std::string page =
        "<!doctype html><html><head><title>Shop</title></head><body><h1>Welcome to the shop</h1></body></html>";
    return page;
}

inline FilterFixtures makeFilterFixtures() {
    FilterFixtures f;

    f.jsonAPI = makeTransaction({.start = 1000,
                                 .method = "POST",
                                 .url = "https://api.example.com/v1/orders?page=2",
                                 .headers = {{"Content-Type", "application/json"},
                                             {"Authorization", "Bearer abc123"},
                                             {"User-Agent", "curl/8.5.0"}},
                                 .body = bytes(R"({"item":"book","qty":2})")});
    f.jsonAPI->setRequestSize(23);
    f.jsonAPI->setStatusCode(201);
    f.jsonAPI->setResponseHeaders(HeaderPairs{{"Content-Type", "application/json; charset=utf-8"},
                                              {"Set-Cookie", "session=xyz; HttpOnly"}});
    f.jsonAPI->setResponseBody(bytes(R"({"id":42,"status":"created"})"));
    f.jsonAPI->setResponseSize(28);
    f.jsonAPI->setCompletionTime(Date{1000.25});
    f.jsonAPI->setConnectionState(ConnectionState::completed);

    f.gzipHTML = makeTransaction({.start = 2000, .url = "http://shop.example.com/index.html",
                                  .headers = {{"Accept-Encoding", "gzip"}}});
    f.gzipHTML->setStatusCode(200);
    f.gzipHTML->setResponseHeaders(HeaderPairs{{"Content-Type", "text/html"}, {"Content-Encoding", "gzip"}});
    const std::string compressed = zlibCompress(welcomePage(), 31);
    f.gzipHTML->setResponseBody(bytes(compressed));
    f.gzipHTML->setResponseSize(static_cast<std::int64_t>(compressed.size()));
    f.gzipHTML->setCompletionTime(Date{2001.5004});
    f.gzipHTML->setConnectionState(ConnectionState::completed);
    f.gzipHTML->setDuplicateOf(id(1));

    f.image = makeTransaction({.start = 3000, .url = "https://cdn.example.com/img/logo.png"});
    f.image->setStatusCode(200);
    f.image->setResponseHeaders(HeaderPairs{{"Content-Type", "image/png"}});
    f.image->setResponseBody(bytes(std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR Welcome", 24)));
    f.image->setResponseSize(24);
    f.image->setCompletionTime(Date{3000.05});
    f.image->setConnectionState(ConnectionState::completed);
    f.image->setNPlusOneGroup(id(2));

    f.webSocket = makeTransaction({.start = 4000, .url = "https://chat.example.com/socket",
                                   .headers = {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}}});
    f.webSocket->setStatusCode(101);
    f.webSocket->setResponseHeaders(HeaderPairs{{"Upgrade", "websocket"}, {"Connection", "Upgrade"}});
    f.webSocket->setIsWebSocket(true);
    f.webSocket->setConnectionState(ConnectionState::webSocket);

    f.failed = makeTransaction({.start = 5000, .url = "https://down.example.com/health", .isSentByVyre = true});
    f.failed->setCompletionTime(Date{5003});
    f.failed->setConnectionState(ConnectionState::failed);
    return f;
}

}  // namespace vyre::testing
