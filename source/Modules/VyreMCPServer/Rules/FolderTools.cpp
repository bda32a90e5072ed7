// The Rules folder tools: create_folder, update_folder, move_item and
// delete_folder. Each reads its arguments, passes the control gate, makes one
// change through the control port and answers a small object.

#include <algorithm>
#include <cstdint>
#include <limits>

#include "VyreMCPServer/Control/ControlGate.hpp"
#include "VyreMCPServer/Dispatch/Internal/NotInThisCore.hpp"
#include "VyreMCPServer/Dispatch/MCPToolbox.hpp"
#include "VyreMCPServer/Rules/Internal/RuleArguments.hpp"
#include "VyreMCPServer/Rules/RuleJSON.hpp"

namespace vyre {

namespace {

constexpr std::string_view kItemHint = "a rule or folder id from list_rules";
constexpr std::string_view kMoveNote = "The Rules tree's order is the apply order. Call list_rules to see it.";
constexpr std::string_view kFolderHoldsItems =
    "That folder holds rules or folders, which would be deleted with it. Pass delete_contents: true to delete them "
    "too, or move what you want to keep out first (move_item).";

[[noreturn]] void failFolderTool(std::string message) { throw ToolFailure(std::move(message)); }

Task<JSONValue> createFolder(ToolArguments arguments, std::shared_ptr<VyreControlProvider> control, ToolClient client) {
    VyreControlProvider& port = ControlGate::require(control);
    auto name = ruleargs::trimmedName(arguments.string("name"));
    if (!name) failFolderTool("`name` is required.");
    const auto parentID = arguments.optionalID("parent_id", ruleargs::folderHint);
    co_await ControlGate::requireAllowed(port);
    const RuleFolderInfo folder = co_await port.createFolder(std::move(*name), parentID, client);
    co_return JSONObject{{"folder", folderJSON(folder)}};
}

Task<JSONValue> updateFolder(ToolArguments arguments, std::shared_ptr<VyreControlProvider> control, ToolClient client) {
    VyreControlProvider& port = ControlGate::require(control);
    const UUID id = arguments.requiredID("id", ruleargs::folderHint);
    // A name blank after trimming counts as not given: passing it on would
    // erase the folder's name.
    auto name = ruleargs::trimmedName(arguments.string("name"));
    std::optional<bool> enabled;
    if (arguments.has("enabled")) enabled = arguments.boolean("enabled", false);
    if (!name && !enabled) failFolderTool("Pass `name`, `enabled` or both.");
    co_await ControlGate::requireAllowed(port);
    const RuleFolderInfo folder = co_await port.updateFolder(id, std::move(name), enabled, client);
    co_return JSONObject{{"folder", folderJSON(folder)}};
}

Task<JSONValue> moveItem(ToolArguments arguments, std::shared_ptr<VyreControlProvider> control, ToolClient client) {
    VyreControlProvider& port = ControlGate::require(control);
    const UUID id = arguments.requiredID("id", kItemHint);
    const auto folderID = arguments.optionalID("folder_id", ruleargs::folderHint);
    std::optional<std::int64_t> index;
    if (arguments.has("index")) index = arguments.integer("index", 0, std::numeric_limits<std::int64_t>::max(), 0);
    co_await ControlGate::requireAllowed(port);
    const RuleInventory inventory = co_await port.ruleInventory();
    RuleTreeRef item;
    item.kind = inventory.folder(id) ? RuleTreeRef::Kind::folder : RuleTreeRef::Kind::rule;
    item.id = id;
    co_await port.moveItem(item, folderID, index, client);
    co_return JSONObject{
        {"moved", id.uuidString()},
        {"folder_id", folderID ? JSONValue(folderID->uuidString()) : JSONValue()},
        {"note", kMoveNote},
    };
}

// Whether anything sits directly in the folder; deeper items always come
// with such a direct child.
bool holdsItems(const RuleInventory& inventory, const UUID& folderID) {
    const auto& rules = inventory.ruleFolderIDs;
    const auto& folders = inventory.folders;
    return std::any_of(rules.begin(), rules.end(), [&](const auto& entry) { return entry.second == folderID; }) ||
           std::any_of(folders.begin(), folders.end(), [&](const auto& folder) { return folder.parentID == folderID; });
}

Task<JSONValue> deleteFolder(ToolArguments arguments, std::shared_ptr<VyreControlProvider> control, ToolClient client) {
    VyreControlProvider& port = ControlGate::require(control);
    const UUID id = arguments.requiredID("id", ruleargs::folderHint);
    const bool deleteContents = arguments.boolean("delete_contents", false);
    co_await ControlGate::requireAllowed(port);
    const RuleInventory inventory = co_await port.ruleInventory();
    if (!deleteContents && holdsItems(inventory, id)) failFolderTool(std::string(kFolderHoldsItems));
    const DeletedFolder deleted = co_await port.deleteFolder(id, deleteContents, client);
    co_return JSONObject{{"deleted", JSONObject{{"id", deleted.folder.id.uuidString()},
                                                {"name", deleted.folder.name},
                                                {"rules", deleted.ruleCount}}}};
}

}  // namespace

Task<JSONValue> MCPToolbox::folderTool(MCPToolbox toolbox, std::size_t index, ToolArguments arguments,
                                       ToolClient client) {
    auto control = toolbox.control;
    switch (index) {
        case 20: co_return co_await createFolder(std::move(arguments), std::move(control), std::move(client));
        case 21: co_return co_await updateFolder(std::move(arguments), std::move(control), std::move(client));
        case 22: co_return co_await moveItem(std::move(arguments), std::move(control), std::move(client));
        case 23: co_return co_await deleteFolder(std::move(arguments), std::move(control), std::move(client));
        default: notInThisCore("?");
    }
}

}  // namespace vyre
