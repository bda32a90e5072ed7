#include <gtest/gtest.h>

#include <set>

#include "FakeControl.hpp"
#include "VyreMCPServer/Control/VyreRulesFile.hpp"

using namespace vyre;
using namespace vyre::testing;

namespace {

using Item = VyreRulesFile::Item;
using Folder = VyreRulesFile::Folder;

const std::string kNotARulesFile = "This isn't a Vyre rules file (.vyrerules).";

MapLocalRule mapLocalRule(int n) {
    MapLocalRule rule;
    rule.id = id(n);
    rule.isEnabled = false;
    rule.name = "Mock /v1/items";
    rule.matchPattern = "https://api.example.com/v1/items?page=*";
    rule.matchMethod = "GET";
    rule.responseSource = ResponseSource::inlineBody;
    rule.responseBody = R"({"items":[],"next":"https://api.example.com/v1/items?page=2"})";
    rule.responseContentType = "application/json";
    rule.statusCode = 203;
    rule.responseHeaders = {{"X-Mock", "1"}, {"Cache-Control", "no-store"}};
    rule.matchLimit = 3;
    return rule;
}

RewriteRule rewriteRule(int n) {
    RewriteRule rule;
    rule.id = id(n);
    rule.isEnabled = true;
    rule.name = "CORS";
    rule.matchMode = MatchMode::regex;
    rule.matchPattern = "api\\.example\\.com/.*";
    RewriteAction header;
    header.id = id(n + 50);
    header.type = RewriteActionType::addHeader;
    header.phase = RewritePhase::response;
    header.headerName = "Access-Control-Allow-Origin";
    header.headerValue = "*";
    RewriteAction status;
    status.id = id(n + 51);
    status.type = RewriteActionType::setStatusCode;
    status.statusCode = 418;
    rule.actions = {header, status};
    return rule;
}

MapLocalRule localFileRule(int n) {
    MapLocalRule rule;
    rule.id = id(n);
    rule.isEnabled = true;
    rule.name = "From disk";
    rule.responseSource = ResponseSource::localFile;
    rule.localPath = "/Users/someone/mock.json";
    rule.statusCode = 200;
    return rule;
}

// Top-level items: rule A, folder F (rule B, folder G (rule C)), rule D.
VyreRulesFile nestedFile() {
    VyreRulesFile file;
    file.items.push_back({AnyRule(breakpointRule(1, "A"))});
    Folder g{"G", false, {{AnyRule(rewriteRule(3))}}};
    Folder f{"F", true, {{AnyRule(mapLocalRule(2))}, {std::move(g)}}};
    file.items.push_back({std::move(f)});
    file.items.push_back({AnyRule(localFileRule(4))});
    return file;
}

std::string fileReadFailure(const std::string& text) {
    try {
        VyreRulesFile::read(text);
    } catch (const VyreRulesFile::ReadError& error) {
        return error.description();
    }
    return "";
}

std::string ruleEntry(const std::string& type, const std::string& rule) {
    return R"({"type":")" + type + R"(","rule":)" + rule + "}";
}
const std::string kBreakpoint =
    R"({"id":"00000000-0000-0000-0000-000000000001","isEnabled":true,"name":"A","matchMode":"glob",)"
    R"("interceptRequest":true,"interceptResponse":false})";

}  // namespace

TEST(RulesFile, WritesAndReadsBackEveryKindAndFolder) {
    const VyreRulesFile file = nestedFile();
    const std::string bytes = file.data();
    EXPECT_EQ(VyreRulesFile::read(bytes), file);

    // Pretty-printed, keys sorted at every level, slashes not escaped.
    EXPECT_NE(bytes.find('\n'), std::string::npos);
    EXPECT_EQ(bytes.find("\\/"), std::string::npos);
    EXPECT_NE(bytes.find("https://api.example.com/v1/items?page=2"), std::string::npos);
    EXPECT_LT(bytes.find("\"formatVersion\""), bytes.find("\"items\""));
    const JSONValue document = JSONValue::parse(bytes);
    EXPECT_EQ(document["formatVersion"]->intValue(), 1);
    const JSONArray& top = *document["items"]->arrayValue();
    ASSERT_EQ(top.size(), 3u);
    EXPECT_EQ(top[0].objectValue()->size(), 2u);  // rule entries hold only rule and type
    EXPECT_EQ(*top[0]["type"], JSONValue("breakpoint"));
    EXPECT_EQ(*top[1]["type"], JSONValue("folder"));
    EXPECT_EQ(*top[1]["enabled"], JSONValue(true));
    EXPECT_EQ(*top[1]["name"], JSONValue("F"));
    const JSONValue& mock = (*top[1]["items"]->arrayValue())[0];
    EXPECT_EQ(*mock["type"], JSONValue("map_local"));
    EXPECT_EQ(*(*mock["rule"])["responseSource"], JSONValue("inlineBody"));
    EXPECT_EQ(*(*mock["rule"])["matchLimit"], JSONValue(3));
    const JSONValue& cors = (*(*top[1]["items"]->arrayValue())[1]["items"]->arrayValue())[0];
    EXPECT_EQ(*cors["type"], JSONValue("rewrite"));
    EXPECT_EQ(*(*(*cors["rule"])["actions"]->arrayValue())[1]["type"], JSONValue("setStatusCode"));
    EXPECT_EQ(*(*top[2]["rule"])["localPath"], JSONValue("/Users/someone/mock.json"));
    // Keys of a folder entry come sorted.
    const std::size_t folderAt = bytes.find("\"enabled\"");
    EXPECT_LT(folderAt, bytes.find("\"name\" : \"F\""));

    // An empty file writes an empty list and reads back empty.
    const std::string empty = VyreRulesFile{}.data();
    EXPECT_EQ(JSONValue::parse(empty), JSONValue(JSONObject{{"formatVersion", 1}, {"items", JSONArray{}}}));
    EXPECT_EQ(VyreRulesFile::read(empty), VyreRulesFile{});
}

TEST(RulesFile, ReadsOnlyFilesItUnderstands) {
    struct Case {
        const char* title;
        std::string text;
        std::string failure;  // empty: read
    };
    const std::string b = ruleEntry("breakpoint", kBreakpoint);
    const std::vector<Case> cases = {
        {"a newer version, whatever it holds", R"({"formatVersion":2,"items":[{"type":"group"}]})",
         "This rules file is from a newer Vyre (format 2). Update Vyre to import it."},
        {"a much newer version", R"({"formatVersion":40,"items":"x"})",
         "This rules file is from a newer Vyre (format 40). Update Vyre to import it."},
        {"version 0 reads like 1", R"({"formatVersion":0,"items":[)" + b + "]}", ""},
        {"a negative version reads like 1", R"({"formatVersion":-3,"items":[]})", ""},
        {"a whole double version", R"({"formatVersion":1.0,"items":[]})", ""},
        {"not JSON", "formatVersion: 1", kNotARulesFile},
        {"not UTF-8", "{\"formatVersion\":1,\"items\":[],\"x\":\"\xff\"}", kNotARulesFile},
        {"a JSON array", R"([{"formatVersion":1}])", kNotARulesFile},
        {"no formatVersion", R"({"items":[]})", kNotARulesFile},
        {"formatVersion as text", R"({"formatVersion":"1","items":[]})", kNotARulesFile},
        {"a fractional formatVersion", R"({"formatVersion":1.5,"items":[]})", kNotARulesFile},
        {"no items", R"({"formatVersion":1})", kNotARulesFile},
        {"items that are no list", R"({"formatVersion":1,"items":{}})", kNotARulesFile},
        {"an unknown entry type", R"({"formatVersion":1,"items":[{"type":"group","items":[]}]})", kNotARulesFile},
        {"an entry without type", R"({"formatVersion":1,"items":[{"rule":)" + kBreakpoint + "}]}", kNotARulesFile},
        {"a rule entry without rule", R"({"formatVersion":1,"items":[{"type":"breakpoint"}]})", kNotARulesFile},
        {"a rule the model does not read", R"({"formatVersion":1,"items":[{"type":"breakpoint","rule":{"id":"x"}}]})",
         kNotARulesFile},
        {"a rule of another kind's shape", R"({"formatVersion":1,"items":[)" + ruleEntry("rewrite", kBreakpoint) + "]}",
         kNotARulesFile},
        {"a folder without items", R"({"formatVersion":1,"items":[{"type":"folder","name":"F"}]})", kNotARulesFile},
        {"a folder without name", R"({"formatVersion":1,"items":[{"type":"folder","items":[]}]})", kNotARulesFile},
        {"a bad entry deep down",
         R"({"formatVersion":1,"items":[{"type":"folder","name":"F","items":[{"type":"folder","name":"G","items":[)"
         R"({"type":"map_local","rule":{}}]}]}]})",
         kNotARulesFile},
        {"a folder without enabled", R"({"formatVersion":1,"items":[{"type":"folder","name":"F","items":[]}]})", ""},
        {"unknown keys are ignored", R"({"formatVersion":1,"exportedBy":"x","items":[)" + b + "]}", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(fileReadFailure(c.text), c.failure);
    }
    // A folder entry without `enabled` is switched on.
    const auto file = VyreRulesFile::read(R"({"formatVersion":1,"items":[{"type":"folder","name":"F","items":[]}]})");
    ASSERT_EQ(file.items.size(), 1u);
    EXPECT_TRUE(std::get<Folder>(file.items[0].value).isEnabled);
    // The reader takes the rule models' older forms: a map local rule without a mode or source.
    const auto older = VyreRulesFile::read(
        R"({"formatVersion":1,"items":[{"type":"map_local","rule":{"id":"00000000-0000-0000-0000-000000000002",)"
        R"("isEnabled":true,"name":"Old","localPath":"","statusCode":200}}]})");
    const auto* old = older.allRules().at(0).as<MapLocalRule>();
    ASSERT_TRUE(old);
    EXPECT_EQ(old->matchMode, MatchMode::glob);
    EXPECT_EQ(old->responseSource, ResponseSource::localFile);
}

TEST(RulesFile, FlattensCountsAndRenewsIDs) {
    const VyreRulesFile file = nestedFile();
    std::vector<std::string> names;
    for (const auto& rule : file.allRules()) names.push_back(rule.name());
    EXPECT_EQ(names, (std::vector<std::string>{"A", "Mock /v1/items", "CORS", "From disk"}));
    EXPECT_EQ(file.ruleCount(), 4);
    EXPECT_EQ(file.folderCount(), 2);
    EXPECT_EQ(VyreRulesFile{}.ruleCount(), 0);
    VyreRulesFile onlyFolders;
    onlyFolders.items.push_back({Folder{"F", true, {{Folder{"G", true, {}}}}}});
    EXPECT_EQ(onlyFolders.ruleCount(), 0);
    EXPECT_EQ(onlyFolders.folderCount(), 2);

    const VyreRulesFile fresh = file.withFreshIDs();
    const auto before = file.allRules();
    const auto after = fresh.allRules();
    ASSERT_EQ(after.size(), before.size());
    std::set<UUID> ids;
    for (std::size_t i = 0; i < after.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NE(after[i].id(), before[i].id());
        ids.insert(after[i].id());
        // Everything but the id is kept, a rewrite rule's action ids too.
        EXPECT_EQ(VyreRulesFile::withFreshID(after[i], before[i].id()), before[i]);
    }
    EXPECT_EQ(ids.size(), 4u);
    // The structure and the folders stay.
    ASSERT_EQ(fresh.items.size(), 3u);
    const auto& f = std::get<Folder>(fresh.items[1].value);
    EXPECT_EQ(f.name, "F");
    EXPECT_TRUE(f.isEnabled);
    const auto& g = std::get<Folder>(f.items[1].value);
    EXPECT_EQ(g.name, "G");
    EXPECT_FALSE(g.isEnabled);
    EXPECT_EQ(fresh.folderCount(), 2);
}
