#include <gtest/gtest.h>

#include "Platform/JSON/JSONReader.hpp"
#include "Platform/JSON/JSONWriter.hpp"
#include "VyreMCPProtocol/Tools/ToolModel.hpp"

using namespace vyre;

namespace {

ToolDefinition sampleDefinition() {
    return ToolDefinition{
        .name = "list_things",
        .title = "List things",
        .description = "Lists things/stuff.",
        .inputSchema = JSONObject{{"type", "object"}, {"properties", JSONObject{}}},
        .isReadOnly = false,
        .isDestructive = true,
        .isOpenWorld = false,
        .meta = {},
    };
}

}  // namespace

TEST(ToolDefinitionJSON, WritesEveryMemberOfAWriteTool) {
    auto definition = sampleDefinition();
    definition.meta = JSONObject{{"anthropic/maxResultSizeChars", 500000}};
    EXPECT_EQ(definition.json().jsonString(),
              R"({"_meta":{"anthropic/maxResultSizeChars":500000},)"
              R"("annotations":{"destructiveHint":true,"openWorldHint":false,"readOnlyHint":false},)"
              R"("description":"Lists things/stuff.","inputSchema":{"properties":{},"type":"object"},)"
              R"("name":"list_things","title":"List things"})");
}

TEST(ToolDefinitionJSON, ReadOnlyToolNeverCarriesDestructiveHint) {
    auto definition = sampleDefinition();
    definition.isReadOnly = true;
    definition.isDestructive = true;
    definition.isOpenWorld = true;
    EXPECT_EQ(*definition.json()["annotations"], JSONValue(JSONObject{{"openWorldHint", true}, {"readOnlyHint", true}}));
}

TEST(ToolDefinitionJSON, TitleOnlyWhenSetAndMetaOnlyWhenNotEmpty) {
    auto definition = sampleDefinition();
    definition.title.reset();
    const JSONValue untitled = definition.json();
    EXPECT_FALSE(untitled.objectValue()->contains("title"));
    EXPECT_FALSE(untitled.objectValue()->contains("_meta"));

    definition.title = "";
    const JSONValue emptyTitle = definition.json();
    ASSERT_NE(emptyTitle["title"], nullptr);
    EXPECT_EQ(*emptyTitle["title"], JSONValue(""));
}

TEST(ToolDefinitionEquality, ComparesEveryField) {
    const auto base = sampleDefinition();
    EXPECT_EQ(base, sampleDefinition());

    auto other = base;
    other.inputSchema = JSONObject{{"properties", JSONObject{}}, {"type", "object"}};  // same map, other order
    EXPECT_EQ(base, other);
    other.meta.set("k", 1);
    EXPECT_NE(base, other);
    other = base;
    other.title.reset();
    EXPECT_NE(base, other);
    other = base;
    other.isOpenWorld = true;
    EXPECT_NE(base, other);
}

TEST(ToolAccessValues, NoneHasBothSwitchesOff) {
    EXPECT_EQ(ToolAccess::none, (ToolAccess{false, false}));
    EXPECT_NE(ToolAccess::none, (ToolAccess{true, false}));
    EXPECT_NE((ToolAccess{true, false}), (ToolAccess{false, true}));
}

TEST(ToolResultMCP, WritesOneTextBlockPerText) {
    EXPECT_EQ((ToolResult{{"a", "b"}, false}).mcpJSON().jsonString(),
              R"({"content":[{"text":"a","type":"text"},{"text":"b","type":"text"}],"isError":false})");
    EXPECT_EQ((ToolResult{{}, true}).mcpJSON().jsonString(), R"({"content":[],"isError":true})");
}

TEST(ToolResultMCP, RequiresAppStaysOutOfTheMCPForm) {
    const auto result = ToolResult::appRequired("list_rules");
    EXPECT_EQ(result.texts,
              std::vector<std::string>{"list_rules needs the Vyre app, which isn't open. Open Vyre, then try again."});
    EXPECT_TRUE(result.isError);
    EXPECT_TRUE(result.requiresApp);
    EXPECT_FALSE(result.mcpJSON().objectValue()->contains("requiresApp"));

    const auto error = ToolResult::error("boom");
    EXPECT_EQ(error, (ToolResult{{"boom"}, true, false}));
    EXPECT_NE(error, (ToolResult{{"boom"}, true, true}));
}

TEST(ToolResultMCP, ReadsResultObjectsBack) {
    struct Case {
        const char* json;
        std::optional<ToolResult> expected;
    };
    const Case cases[] = {
        {R"({"content":[{"type":"image"},{"text":"x"},"y",{"text":3}]})", ToolResult{{"x"}, false}},
        {R"({"content":[{"text":"a","type":"text"}],"isError":true})", ToolResult{{"a"}, true}},
        {R"({"content":[],"isError":"true"})", ToolResult{{}, false}},
        {R"({"isError":true})", std::nullopt},
        {R"({"content":{"text":"a"}})", std::nullopt},
        {R"(["content"])", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ToolResult::fromMCPJSON(JSONValue::parse(c.json)), c.expected) << c.json;
    }
}

TEST(ToolResultMCP, RoundTripsThroughItsMCPForm) {
    const ToolResult result{{"line \"one\"\n", "two/three", ""}, true};
    EXPECT_EQ(ToolResult::fromMCPJSON(JSONValue::parse(result.mcpJSON().jsonString())), result);
}

TEST(ClientIdentityCoding, NeedsBothStrings) {
    EXPECT_EQ(decodeJSON<ClientIdentity>(R"({"name":"x","version":"1"})"), (ClientIdentity{"x", "1"}));
    EXPECT_THROW(decodeJSON<ClientIdentity>(R"({"name":"x"})"), JSONDecodeError);
    EXPECT_THROW(decodeJSON<ClientIdentity>(R"({"name":"x","version":1})"), JSONDecodeError);
    EXPECT_THROW(decodeJSON<ClientIdentity>(R"({"name":null,"version":"1"})"), JSONDecodeError);
    EXPECT_EQ(encodeJSON(ClientIdentity{"claude-code", "2.1"}), R"({"name":"claude-code","version":"2.1"})");
}
