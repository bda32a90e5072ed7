#include <gtest/gtest.h>

#include <functional>

#include "ControlTestSupport.hpp"
#include "FakeRuleControl.hpp"

using namespace vyre;
using namespace vyre::testing;

namespace {

const std::string kMoveNote = "The Rules tree's order is the apply order. Call list_rules to see it.";
const std::string kHolds =
    "That folder holds rules or folders, which would be deleted with it. Pass delete_contents: true to delete them "
    "too, or move what you want to keep out first (move_item).";
const std::string kPassSomething = "Pass `name`, `enabled` or both.";
const std::string kIndexRange = "`index` must be an integer from 0 to 9223372036854775807.";

std::string folderText(int n, const std::string& name, const std::string& parent, bool enabled, bool agent = false) {
    return R"({"folder":{"agent_changes":)" + std::string(agent ? "true" : "false") + R"(,"enabled":)" +
           (enabled ? "true" : "false") + R"(,"id":")" + idText(n) + R"(","name":")" + name +
           R"(","parent_id":)" + parent + "}}";
}
std::string q(const std::string& text) { return "\"" + text + "\""; }
std::string unknownFolder(int n) {
    return "No folder in the active Space has id " + idText(n) + ". Call list_rules for current ids.";
}
std::string by(const std::string& change) { return change + " by Claude Code"; }

struct Case {
    const char* title;
    std::string tool;
    std::string arguments;
    std::string text;
    bool isError = false;
    std::vector<std::string> changes = {};
    std::function<void(FakeRuleControl&)> setUp = nullptr;
};

}  // namespace

// A tree of four folders: Agent changes (7), Mocks (8) holding Inner (9),
// which holds the rule Orders (3), and Empty (10); the rule Top (4) sits at
// the top level.
TEST(FolderTools, EveryToolAnswersAndFailsWithItsTexts) {
    const std::string i8 = idText(8), i9 = idText(9), i10 = idText(10);
    const std::vector<Case> cases = {
        {"create_folder: trimmed of spaces and line breaks, at the top level", "create_folder",
         R"({"name":"  Mocks v2\n","parent_id":null})", folderText(200, "Mocks v2", "null", true), false,
         {by(R"(createFolder "Mocks v2")")}},
        {"create_folder: inside a folder named in lower case", "create_folder",
         R"({"name":"Sub","parent_id":")" + lowercaseID(i8) + R"("})", folderText(200, "Sub", q(i8), true), false,
         {by(R"(createFolder "Sub" in )" + i8)}},
        {"create_folder: a name of spaces and line breaks", "create_folder", R"({"name":" \n\t "})",
         "`name` is required.", true},
        {"create_folder: no name", "create_folder", "{}", "`name` is required.", true},
        {"create_folder: a name that is no string", "create_folder", R"({"name":5})", "`name` must be a string.", true},
        {"create_folder: an empty parent", "create_folder", R"({"name":"A","parent_id":""})",
         "`parent_id` must be a folder id from list_rules.", true},
        {"create_folder: a parent that is no string", "create_folder", R"({"name":"A","parent_id":8})",
         "`parent_id` must be a string.", true},
        {"create_folder: arguments before the gate", "create_folder", R"({"name":""})", "`name` is required.", true, {},
         [](FakeRuleControl& c) { c.allows = false; }},
        {"create_folder: the gate", "create_folder", R"({"name":"A"})", kControlOffText, true, {},
         [](FakeRuleControl& c) { c.allows = false; }},
        {"create_folder: the port's refusal passes unchanged", "create_folder",
         R"({"name":"A","parent_id":")" + idText(77) + R"("})", unknownFolder(77), true,
         {by(R"(createFolder "A" in )" + idText(77))}},

        {"update_folder: only enabled keeps the name", "update_folder", R"({"id":")" + i8 + R"(","enabled":false})",
         folderText(8, "Mocks", "null", false), false, {by("updateFolder " + i8 + " off")}},
        {"update_folder: a trimmed name and the switch", "update_folder",
         R"({"id":")" + i8 + R"(","name":" Fixtures\n","enabled":true})", folderText(8, "Fixtures", "null", true), false,
         {by("updateFolder " + i8 + R"( "Fixtures" on)")}},
        {"update_folder: a blank name with the switch leaves the name alone", "update_folder",
         R"({"id":")" + i9 + R"(","name":"  ","enabled":false})", folderText(9, "Inner", q(i8), false), false,
         {by("updateFolder " + i9 + " off")}},
        {"update_folder: enabled null counts as not given", "update_folder",
         R"({"id":")" + i9 + R"(","name":"Renamed","enabled":null})", folderText(9, "Renamed", q(i8), true), false,
         {by("updateFolder " + i9 + R"( "Renamed")")}},
        {"update_folder: a blank name alone", "update_folder", R"({"id":")" + i8 + R"(","name":" \n"})", kPassSomething,
         true},
        {"update_folder: nothing to change", "update_folder", R"({"id":")" + i8 + R"("})", kPassSomething, true},
        {"update_folder: enabled of another type", "update_folder", R"({"id":")" + i8 + R"(","enabled":"no"})",
         "`enabled` must be true or false.", true},
        {"update_folder: no id", "update_folder", R"({"enabled":true})",
         "`id` is required: pass a folder id from list_rules.", true},
        {"update_folder: an id that is no UUID", "update_folder", R"({"id":"Mocks","enabled":true})",
         "`id` must be a folder id from list_rules.", true},
        {"update_folder: an unknown folder", "update_folder", R"({"id":")" + idText(77) + R"(","enabled":true})",
         unknownFolder(77), true, {by("updateFolder " + idText(77) + " on")}},
        {"update_folder: the gate", "update_folder", R"({"id":")" + i8 + R"(","enabled":true})", kControlOffText, true, {},
         [](FakeRuleControl& c) { c.allows = false; }},

        {"move_item: a folder to the top level, at the end", "move_item", R"({"id":")" + i9 + R"("})",
         R"({"folder_id":null,"moved":")" + i9 + R"(","note":")" + kMoveNote + R"("})", false,
         {by("moveItem folder " + i9 + " to top at end")}},
        {"move_item: a rule into a folder at a position", "move_item",
         R"({"id":")" + lowercaseID(idText(3)) + R"(","folder_id":")" + i8 + R"(","index":0})",
         R"({"folder_id":")" + i8 + R"(","moved":")" + idText(3) + R"(","note":")" + kMoveNote + R"("})", false,
         {by("moveItem rule " + idText(3) + " to " + i8 + " at 0")}},
        {"move_item: a whole double index and a null folder", "move_item",
         R"({"id":")" + idText(4) + R"(","folder_id":null,"index":2.0})",
         R"({"folder_id":null,"moved":")" + idText(4) + R"(","note":")" + kMoveNote + R"("})", false,
         {by("moveItem rule " + idText(4) + " to top at 2")}},
        {"move_item: the largest index", "move_item", R"({"id":")" + idText(4) + R"(","index":9223372036854775807})",
         R"({"folder_id":null,"moved":")" + idText(4) + R"(","note":")" + kMoveNote + R"("})", false,
         {by("moveItem rule " + idText(4) + " to top at 9223372036854775807")}},
        {"move_item: an id of neither is asked of the port as a rule", "move_item", R"({"id":")" + idText(77) + R"("})",
         "No rule in the active Space has id " + idText(77) + ". Call list_rules for current ids.", true,
         {by("moveItem rule " + idText(77) + " to top at end")}},
        {"move_item: a negative index", "move_item", R"({"id":")" + i9 + R"(","index":-1})", kIndexRange, true},
        {"move_item: a fractional index", "move_item", R"({"id":")" + i9 + R"(","index":1.5})", kIndexRange, true},
        {"move_item: an index as text", "move_item", R"({"id":")" + i9 + R"(","index":"1"})", kIndexRange, true},
        {"move_item: an index past 64 bits", "move_item", R"({"id":")" + i9 + R"(","index":1e19})", kIndexRange, true},
        {"move_item: a destination that is no UUID", "move_item", R"({"id":")" + i9 + R"(","folder_id":"top"})",
         "`folder_id` must be a folder id from list_rules.", true},
        {"move_item: no id", "move_item", R"({"folder_id":")" + i8 + R"("})",
         "`id` is required: pass a rule or folder id from list_rules.", true},
        {"move_item: the gate", "move_item", R"({"id":")" + i9 + R"("})", kControlOffText, true, {},
         [](FakeRuleControl& c) { c.allows = false; }},

        {"delete_folder: an empty folder needs no delete_contents", "delete_folder", R"({"id":")" + i10 + R"("})",
         R"({"deleted":{"id":")" + i10 + R"(","name":"Empty","rules":0}})", false, {by("deleteFolder " + i10)}},
        {"delete_folder: a folder holding only a folder is refused", "delete_folder",
         R"({"id":")" + i8 + R"(","delete_contents":null})", kHolds, true},
        {"delete_folder: a folder holding a rule is refused", "delete_folder",
         R"({"id":")" + i9 + R"(","delete_contents":false})", kHolds, true},
        {"delete_folder: with its contents, counting the rules below", "delete_folder",
         R"({"id":")" + i8 + R"(","delete_contents":true})",
         R"({"deleted":{"id":")" + i8 + R"(","name":"Mocks","rules":1}})", false,
         {by("deleteFolder " + i8 + " with contents")}},
        {"delete_folder: delete_contents of another type", "delete_folder",
         R"({"id":")" + i8 + R"(","delete_contents":"yes"})", "`delete_contents` must be true or false.", true},
        {"delete_folder: an unknown folder", "delete_folder", R"({"id":")" + idText(77) + R"("})", unknownFolder(77),
         true, {by("deleteFolder " + idText(77))}},
        {"delete_folder: the gate comes before the contents check", "delete_folder", R"({"id":")" + i8 + R"("})",
         kControlOffText, true, {}, [](FakeRuleControl& c) { c.allows = false; }},
        {"delete_folder: the port's failure passes unchanged", "delete_folder", R"({"id":")" + i10 + R"("})",
         "Vyre couldn't change the Rules folders: disk full", true, {},
         [](FakeRuleControl& c) { c.failure = "Vyre couldn't change the Rules folders: disk full"; }},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        auto control = std::make_shared<FakeRuleControl>();
        control->inventory.spaceName = "Personal";
        control->inventory.breakpoints = {breakpointRule(3, "Orders"), breakpointRule(4, "Top")};
        RuleFolderInfo inner = folderInfo(9, "Inner");
        inner.parentID = id(8);
        control->inventory.folders = {folderInfo(7, "Agent changes", true), folderInfo(8, "Mocks"), inner,
                                      folderInfo(10, "Empty")};
        control->inventory.ruleFolderIDs = {{id(3), id(9)}};
        if (c.setUp) c.setUp(*control);

        const ToolResult result = runTool(MCPToolbox{std::make_shared<ScriptedProvider>(), control}, c.tool, c.arguments);
        ASSERT_EQ(result.texts.size(), 1u);
        EXPECT_EQ(result.texts[0], c.text);
        EXPECT_EQ(result.isError, c.isError);
        EXPECT_EQ(control->changes(), c.changes);
    }
}

TEST(FolderTools, WithoutAControlPortTheyRefuseBeforeReadingArguments) {
    for (const char* tool : {"create_folder", "update_folder", "move_item", "delete_folder"}) {
        SCOPED_TRACE(tool);
        const ToolResult result = runTool(MCPToolbox{std::make_shared<ScriptedProvider>(), nullptr}, tool, R"({"id":1})");
        EXPECT_EQ(result.texts,
                  std::vector<std::string>{"This Vyre connection can't change rules. Make sure the Vyre app is running."});
        EXPECT_TRUE(result.isError);
    }
}
