#include <gtest/gtest.h>

#include <functional>

#include "ControlTestSupport.hpp"
#include "FakeRuleControl.hpp"

using namespace vyre;
using namespace vyre::testing;

namespace {

using Folder = VyreRulesFile::Folder;

const std::string kFolderOffNote = "The folder is off. Check the rules with list_rules, then turn it on with set_rule_enabled.";

MapLocalRule fromDisk(int n, std::string name) {
    MapLocalRule rule;
    rule.id = id(n);
    rule.isEnabled = true;
    rule.name = std::move(name);
    rule.responseSource = ResponseSource::localFile;
    rule.localPath = "/home/someone/mock.json";
    rule.statusCode = 200;
    return rule;
}

// Breakpoint A at the top; folder Fixtures (off) holding the file rule
// "From disk" and folder Inner with breakpoint B.
VyreRulesFile spaceFile() {
    VyreRulesFile file;
    file.items.push_back({AnyRule(breakpointRule(1, "A"))});
    Folder inner{"Inner", true, {{AnyRule(breakpointRule(2, "B"))}}};
    file.items.push_back({Folder{"Fixtures", false, {{AnyRule(fromDisk(3, "From disk"))}, {std::move(inner)}}}});
    return file;
}

std::string summary(int rules, int folders) {
    return R"({"file_extension":"vyrerules","folder_count":)" + std::to_string(folders) + R"(,"rule_count":)" +
           std::to_string(rules) + R"(,"space":"Personal"})";
}

std::string importArguments(const std::string& fileText, const std::string& name) {
    return JSONValue(JSONObject{{"file", fileText}, {"name", name}}).jsonString();
}

std::string importedText(const std::string& name, int rules, const std::string& localFileRules = "") {
    return R"({"folder":{"agent_changes":false,"enabled":false,"id":")" + idText(300) + R"(","name":"Imported – )" +
           name + R"(","parent_id":")" + idText(7) + R"("},)" +
           (localFileRules.empty() ? "" : R"("local_file_rules":)" + localFileRules + ",") + R"("note":")" + kFolderOffNote +
           R"(","rule_count":)" + std::to_string(rules) + "}";
}

struct RulesFileCase {
    const char* title;
    std::string tool;
    std::string arguments;
    std::vector<std::string> texts;
    bool isError = false;
    std::vector<std::string> changes = {};
    std::function<void(FakeRuleControl&)> setUp = nullptr;
};

}  // namespace

TEST(RulesFileTools, ExportAndImportAnswerAndFailWithTheirTexts) {
    const std::string whole = spaceFile().data();
    VyreRulesFile folderFile;
    folderFile.items.push_back({Folder{"Mocks", true, spaceFile().items}});
    VyreRulesFile noFileRules;
    noFileRules.items.push_back({AnyRule(breakpointRule(1, "A"))});
    VyreRulesFile emptyFolders;
    emptyFolders.items.push_back({Folder{"F", true, {{Folder{"G", false, {}}}}}});
    const std::string notAFile = "This isn't a Vyre rules file (.vyrerules).";

    const std::vector<RulesFileCase> cases = {
        {"export_rules: an empty Space", "export_rules", "", {summary(0, 0), VyreRulesFile{}.data()}, false, {},
         [](FakeRuleControl& c) { c.spaceFile = VyreRulesFile{}; }},
        {"export_rules: the whole Space, while changing is off", "export_rules", R"({"folder_id":null})",
         {summary(3, 2), whole}, false, {}, [](FakeRuleControl& c) { c.allows = false; }},
        {"export_rules: one folder counts itself", "export_rules", R"({"folder_id":")" + lowercaseID(idText(8)) + R"("})",
         {summary(3, 3), folderFile.data()}},
        {"export_rules: a folder id that is no UUID", "export_rules", R"({"folder_id":"Mocks"})",
         {"`folder_id` must be a folder id from list_rules."}, true},
        {"export_rules: a folder id of another type", "export_rules", R"({"folder_id":8})",
         {"`folder_id` must be a string."}, true},
        {"export_rules: a folder the Space lacks", "export_rules", R"({"folder_id":")" + idText(77) + R"("})",
         {"No folder in the active Space has id " + idText(77) + ". Call list_rules for current ids."}, true},

        {"import_rules: a file rule is named, the name trimmed", "import_rules", importArguments(whole, " backup\n"),
         {importedText("backup", 3, R"(["From disk"])")}, false, {R"(importRules "backup" 3 rules by Claude Code)"}},
        {"import_rules: without file rules the member is absent", "import_rules",
         importArguments(noFileRules.data(), "one"), {importedText("one", 1)}, false,
         {R"(importRules "one" 1 rules by Claude Code)"}},
        {"import_rules: file comes first", "import_rules", "{}", {"`file` is required."}, true},
        {"import_rules: file null", "import_rules", R"({"file":null,"name":"x"})", {"`file` is required."}, true},
        {"import_rules: file of another type", "import_rules", R"({"file":{"formatVersion":1},"name":"x"})",
         {"`file` must be a string."}, true},
        {"import_rules: a name of spaces and line breaks", "import_rules", importArguments(whole, " \n "),
         {"`name` is required."}, true},
        {"import_rules: no name", "import_rules", R"({"file":"{}"})", {"`name` is required."}, true},
        {"import_rules: a newer file", "import_rules", importArguments(R"({"formatVersion":3})", "x"),
         {"This rules file is from a newer Vyre (format 3). Update Vyre to import it."}, true},
        {"import_rules: not a rules file", "import_rules", importArguments("[1,2]", "x"), {notAFile}, true},
        {"import_rules: only empty folders", "import_rules", importArguments(emptyFolders.data(), "x"),
         {"The file holds no rules."}, true},
        {"import_rules: a bad file is reported while changing is off", "import_rules",
         importArguments("not json", "x"), {notAFile}, true, {}, [](FakeRuleControl& c) { c.allows = false; }},
        {"import_rules: the gate", "import_rules", importArguments(whole, "x"), {kControlOffText}, true, {},
         [](FakeRuleControl& c) { c.allows = false; }},
        {"import_rules: the port's failure passes unchanged", "import_rules", importArguments(whole, "x"),
         {"Vyre couldn't change the Rules folders: disk full"}, true, {},
         [](FakeRuleControl& c) { c.failure = "Vyre couldn't change the Rules folders: disk full"; }},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        auto control = std::make_shared<FakeRuleControl>();
        control->inventory.spaceName = "Personal";
        control->inventory.folders = {folderInfo(7, "Agent changes", true), folderInfo(8, "Mocks")};
        control->spaceFile = spaceFile();
        if (c.setUp) c.setUp(*control);

        const ToolResult result = runTool(MCPToolbox{std::make_shared<ScriptedProvider>(), control}, c.tool, c.arguments);
        EXPECT_EQ(result.texts, c.texts);
        EXPECT_EQ(result.isError, c.isError);
        EXPECT_EQ(control->changes(), c.changes);
    }

    for (const char* tool : {"export_rules", "import_rules"}) {
        SCOPED_TRACE(tool);
        const ToolResult result = runTool(MCPToolbox{std::make_shared<ScriptedProvider>(), nullptr}, tool, "{}");
        EXPECT_EQ(result.texts, std::vector<std::string>{kNoControlPortText});
    }
}

// The file text export_rules returns, given unchanged to import_rules,
// arrives at the port as the file that was exported.
TEST(RulesFileTools, AnExportedFileImportsAsExported) {
    auto control = std::make_shared<FakeRuleControl>();
    control->inventory.spaceName = "Personal";
    control->spaceFile = spaceFile();
    const MCPToolbox toolbox{std::make_shared<ScriptedProvider>(), control};

    const ToolResult exported = runTool(toolbox, "export_rules", "{}");
    ASSERT_EQ(exported.texts.size(), 2u);
    const JSONValue counts = JSONValue::parse(exported.texts[0]);

    const ToolResult imported = runTool(toolbox, "import_rules", importArguments(exported.texts[1], "Other Space"));
    ASSERT_FALSE(imported.isError) << imported.texts[0];
    EXPECT_EQ(*JSONValue::parse(imported.texts[0])["rule_count"], *counts["rule_count"]);
    ASSERT_EQ(control->importedFiles.size(), 1u);
    EXPECT_EQ(control->importedFiles[0], spaceFile());
}
