#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "Platform/JSON/JSONWriter.hpp"

using namespace vyre;

namespace {

// One document exercising every container shape, written by hand.
void writeSample(JSONWriter& writer) {
    writer.beginObject();
    writer.member("type", "call");
    writer.member("url", "https://a.test/x");
    writer.key("list").beginArray().value(1).beginObject().member("k", true).member("a10", 2.5).member("a9", nullptr).endObject().endArray();
    writer.key("empty").beginObject().endObject();
    writer.key("none").beginArray().endArray();
    writer.member("json", JSONValue(JSONObject{{"b", "x/y"}, {"a", JSONArray{}}}));
    writer.endObject();
}

std::string sample(JSONWriteOptions options) {
    JSONWriter writer(options);
    writeSample(writer);
    return writer.finish();
}

}  // namespace

TEST(JSONWriter, OptionForms) {
    struct Case {
        const char* name;
        JSONWriteOptions options;
        std::string expected;
    };
    const Case cases[] = {
        {"model default: members in order, slashes escaped",
         {},
         R"({"type":"call","url":"https:\/\/a.test\/x","list":[1,{"k":true,"a10":2.5,"a9":null}],"empty":{},"none":[],"json":{"a":[],"b":"x\/y"}})"},
        {"slashes as is",
         {.withoutEscapingSlashes = true},
         R"({"type":"call","url":"https://a.test/x","list":[1,{"k":true,"a10":2.5,"a9":null}],"empty":{},"none":[],"json":{"a":[],"b":"x/y"}})"},
        {"sorted keys",
         {.sortedKeys = true},
         R"({"empty":{},"json":{"a":[],"b":"x\/y"},"list":[1,{"a9":null,"a10":2.5,"k":true}],"none":[],"type":"call","url":"https:\/\/a.test\/x"})"},
        {"pretty",
         {.prettyPrinted = true},
         "{\n"
         "  \"type\" : \"call\",\n"
         "  \"url\" : \"https:\\/\\/a.test\\/x\",\n"
         "  \"list\" : [\n"
         "    1,\n"
         "    {\n"
         "      \"k\" : true,\n"
         "      \"a10\" : 2.5,\n"
         "      \"a9\" : null\n"
         "    }\n"
         "  ],\n"
         "  \"empty\" : {},\n"
         "  \"none\" : [],\n"
         "  \"json\" : {\n"
         "    \"a\" : [],\n"
         "    \"b\" : \"x\\/y\"\n"
         "  }\n"
         "}"},
        {"pretty, sorted, slashes as is",
         {.prettyPrinted = true, .sortedKeys = true, .withoutEscapingSlashes = true},
         "{\n"
         "  \"empty\" : {},\n"
         "  \"json\" : {\n"
         "    \"a\" : [],\n"
         "    \"b\" : \"x/y\"\n"
         "  },\n"
         "  \"list\" : [\n"
         "    1,\n"
         "    {\n"
         "      \"a9\" : null,\n"
         "      \"a10\" : 2.5,\n"
         "      \"k\" : true\n"
         "    }\n"
         "  ],\n"
         "  \"none\" : [],\n"
         "  \"type\" : \"call\",\n"
         "  \"url\" : \"https://a.test/x\"\n"
         "}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = sample(c.options);
        EXPECT_EQ(text, c.expected);
        // Every form reads back as the same value.
        EXPECT_EQ(JSONValue::parse(text), JSONValue::parse(sample({})));
    }
}

TEST(JSONWriter, ModelValues) {
    const auto id = *UUID::parse("6f9619ff-8b86-d011-b42d-00c04fc964ff");
    JSONWriter writer;
    writer.beginObject()
        .member("id", id)
        .member("at", Date{12.5})
        .member("whole", Date{3})
        .memberIfPresent("absent", std::optional<int>())
        .memberIfPresent("present", std::optional<std::string>("p"))
        .member("nullable", std::optional<int>())
        .member("ids", std::vector<UUID>{id})
        .member("map", std::map<std::string, std::vector<int>>{{"b", {1}}, {"a", {}}})
        .member("count", std::size_t(3))
        .member("char", std::string_view("c"))
        .endObject();
    EXPECT_EQ(writer.finish(),
              R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","at":12.5,"whole":3,"present":"p","nullable":null,)"
              R"("ids":["6F9619FF-8B86-D011-B42D-00C04FC964FF"],"map":{"a":[],"b":[1]},"count":3,"char":"c"})");
    EXPECT_EQ(encodeJSON(std::vector<std::string>{"a/b"}), R"(["a\/b"])");
    EXPECT_EQ(encodeJSON(2.0), "2");
}

TEST(JSONWriter, KeyedEnumCases) {
    struct Case {
        std::function<void(JSONWriter&)> write;
        const char* expected;
    };
    const Case cases[] = {
        {[](JSONWriter& w) { w.emptyCase("stopProxy"); }, R"({"stopProxy":{}})"},
        {[](JSONWriter& w) { w.beginCase("hello").member("revision", 13).endCase(); }, R"({"hello":{"revision":13}})"},
        {[](JSONWriter& w) { w.beginCase("image").member("_0", "gif").endCase(); }, R"({"image":{"_0":"gif"}})"},
        {[](JSONWriter& w) {
             w.beginCase("failed").key("_0").beginCase("other").member("_0", "T").endCase().endCase();
         },
         R"({"failed":{"_0":{"other":{"_0":"T"}}}})"},
    };
    for (const auto& c : cases) {
        JSONWriter writer;
        c.write(writer);
        EXPECT_EQ(writer.finish(), c.expected);
    }
}

TEST(JSONWriter, NonFiniteNumbersFail) {
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        JSONWriter writer;
        writer.beginArray();
        EXPECT_THROW(writer.value(bad), JSONEncodeError);
        JSONWriter other;
        EXPECT_THROW(other.value(JSONValue(JSONArray{1, bad})), JSONEncodeError);
    }
}

TEST(JSONWriter, MisuseIsRefused) {
    const std::function<void(JSONWriter&)> misuses[] = {
        [](JSONWriter& w) { w.beginObject().value(1); },
        [](JSONWriter& w) { w.beginObject().key("a").key("b"); },
        [](JSONWriter& w) { w.beginObject().key("a").endObject(); },
        [](JSONWriter& w) { w.beginArray().key("a"); },
        [](JSONWriter& w) { w.beginArray().endObject(); },
        [](JSONWriter& w) { w.beginObject().endArray(); },
        [](JSONWriter& w) { w.endArray(); },
        [](JSONWriter& w) { w.value(1).value(2); },
        [](JSONWriter& w) { w.beginArray().finish(); },
        [](JSONWriter& w) { w.finish(); },
    };
    for (const auto& misuse : misuses) {
        for (bool sorted : {false, true}) {
            JSONWriter writer({.sortedKeys = sorted});
            EXPECT_THROW(misuse(writer), std::logic_error);
        }
    }
}
