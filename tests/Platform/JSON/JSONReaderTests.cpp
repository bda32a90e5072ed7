#include <gtest/gtest.h>

#include <functional>

#include "Platform/JSON/JSONReader.hpp"
#include "Platform/JSON/JSONWriter.hpp"

using namespace vyre;

namespace {

// A model shaped like the wire's structures: required and optional fields,
// a nested list of structures and a keyed enumeration.
struct Header {
    std::string name;
    std::string value;
    friend bool operator==(const Header&, const Header&) = default;
};

struct Source {
    enum class Kind { fresh, transaction, saved } kind = Kind::fresh;
    std::optional<UUID> id;  // transaction and saved
    friend bool operator==(const Source&, const Source&) = default;
};

struct Request {
    UUID id;
    Date createdAt;
    std::optional<std::string> note;
    std::int64_t statusCode = 0;
    double timeout = 0;
    std::vector<Header> headers;
    Source source;
    friend bool operator==(const Request&, const Request&) = default;
};

}  // namespace

template <>
struct vyre::JSONCoding<Header> {
    static void write(JSONWriter& w, const Header& h) { w.beginObject().member("name", h.name).member("value", h.value).endObject(); }
    static Header read(const JSONReader& json) { return {json.read<std::string>("name"), json.read<std::string>("value")}; }
};

template <>
struct vyre::JSONCoding<Source> {
    static constexpr std::string_view kCases[] = {"new", "transaction", "saved"};
    static void write(JSONWriter& w, const Source& s) {
        if (s.kind == Source::Kind::fresh) {
            w.emptyCase("new");
            return;
        }
        w.beginCase(kCases[static_cast<std::size_t>(s.kind)]);
        w.memberIfPresent("_0", s.id);
        w.endCase();
    }
    static Source read(const JSONReader& json) {
        const auto c = json.keyedCase(kCases);
        Source source{static_cast<Source::Kind>(c.index), std::nullopt};
        if (source.kind != Source::Kind::fresh) source.id = c.values.read<UUID>("_0");
        return source;
    }
};

template <>
struct vyre::JSONCoding<Request> {
    static void write(JSONWriter& w, const Request& r) {
        w.beginObject()
            .member("id", r.id)
            .member("createdAt", r.createdAt)
            .memberIfPresent("note", r.note)
            .member("statusCode", r.statusCode)
            .member("timeout", r.timeout)
            .member("headers", r.headers)
            .member("source", r.source)
            .endObject();
    }
    static Request read(const JSONReader& json) {
        return {json.read<UUID>("id"),          json.read<Date>("createdAt"),
                json.readIfPresent<std::string>("note"), json.read<std::int64_t>("statusCode"),
                json.read<double>("timeout"),   json.read<std::vector<Header>>("headers"),
                json.read<Source>("source")};
    }
};

namespace {

const UUID kID = *UUID::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF");

}  // namespace

TEST(JSONModelCoding, RoundTrips) {
    const Request cases[] = {
        {kID, Date{1.5}, "a/b", 200, 30, {{"Accept", "*/*"}, {"X", ""}}, {Source::Kind::saved, kID}},
        {kID, Date{0}, std::nullopt, -1, 0.25, {}, {}},
        {kID, Date{7e8}, "", 0, 1, {}, {Source::Kind::transaction, kID}},
    };
    for (const auto& request : cases) {
        for (const JSONWriteOptions options : {JSONWriteOptions{}, JSONWriteOptions{.prettyPrinted = true, .sortedKeys = true}}) {
            const std::string text = encodeJSON(request, options);
            SCOPED_TRACE(text);
            EXPECT_EQ(decodeJSON<Request>(text), request);
        }
    }
    EXPECT_EQ(encodeJSON(cases[1]),
              R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","createdAt":0,"statusCode":-1,"timeout":0.25,"headers":[],"source":{"new":{}}})");
}

TEST(JSONModelCoding, TypedReadsAccept) {
    const JSONValue document = JSONValue::parse(R"({
        "whole": 2.0, "int": 7, "lower": "6f9619ff-8b86-d011-b42d-00c04fc964ff", "date": 3, "fraction": 0.5,
        "null": null, "list": [1, null], "map": {"b": true, "a": false}, "small": 255
    })");
    const JSONReader json(document);
    EXPECT_EQ(json.read<std::int64_t>("whole"), 2);
    EXPECT_EQ(json.read<int>("int"), 7);
    EXPECT_EQ(json.read<std::uint8_t>("small"), 255);
    EXPECT_EQ(json.read<double>("int"), 7.0);
    EXPECT_EQ(json.read<UUID>("lower"), kID);
    EXPECT_EQ(json.read<Date>("date"), Date{3});
    EXPECT_EQ(json.read<Date>("fraction"), Date{0.5});
    EXPECT_EQ(json.readIfPresent<std::string>("null"), std::nullopt);
    EXPECT_EQ(json.readIfPresent<std::string>("missing"), std::nullopt);
    EXPECT_EQ(json.readIfPresent<std::int64_t>("int"), 7);
    EXPECT_FALSE(json.contains("null"));
    EXPECT_TRUE(json.contains("int"));
    EXPECT_EQ(json.read<JSONValue>("null"), JSONValue());
    EXPECT_EQ((json.read<std::vector<std::optional<int>>>("list")), (std::vector<std::optional<int>>{1, std::nullopt}));
    EXPECT_EQ((json.read<std::map<std::string, bool>>("map")), (std::map<std::string, bool>{{"a", false}, {"b", true}}));
}

TEST(JSONModelCoding, ErrorsNameTheKeyPath) {
    struct Case {
        const char* document;
        std::function<void(const JSONReader&)> read;
        JSONDecodeError::Kind kind;
        const char* message;
    };
    using Kind = JSONDecodeError::Kind;
    const Case cases[] = {
        {R"({"a":"x"})", [](const JSONReader& j) { j.read<std::int64_t>("a"); }, Kind::typeMismatch,
         "$.a: Expected integer but found string."},
        {R"({})", [](const JSONReader& j) { j.read<std::string>("url"); }, Kind::keyNotFound,
         "$.url: No value associated with key \"url\"."},
        {R"({"url":null})", [](const JSONReader& j) { j.read<std::string>("url"); }, Kind::valueNotFound,
         "$.url: Expected string but found null."},
        {R"({"b":1})", [](const JSONReader& j) { j.read<bool>("b"); }, Kind::typeMismatch,
         "$.b: Expected bool but found integer."},
        {R"({"d":"1"})", [](const JSONReader& j) { j.read<double>("d"); }, Kind::typeMismatch,
         "$.d: Expected number but found string."},
        {R"({"n":2.5})", [](const JSONReader& j) { j.read<std::int64_t>("n"); }, Kind::dataCorrupted,
         "$.n: Number 2.5 is not a whole number within the 64-bit range."},
        {R"({"n":1e19})", [](const JSONReader& j) { j.read<std::int64_t>("n"); }, Kind::dataCorrupted,
         "$.n: Number 1e+19 is not a whole number within the 64-bit range."},
        {R"({"n":300})", [](const JSONReader& j) { j.read<std::uint8_t>("n"); }, Kind::dataCorrupted,
         "$.n: Number 300 is out of range."},
        {R"({"n":-1})", [](const JSONReader& j) { j.read<std::uint32_t>("n"); }, Kind::dataCorrupted,
         "$.n: Number -1 is out of range."},
        {R"({"p":{"items":[{"id":"6F9619FF"}]}})",
         [](const JSONReader& j) { j.member("p").member("items").elements()[0].read<UUID>("id"); },
         Kind::dataCorrupted, "$.p.items[0].id: Attempted to decode UUID from invalid UUID string."},
        {R"([1])", [](const JSONReader& j) { j.member("a"); }, Kind::typeMismatch, "$: Expected object but found array."},
        {R"({"a":{}})", [](const JSONReader& j) { j.read<std::vector<int>>("a"); }, Kind::typeMismatch,
         "$.a: Expected array but found object."},
        {R"({"list":[1,"x"]})", [](const JSONReader& j) { j.read<std::vector<int>>("list"); }, Kind::typeMismatch,
         "$.list[1]: Expected integer but found string."},
        {R"({"weird key":{"a.b":1}})", [](const JSONReader& j) { j.member("weird key").read<std::string>("a.b"); },
         Kind::typeMismatch, R"($["weird key"]["a.b"]: Expected string but found integer.)"},
        {R"({"headers":[{"name":"a"}]})", [](const JSONReader& j) { j.read<std::vector<Header>>("headers"); },
         Kind::keyNotFound, "$.headers[0].value: No value associated with key \"value\"."},
        {R"({"kind":"x"})", [](const JSONReader& j) { j.member("kind").fail("Unknown kind \"x\"."); },
         Kind::dataCorrupted, "$.kind: Unknown kind \"x\"."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const JSONValue document = JSONValue::parse(c.document);
        try {
            c.read(JSONReader(document));
            ADD_FAILURE() << "read";
        } catch (const JSONDecodeError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

TEST(JSONKeyedEnum, ReadsTheOneCaseAmongKnownNames) {
    struct Case {
        const char* document;
        std::optional<std::string_view> caseName;  // nothing: "Invalid number of keys"
    };
    const Case cases[] = {
        {R"({"json":{}})", "json"},
        {R"({"image":{"_0":"gif"}})", "image"},
        {R"({"json":{},"other":1})", "json"},
        {R"({"xml":{"ignored":1}})", "xml"},
        {R"({})", std::nullopt},
        {R"({"json":{},"xml":{}})", std::nullopt},
        {R"({"other":{}})", std::nullopt},
        {R"({"Json":{}})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        const JSONValue document = JSONValue::parse(c.document);
        const JSONReader json(document);
        if (c.caseName) {
            const auto found = json.keyedCase({"json", "xml", "image"});
            EXPECT_EQ(found.name, *c.caseName);
            EXPECT_EQ(found.values.path(), "$." + std::string(*c.caseName));
            if (found.name == "image") {
                EXPECT_EQ(found.values.read<std::string>("_0"), "gif");
            }
            continue;
        }
        try {
            json.keyedCase({"json", "xml", "image"});
            ADD_FAILURE() << "read";
        } catch (const JSONDecodeError& error) {
            EXPECT_EQ(error.kind(), JSONDecodeError::Kind::typeMismatch);
            EXPECT_EQ(error.description(), "Invalid number of keys found, expected one.");
            EXPECT_EQ(error.path(), "$");
        }
    }
}

TEST(JSONKeyedEnum, CaseValueMustBeAnObject) {
    struct Case {
        const char* document;
        const char* message;
    };
    const Case cases[] = {
        {R"({"json":1})", "$.json: Expected object but found integer."},
        {R"({"json":null})", "$.json: Expected object but found null."},
        {R"("json")", "$: Expected object but found string."},
        {R"({"source":{"saved":{}}})", "$.source.saved._0: No value associated with key \"_0\"."},
        {R"({"source":{"saved":{"_0":"x"},"new":{}}})", "$.source: Invalid number of keys found, expected one."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        const JSONValue document = JSONValue::parse(c.document);
        try {
            const JSONReader json(document);
            if (document["source"]) {
                json.read<Source>("source");
            } else {
                json.keyedCase({"json"});
            }
            ADD_FAILURE() << "read";
        } catch (const JSONDecodeError& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

TEST(JSONKeyedEnum, RoundTrips) {
    const Source cases[] = {{}, {Source::Kind::transaction, kID}, {Source::Kind::saved, kID}};
    for (const auto& source : cases) {
        const std::string text = encodeJSON(source);
        SCOPED_TRACE(text);
        EXPECT_EQ(decodeJSON<Source>(text), source);
        EXPECT_EQ(JSONValue::parse(text).objectValue()->size(), 1u);
    }
}

TEST(JSONData, WritesBase64AndReadsItBack) {
    const std::string bytes("\x00\x01\xFE\xFF/body", 9);
    JSONWriter writer;
    writer.beginObject().key("body").data(bytes).endObject();
    const std::string text = writer.finish();
    EXPECT_EQ(text, R"({"body":"AAH+\/y9ib2R5"})");

    const JSONValue document = JSONValue::parse(text);
    EXPECT_EQ(JSONReader(document).member("body").readData(), bytes);

    const JSONValue bad = JSONValue::parse(R"({"body":"not base64"})");
    try {
        JSONReader(bad).member("body").readData();
        FAIL() << "expected an error";
    } catch (const JSONDecodeError& error) {
        EXPECT_EQ(error.kind(), JSONDecodeError::Kind::dataCorrupted);
        EXPECT_EQ(error.path(), "$.body");
    }
}
