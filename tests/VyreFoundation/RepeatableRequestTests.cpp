#include <gtest/gtest.h>

#include "FoundationTestSupport.hpp"
#include "ProxyEngine/TrafficTestSupport.hpp"
#include "VyreFoundation/Requests/RepeatableRequest.hpp"

namespace vyre {
namespace {

using testing::decodeFailure;
using testing::roundTrip;

const UUID kRequestID = *UUID::parse("6F1E2C3D-4B5A-4978-8695-A4B3C2D1E0F9");
const UUID kSavedID = *UUID::parse("00000000-0000-4000-8000-00000000000A");
const UUID kCaptureID = *UUID::parse("00000000-0000-4000-8000-00000000000C");

RepeatableRequest savedRequest() {
    RepeatableRequest request;
    request.id = kRequestID;
    request.source = RepeatableRequest::Source::saved(kSavedID);
    request.name = "Create order";
    request.method = "POST";
    request.urlString = "https://api.example.com/orders?dry={{dry}}";
    request.headers = {{"Content-Type", "application/json"}, {"X-Dup", "1"}, {"x-dup", "2"}};
    request.body = SharedBytes::copying("{\"qty\":2}");
    request.captures = {{kCaptureID, "orderID", VariableCapture::Kind::jsonPath, "$.id"}};
    return request;
}

TEST(RepeatableRequest, JSONFormIsExactAndReadsBack) {
    const RepeatableRequest request = savedRequest();
    EXPECT_EQ(encodeJSON(request),
              R"({"id":"6F1E2C3D-4B5A-4978-8695-A4B3C2D1E0F9","source":{"saved":{"_0":"00000000-0000-4000-8000-00000000000A"}},)"
              R"("name":"Create order","method":"POST","urlString":"https:\/\/api.example.com\/orders?dry={{dry}}",)"
              R"("headers":[{"name":"Content-Type","value":"application\/json"},{"name":"X-Dup","value":"1"},)"
              R"({"name":"x-dup","value":"2"}],"body":"eyJxdHkiOjJ9",)"
              R"("captures":[{"id":"00000000-0000-4000-8000-00000000000C","variable":"orderID","kind":"json","expression":"$.id"}]})");
    EXPECT_EQ(roundTrip(request), request);

    RepeatableRequest replay = request;
    replay.source = RepeatableRequest::Source::transaction();
    replay.body.reset();
    replay.captures.clear();
    const std::string text = encodeJSON(replay);
    EXPECT_NE(text.find(R"("source":{"transaction":{}})"), std::string::npos) << text;
    EXPECT_EQ(text.find("\"body\""), std::string::npos);
    EXPECT_TRUE(text.ends_with(R"("captures":[]})")) << text;
    EXPECT_EQ(roundTrip(replay), replay);
}

TEST(RepeatableRequest, OptionalKeysAndSourceCases) {
    const std::string head = R"({"id":"6F1E2C3D-4B5A-4978-8695-A4B3C2D1E0F9","name":"n","method":"GET","urlString":"u","headers":[])";
    const auto lenient = decodeJSON<RepeatableRequest>(head + R"(,"source":{"new":{},"other":1},"body":null})");
    EXPECT_EQ(lenient.source, RepeatableRequest::Source::fresh());
    EXPECT_EQ(lenient.body, std::nullopt);
    EXPECT_TRUE(lenient.captures.empty());
    EXPECT_TRUE(decodeJSON<RepeatableRequest>(head + R"(,"source":{"new":{}},"captures":null})").captures.empty());

    const struct {
        std::string tail;
        JSONDecodeError::Kind kind;
        std::string description;
    } failures[] = {
        {R"(,"source":{"new":{},"transaction":{}}})", JSONDecodeError::Kind::typeMismatch,
         "Invalid number of keys found, expected one."},
        {R"(,"source":{}})", JSONDecodeError::Kind::typeMismatch, "Invalid number of keys found, expected one."},
        {R"(,"source":{"saved":{}}})", JSONDecodeError::Kind::keyNotFound, ""},
        {"}", JSONDecodeError::Kind::keyNotFound, ""},
        {R"(,"source":{"new":{}},"captures":[{"id":"00000000-0000-4000-8000-00000000000C","variable":"v","kind":"xpath","expression":"e"}]})",
         JSONDecodeError::Kind::dataCorrupted, ""},
    };
    for (const auto& failure : failures) {
        SCOPED_TRACE(failure.tail);
        const auto error = decodeFailure<RepeatableRequest>(head + failure.tail);
        EXPECT_EQ(error.kind(), failure.kind);
        if (!failure.description.empty()) {
            EXPECT_EQ(error.description(), failure.description);
        }
    }
    EXPECT_EQ(decodeFailure<RepeatableRequest>(R"({"id":"6F1E2C3D-4B5A-4978-8695-A4B3C2D1E0F9","source":{"new":{}},)"
                                               R"("name":"n","method":"GET","urlString":"u","headers":[{"name":"a"}]})")
                  .kind(),
              JSONDecodeError::Kind::keyNotFound);
}

TEST(RepeatableRequest, EqualityCoversEveryFieldAndHeaderOrder) {
    const RepeatableRequest base = savedRequest();
    std::vector<std::function<void(RepeatableRequest&)>> changes = {
        [](auto& r) { r.id = UUID::random(); },
        [](auto& r) { r.source = RepeatableRequest::Source::saved(UUID::random()); },
        [](auto& r) { r.source = RepeatableRequest::Source::fresh(); },
        [](auto& r) { r.name += " "; },
        [](auto& r) { r.method = "post"; },
        [](auto& r) { r.urlString += "#"; },
        [](auto& r) { std::swap(r.headers[1], r.headers[2]); },
        [](auto& r) { r.body.reset(); },
        [](auto& r) { r.body = SharedBytes(); },
        [](auto& r) { r.captures[0].expression = "$.ID"; },
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        RepeatableRequest changed = base;
        changes[i](changed);
        EXPECT_NE(changed, base) << i;
    }
}

TEST(RepeatableRequest, URLNeedsHTTPSchemeAndHost) {
    const std::pair<const char*, bool> cases[] = {
        {"https://api.example.com/a", true},  {"HTTPS://api.example.com", true},   {"http://10.0.0.2:8080/x?y", true},
        {"http://[::1]:9090/", true},         {"ftp://files.example.com/a", false}, {"api.example.com/a", false},
        {"https://", false},                  {"https:///path", false},            {"not a url at all", false},
        {"", false},
    };
    for (const auto& [text, valid] : cases) {
        RepeatableRequest request;
        request.urlString = text;
        const auto url = request.url();
        EXPECT_EQ(url.has_value(), valid) << text;
        if (url) {
            EXPECT_EQ(url->absoluteString(), text);
        }
    }
}

TEST(RepeatableRequest, DefaultNameIsMethodAndDecodedPath) {
    const struct {
        const char* method;
        const char* url;
        const char* name;
    } cases[] = {
        {"POST", "https://api.example.com/v1/orders?dry=1#top", "POST /v1/orders"},
        {"GET", "https://api.example.com", "GET /"},
        {"GET", "https://api.example.com/caf%C3%A9/a%20b", "GET /café/a b"},
        {"DELETE", "not a url with spaces", "DELETE /"},
        {"get", "relative/path", "get relative/path"},
    };
    for (const auto& test : cases) EXPECT_EQ(RepeatableRequest::defaultName(test.method, test.url), test.name) << test.url;
}

TEST(RepeatableRequest, FromCapturedTransactionKeepsEveryHeader) {
    testing::RequestSpec spec;
    spec.method = "PUT";
    spec.url = "https://api.example.com?x=1";
    spec.headers = {{"Host", "api.example.com"}, {"Cookie", "a=1"}, {"cookie", "b=2"}, {"Content-Length", "3"}};
    spec.body = SharedBytes::copying("abc");
    const auto transaction = testing::makeTransaction(spec);

    const auto request = RepeatableRequest::fromTransaction(*transaction);
    EXPECT_EQ(request.id, transaction->id());
    EXPECT_EQ(request.source, RepeatableRequest::Source::transaction());
    EXPECT_EQ(request.name, "PUT /");
    EXPECT_EQ(request.method, "PUT");
    EXPECT_EQ(request.urlString, "https://api.example.com?x=1");
    EXPECT_EQ(request.headerPairs(), spec.headers);
    EXPECT_EQ(request.body, spec.body);
    EXPECT_TRUE(request.captures.empty());
    EXPECT_EQ(RepeatableRequest::fromTransaction(*transaction), request);
}

TEST(RepeatableRequest, FromParsedCurlCommand) {
    const auto parsed = CurlCommandParser::parse("curl -sS -H 'X-A: 1' -d 'q=1' 'https://api.example.com/search/items?x=2'");
    const auto request = RepeatableRequest::fromCurl(kRequestID, parsed);
    EXPECT_EQ(request.id, kRequestID);
    EXPECT_EQ(request.source, RepeatableRequest::Source::fresh());
    EXPECT_EQ(request.name, "POST /search/items");
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.urlString, "https://api.example.com/search/items?x=2");
    EXPECT_EQ(request.headers, (std::vector<OrderedRequestHeader>{{"X-A", "1"}, {"Content-Type", "application/x-www-form-urlencoded"}}));
    EXPECT_EQ(request.body, SharedBytes::copying("q=1"));
    EXPECT_TRUE(request.captures.empty());
}

}  // namespace
}  // namespace vyre
