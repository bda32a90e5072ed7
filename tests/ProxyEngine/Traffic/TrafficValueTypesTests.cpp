#include <gtest/gtest.h>

#include "JSONCodingTestSupport.hpp"
#include "ProxyEngine/Traffic/TrafficValueTypes.hpp"

using namespace vyre;

namespace {

using vyre::testing::roundTrip;

JSONDecodeError decodeFailureOf(std::string_view text, const std::function<void(const JSONReader&)>& read) {
    const JSONValue document = JSONValue::parse(text);
    try {
        read(JSONReader(document));
    } catch (const JSONDecodeError& error) {
        return error;
    }
    ADD_FAILURE() << "decoded: " << text;
    return JSONDecodeError(JSONDecodeError::Kind::typeMismatch, "", "");
}

}  // namespace

TEST(ContentType, ClassifiesContentTypeValues) {
    using K = ContentType::Kind;
    const struct {
        std::optional<std::string> value;
        ContentType expected;
    } cases[] = {
        {std::nullopt, K::unknown},
        {"", K::unknown},
        {";", K::unknown},
        {"Application/JSON; charset=UTF-8", K::json},
        {"application/vnd.api+json", K::json},
        {"application/problem+json", K::json},
        {"  text/html  ; charset=utf-8", K::html},
        {"TEXT/HTML", K::html},
        {"image/svg+xml", K::xml},
        {"application/atom+xml", K::xml},
        {"text/xml", K::xml},
        {"IMAGE/PNG", ContentType::image("png")},
        {"image/webp; q=0.9", ContentType::image("webp")},
        {"image/", ContentType::image("")},
        {"multipart/form-data; boundary=abc", K::multipartFormData},
        {"multipart/mixed", K::unknown},
        {"application/pdf", K::unknown},
        {"application/zip", K::unknown},
        {"text/css", K::plainText},
        {"text/javascript", K::plainText},
        {"text/csv", K::plainText},
        {"application/javascript", K::plainText},
        {"application/graphql", K::plainText},
        {"application/octet-stream", K::binary},
        {"application/x-www-form-urlencoded", K::formUrlEncoded},
        {"; application/json", K::json},
        {";charset=utf-8", K::unknown},
        {";;text/html;x", K::html},
    };
    for (const auto& c : cases) {
        const auto value = c.value ? std::optional<std::string_view>(*c.value) : std::nullopt;
        EXPECT_EQ(ContentType::fromMimeType(value), c.expected) << c.value.value_or("(absent)");
    }
}

TEST(ContentType, EqualityKindsAndNames) {
    EXPECT_NE(ContentType::image("png"), ContentType::image("PNG"));
    EXPECT_TRUE(ContentType::image("png").isSameKind(ContentType::image("")));
    EXPECT_FALSE(ContentType(ContentType::Kind::json).isSameKind(ContentType::Kind::xml));
    EXPECT_EQ(ContentType::image("gif").displayName(), "Image");
    EXPECT_EQ(ContentType(ContentType::Kind::formUrlEncoded).displayName(), "Form");
    const auto options = ContentType::filterOptions();
    ASSERT_EQ(options.size(), 8u);
    EXPECT_EQ(options[3], ContentType::image(""));
    EXPECT_EQ(options.back(), ContentType(ContentType::Kind::binary));
}

TEST(ContentType, KeyedJSONForm) {
    EXPECT_EQ(encodeJSON(ContentType(ContentType::Kind::multipartFormData)), R"({"multipartFormData":{}})");
    EXPECT_EQ(encodeJSON(ContentType::image("png")), R"({"image":{"_0":"png"}})");
    EXPECT_EQ(decodeJSON<ContentType>(R"({"image":{"_0":"gif"},"other":1})"), ContentType::image("gif"));
    EXPECT_EQ(roundTrip(ContentType(ContentType::Kind::unknown)), ContentType(ContentType::Kind::unknown));

    for (const char* text : {R"({"json":{},"xml":{}})", R"({})", R"({"nope":{}})"}) {
        const auto error = decodeFailureOf(text, [](const JSONReader& r) { r.read<ContentType>(); });
        EXPECT_EQ(error.kind(), JSONDecodeError::Kind::typeMismatch) << text;
        EXPECT_EQ(error.description(), kInvalidNumberOfKeysDescription) << text;
    }
    EXPECT_THROW(decodeJSON<ContentType>(R"({"image":{}})"), JSONDecodeError);
    EXPECT_THROW(decodeJSON<ContentType>(R"({"json":true})"), JSONDecodeError);
}

TEST(TrafficValueTypes, RawValuesAreExact) {
    EXPECT_EQ(fromRawValue<ConnectionState>("responseHeaderReceived"), ConnectionState::responseHeaderReceived);
    EXPECT_EQ(fromRawValue<HighlightColor>("Red"), std::nullopt);
    EXPECT_EQ(fromRawValue<HighlightColor>("gray"), HighlightColor::gray);
    EXPECT_EQ(fromRawValue<WebSocketMessage::Opcode>("continuation"), WebSocketMessage::Opcode::continuation);
    EXPECT_EQ(fromRawValue<WebSocketMessage::Direction>("received"), WebSocketMessage::Direction::received);
    EXPECT_EQ(rawValue(kAllHighlightColors.front()), "red");
    EXPECT_EQ(rawValue(kAllHighlightColors.back()), "gray");

    EXPECT_EQ(encodeJSON(ConnectionState::webSocket), R"("webSocket")");
    const auto error = decodeFailureOf(R"("Completed")", [](const JSONReader& r) { r.read<ConnectionState>(); });
    EXPECT_EQ(error.kind(), JSONDecodeError::Kind::dataCorrupted);
}

TEST(TrafficValueTypes, WebSocketMessageJSON) {
    const WebSocketMessage message{*UUID::parse("6F1D2A8C-0000-4000-8000-00000000000A"), Date{12.5},
                                   WebSocketMessage::Direction::received, WebSocketMessage::Opcode::binary,
                                   SharedBytes(std::string("\x00\x01\xff", 3))};
    EXPECT_EQ(encodeJSON(message),
              R"({"id":"6F1D2A8C-0000-4000-8000-00000000000A","timestamp":12.5,"direction":"received","opcode":"binary","payload":"AAH\/"})");
    EXPECT_EQ(roundTrip(message), message);
    EXPECT_THROW(decodeJSON<WebSocketMessage>(R"({"id":"6F1D2A8C-0000-4000-8000-00000000000A","timestamp":1,"direction":"sent","opcode":"text"})"),
                 JSONDecodeError);
}

TEST(TrafficValueTypes, ModifiedResponseLeavesOutAbsentValues) {
    ModifiedResponse bare;
    bare.statusCode = 204;
    EXPECT_EQ(encodeJSON(bare), R"({"statusCode":204,"headers":[]})");

    ModifiedResponse full;
    full.statusCode = 200;
    full.statusMessage = "OK";
    full.headers = {{"A", "1"}, {"A", "2"}, {"", ""}};
    full.body = SharedBytes(std::string("hi"));
    const std::string text = encodeJSON(full);
    EXPECT_EQ(text, R"({"statusCode":200,"statusMessage":"OK","headers":[["A","1"],["A","2"],["",""]],"body":"aGk="})");
    const auto back = decodeJSON<ModifiedResponse>(text);
    EXPECT_EQ(back.statusMessage, full.statusMessage);
    EXPECT_EQ(back.headers, full.headers);
    EXPECT_EQ(back.body, full.body);

    const auto nulls = decodeJSON<ModifiedResponse>(R"({"statusCode":500,"statusMessage":null,"headers":[],"body":null,"x":1})");
    EXPECT_FALSE(nulls.statusMessage);
    EXPECT_FALSE(nulls.body);
}

