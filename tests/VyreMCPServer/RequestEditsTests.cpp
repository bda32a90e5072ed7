#include <gtest/gtest.h>

#include <functional>

#include "TrafficTestSupport.hpp"
#include "VyreMCPServer/Edits/RequestEdits.hpp"

using namespace vyre;
using namespace vyre::testing;

namespace {

ToolArguments arguments(const std::string& json) { return ToolArguments::of(JSONValue::parse(json)); }

// The failure text of `action`, or "" when it succeeds.
std::string failureOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const ToolFailure& failure) {
        return failure.message;
    }
    return "";
}

const std::string kURLMessage = "`url` must be an absolute http or https URL, e.g. https://api.example.com/v1/items.";

BreakpointInterception paused(BreakpointPhase phase) {
    BreakpointInterception i;
    i.id = id(40);
    i.transactionId = id(41);
    i.createdAt = at(0);
    i.phase = phase;
    i.matchedRule.id = id(42);
    i.matchedRule.name = "Orders";
    i.method = "POST";
    i.url = "https://api.example.com/v1/orders";
    i.host = "api.example.com";
    i.headers = {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}, {"Authorization", "Bearer t"}};
    i.body = bytes("\x1f\x8b compressed");
    if (phase == BreakpointPhase::response) {
        i.statusCode = 200;
        i.statusMessage = "OK";
        i.requestHeaders = HeaderPairs{{"Accept", "*/*"}};
        i.requestBody = bytes("request");
    }
    return i;
}

}  // namespace

// Every edit argument: what it reads into, and the first failure in reading
// order.
TEST(RequestEdits, ReadingArgumentsGivesTheEditsOrTheFirstFailure) {
    struct Case {
        const char* title;
        std::string json;
        std::string failure;  // "" when reading succeeds
        std::function<void(const BreakpointEdits&)> check = nullptr;
    };
    const std::vector<Case> cases = {
        {"nothing is an empty edit set", "{}", "", [](const BreakpointEdits& e) { EXPECT_TRUE(e.isEmpty()); }},
        {"null is absent", R"({"method":null,"url":null,"set_headers":null,"remove_headers":null,"body":null,)"
                           R"("status":null,"status_message":null})",
         "", [](const BreakpointEdits& e) { EXPECT_TRUE(e.isEmpty()); }},
        {"method trimmed of spaces and tabs, then upper-cased", "{\"method\":\" pos\\tt\\t \"}", "",
         [](const BreakpointEdits& e) { EXPECT_EQ(e.line.method, "POS\tT"); }},
        {"a line break is not trimmed", "{\"method\":\"get\\n\"}", "",
         [](const BreakpointEdits& e) { EXPECT_EQ(e.line.method, "GET\n"); }},
        {"blank method is read and fails when applied", R"({"method":"  "})", "",
         [](const BreakpointEdits& e) {
             EXPECT_EQ(e.line.method, "");
             EXPECT_FALSE(e.isEmpty());
         }},
        {"url kept as written", R"({"url":" HTTPS://X.test/a "})", "",
         [](const BreakpointEdits& e) { EXPECT_EQ(e.line.url, " HTTPS://X.test/a "); }},
        {"pairs in order, an empty value allowed", R"({"set_headers":[["X-A","1"],["x-b",""]]})", "",
         [](const BreakpointEdits& e) { EXPECT_EQ(e.message.setHeaders, (HeaderPairs{{"X-A", "1"}, {"x-b", ""}})); }},
        {"an empty remove list is an edit", R"({"remove_headers":[]})", "",
         [](const BreakpointEdits& e) { EXPECT_FALSE(e.isEmpty()); }},
        {"an empty set list is an edit", R"({"set_headers":[]})", "",
         [](const BreakpointEdits& e) { EXPECT_FALSE(e.isEmpty()); }},
        {"an empty body is an edit", R"({"body":""})", "", [](const BreakpointEdits& e) { EXPECT_EQ(e.message.body, ""); }},
        {"an integral floating status", R"({"status":200.0,"status_message":""})", "",
         [](const BreakpointEdits& e) {
             EXPECT_EQ(e.status, 200);
             EXPECT_EQ(e.statusMessage, "");
         }},

        {"method not a string", R"({"method":1})", "`method` must be a string."},
        {"url not a string", R"({"url":{}})", "`url` must be a string."},
        {"body not a string", R"({"body":[]})", "`body` must be a string."},
        {"status_message not a string", R"({"status_message":404})", "`status_message` must be a string."},
        {"set_headers not an array", R"({"set_headers":{"X-A":"1"}})", "`set_headers` must be an array."},
        {"a pair of three", R"({"set_headers":[["X-A","1","2"]]})",
         "`set_headers` must be a list of [name, value] string pairs."},
        {"a pair with a number", R"({"set_headers":[["X-A",1]]})",
         "`set_headers` must be a list of [name, value] string pairs."},
        {"a pair with an empty name", R"({"set_headers":[["","1"]]})",
         "`set_headers` must be a list of [name, value] string pairs."},
        {"remove_headers not an array", R"({"remove_headers":"X-A"})", "`remove_headers` must be an array."},
        {"an empty name to remove", R"({"remove_headers":["X-A",""]})", "`remove_headers` must be a list of header names."},
        {"a number to remove", R"({"remove_headers":[5]})", "`remove_headers` must be a list of header names."},
        {"status 99", R"({"status":99})", "`status` must be an integer from 100 to 599."},
        {"status 600", R"({"status":600})", "`status` must be an integer from 100 to 599."},
        {"status as text", R"({"status":"200"})", "`status` must be an integer from 100 to 599."},
        {"status 200.5", R"({"status":200.5})", "`status` must be an integer from 100 to 599."},
        {"the line is read before the message", R"({"body":1,"url":2,"method":3})", "`method` must be a string."},
        {"url before set_headers", R"({"set_headers":1,"url":2})", "`url` must be a string."},
        {"set_headers before remove_headers", R"({"remove_headers":1,"set_headers":1})", "`set_headers` must be an array."},
        {"remove_headers before body", R"({"body":1,"remove_headers":1})", "`remove_headers` must be an array."},
        {"body before status", R"({"status":1,"body":1})", "`body` must be a string."},
        {"status before status_message", R"({"status_message":1,"status":1})",
         "`status` must be an integer from 100 to 599."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        std::optional<BreakpointEdits> edits;
        EXPECT_EQ(failureOf([&] { edits = BreakpointEdits::read(arguments(c.json)); }), c.failure);
        if (c.check && edits) c.check(*edits);
    }
}

TEST(RequestEdits, RequestLineEditsCheckTheMethodThenTheURL) {
    struct Case {
        const char* title;
        RequestLineEdits edits;
        std::string method;  // expected, or the failure text when `failure`
        std::string url;
        bool failure = false;
    };
    const std::vector<Case> cases = {
        {"no edits keep even an unusable current URL", {}, "GET", "not a url"},
        {"a new method", {"PATCH", std::nullopt}, "PATCH", "not a url"},
        {"capital HTTPS kept exactly as written", {std::nullopt, "HTTPS://Other.test:8443/x?q=1"}, "GET",
         "HTTPS://Other.test:8443/x?q=1"},
        {"plain http", {std::nullopt, "http://127.0.0.1:8080/"}, "GET", "http://127.0.0.1:8080/"},
        {"an empty method", {"", std::nullopt}, "`method` can't be empty.", "", true},
        {"the method is checked before the URL", {"", "ftp://x.test/"}, "`method` can't be empty.", "", true},
        {"ftp", {std::nullopt, "ftp://files.test/a"}, kURLMessage, "", true},
        {"no scheme", {std::nullopt, "api.example.com/v1/items"}, kURLMessage, "", true},
        {"no host", {std::nullopt, "https:///v1/items"}, kURLMessage, "", true},
        {"no authority", {std::nullopt, "https:v1/items"}, kURLMessage, "", true},
        {"not a URL", {std::nullopt, "http://exa mple.test:99999/"}, kURLMessage, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        std::pair<std::string, std::string> result;
        const std::string failure = failureOf([&] { result = c.edits.apply("GET", "not a url"); });
        if (c.failure) {
            EXPECT_EQ(failure, c.method);
        } else {
            EXPECT_EQ(failure, "");
            EXPECT_EQ(result.first, c.method);
            EXPECT_EQ(result.second, c.url);
        }
    }
}

TEST(RequestEdits, MessageEditsRemoveThenSetThenReplaceTheBody) {
    struct Case {
        const char* title;
        HeaderPairs headers;
        MessageEdits edits;
        HeaderPairs expected;
        std::optional<std::string> body;  // expected; the input body is "old"
        bool removedContentEncoding = false;
    };
    const HeaderPairs gzip = {{"Content-Type", "text/plain"}, {"Content-Encoding", "gzip"}, {"Content-Length", "20"}};
    const std::vector<Case> cases = {
        {"nothing changes", gzip, {}, gzip, "old"},
        {"the first of a name is replaced in place, the rest removed",
         {{"Accept", "a"}, {"X-A", "1"}, {"x-a", "2"}, {"X-A", "3"}},
         {HeaderPairs{{"x-A", "9"}}, std::nullopt, std::nullopt},
         {{"Accept", "a"}, {"x-A", "9"}},
         "old"},
        {"removed, then set again at the end", {{"Accept", "a"}, {"X-A", "0"}, {"Host", "h"}},
         {HeaderPairs{{"X-A", "1"}}, std::vector<std::string>{"x-a"}, std::nullopt},
         {{"Accept", "a"}, {"Host", "h"}, {"X-A", "1"}},
         "old"},
        {"a later pair overrides an earlier one in place", {{"Accept", "a"}},
         {HeaderPairs{{"X-B", "1"}, {"x-b", "2"}}, std::nullopt, std::nullopt},
         {{"Accept", "a"}, {"x-b", "2"}},
         "old"},
        {"every header of a removed name goes", {{"A", "1"}, {"B", "2"}, {"a", "3"}},
         {std::nullopt, std::vector<std::string>{"A", "missing"}, std::nullopt},
         {{"B", "2"}},
         "old"},
        {"an empty value is set", {{"A", "1"}}, {HeaderPairs{{"a", ""}}, std::nullopt, std::nullopt}, {{"a", ""}}, "old"},
        {"a new body takes gzip away and leaves Content-Length", gzip, {std::nullopt, std::nullopt, "new"},
         {{"Content-Type", "text/plain"}, {"Content-Length", "20"}},
         "new", true},
        {"an empty body is a body and still takes gzip away", gzip, {std::nullopt, std::nullopt, ""},
         {{"Content-Type", "text/plain"}, {"Content-Length", "20"}},
         "", true},
        {"identity in any case stays", {{"Content-Encoding", "Identity"}}, {std::nullopt, std::nullopt, "new"},
         {{"Content-Encoding", "Identity"}}, "new"},
        {"every encoding header but identity goes",
         {{"content-encoding", "br"}, {"Content-Encoding", "identity"}, {"CONTENT-ENCODING", "gzip"}},
         {std::nullopt, std::nullopt, "new"},
         {{"Content-Encoding", "identity"}},
         "new", true},
        {"a set encoding is kept", gzip, {HeaderPairs{{"content-encoding", "br"}}, std::nullopt, "new"},
         {{"Content-Type", "text/plain"}, {"content-encoding", "br"}, {"Content-Length", "20"}},
         "new"},
        {"without a body edit no encoding is removed", gzip,
         {HeaderPairs{{"X-A", "1"}}, std::nullopt, std::nullopt},
         {{"Content-Type", "text/plain"}, {"Content-Encoding", "gzip"}, {"Content-Length", "20"}, {"X-A", "1"}},
         "old"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        const auto text = c.edits.apply(c.headers, std::optional<std::string>("old"));
        EXPECT_EQ(text.headers, c.expected);
        EXPECT_EQ(text.body, c.body);
        EXPECT_EQ(text.removedContentEncoding, c.removedContentEncoding);
        // Shared bytes give the same result.
        const auto shared = c.edits.apply(c.headers, std::optional<SharedBytes>(bytes("old")));
        EXPECT_EQ(shared.headers, c.expected);
        ASSERT_TRUE(shared.body.has_value());
        EXPECT_EQ(shared.body->view(), *c.body);
        EXPECT_EQ(shared.removedContentEncoding, c.removedContentEncoding);
    }

    // No body stays no body; an empty body edit gives a body.
    EXPECT_EQ(MessageEdits{}.apply({}, std::optional<std::string>()).body, std::nullopt);
    EXPECT_EQ((MessageEdits{std::nullopt, std::nullopt, ""}.apply({}, std::optional<std::string>()).body), "");
    EXPECT_TRUE((MessageEdits{std::nullopt, std::nullopt, ""}.apply({}, std::optional<SharedBytes>()).body));
}

TEST(RequestEdits, BreakpointEditsFollowThePhase) {
    struct Case {
        const char* title;
        BreakpointPhase phase;
        std::string json;
        std::string failure;
        std::function<void(const BreakpointInterception&)> check = nullptr;
        bool removedContentEncoding = false;
    };
    const auto request = BreakpointPhase::request;
    const auto response = BreakpointPhase::response;
    const std::vector<Case> cases = {
        {"a request's line and message", request,
         R"({"method":"put","url":"HTTPS://other.test/v2","set_headers":[["X-Edited","1"]],"remove_headers":["authorization"]})",
         "",
         [](const BreakpointInterception& i) {
             EXPECT_EQ(i.method, "PUT");
             EXPECT_EQ(i.url, "HTTPS://other.test/v2");
             EXPECT_EQ(i.headers, (HeaderPairs{{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"},
                                               {"X-Edited", "1"}}));
             EXPECT_EQ(i.body, bytes("\x1f\x8b compressed"));
             EXPECT_EQ(i.host, "api.example.com");
         }},
        {"a request's new body", request, R"({"body":"{}"})", "",
         [](const BreakpointInterception& i) {
             EXPECT_EQ(i.body, bytes("{}"));
             EXPECT_EQ(i.headers, (HeaderPairs{{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}}));
         },
         true},
        {"a response's status keeps its reason phrase", response, R"({"status":404})", "",
         [](const BreakpointInterception& i) {
             EXPECT_EQ(i.statusCode, 404u);
             EXPECT_EQ(i.statusMessage, "OK");
             EXPECT_EQ(i.method, "POST");
             EXPECT_EQ(i.requestHeaders, (HeaderPairs{{"Accept", "*/*"}}));
             EXPECT_EQ(i.requestBody, bytes("request"));
         }},
        {"a response's status line and body", response, R"({"status":503,"status_message":"Busy","body":"later"})", "",
         [](const BreakpointInterception& i) {
             EXPECT_EQ(i.statusCode, 503u);
             EXPECT_EQ(i.statusMessage, "Busy");
             EXPECT_EQ(i.body, bytes("later"));
             EXPECT_EQ(i.requestBody, bytes("request"));
         },
         true},
        {"a method on a response", response, R"({"method":"GET"})", "`method` and `url` only apply to paused requests."},
        {"a URL on a response, before the URL is checked", response, R"({"url":"nope"})",
         "`method` and `url` only apply to paused requests."},
        {"a status on a request", request, R"({"status":404})",
         "`status` and `status_message` only apply to paused responses."},
        {"a status message on a request, before the method is checked", request,
         R"({"status_message":"x","method":" "})", "`status` and `status_message` only apply to paused responses."},
        {"a blank method on a request", request, R"({"method":" \t"})", "`method` can't be empty."},
        {"a bad URL on a request", request, R"({"url":"ftp://x.test/"})", kURLMessage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        const auto edits = BreakpointEdits::read(arguments(c.json));
        const BreakpointInterception held = paused(c.phase);
        std::optional<BreakpointEdits::Applied> applied;
        EXPECT_EQ(failureOf([&] { applied = edits.apply(held); }), c.failure);
        if (!applied) continue;
        EXPECT_EQ(applied->interception.id, held.id);
        EXPECT_EQ(applied->interception.transactionId, held.transactionId);
        EXPECT_EQ(applied->interception.matchedRule, held.matchedRule);
        EXPECT_EQ(applied->removedContentEncoding, c.removedContentEncoding);
        if (c.check) c.check(applied->interception);
    }
}
