// export_rules and import_rules: rules files travel inside the tool call and
// its result; neither tool touches the disk.

#include "Platform/Foundation/Text.hpp"
#include "VyreMCPServer/Control/ControlGate.hpp"
#include "VyreMCPServer/Dispatch/MCPToolbox.hpp"
#include "VyreMCPServer/Rules/Internal/RuleArguments.hpp"
#include "VyreMCPServer/Rules/RuleJSON.hpp"

namespace vyre {

namespace {

constexpr std::string_view kImportNote =
    "The folder is off. Check the rules with list_rules, then turn it on with set_rule_enabled.";

[[noreturn]] void failRulesFileTool(std::string message) { throw ToolFailure(std::move(message)); }

}  // namespace

Task<ToolResult> MCPToolbox::exportRules(MCPToolbox toolbox, ToolArguments arguments) {
    VyreControlProvider& port = ControlGate::require(toolbox.control);
    const auto folderID = arguments.optionalID("folder_id", ruleargs::folderHint);
    const VyreRulesFile file = co_await port.exportRules(folderID);
    std::string text;
    try {
        text = file.data();
    } catch (const std::exception&) {
        failRulesFileTool("Vyre couldn't write the rules as a file.");
    }
    if (!isValidUTF8(text)) failRulesFileTool("Vyre couldn't write the rules as a file.");
    const RuleInventory inventory = co_await port.ruleInventory();
    const JSONValue summary = JSONObject{
        {"space", inventory.spaceName},
        {"rule_count", file.ruleCount()},
        {"folder_count", file.folderCount()},
        {"file_extension", VyreRulesFile::fileExtension},
    };
    ToolResult result;
    result.texts = {summary.jsonString(), std::move(text)};
    co_return result;
}

Task<JSONValue> MCPToolbox::importRules(MCPToolbox toolbox, ToolArguments arguments, ToolClient client) {
    VyreControlProvider& port = ControlGate::require(toolbox.control);
    const auto text = arguments.string("file");
    if (!text) failRulesFileTool("`file` is required.");
    auto name = ruleargs::trimmedName(arguments.string("name"));
    if (!name) failRulesFileTool("`name` is required.");
    VyreRulesFile file;
    try {
        file = VyreRulesFile::read(*text);
    } catch (const VyreRulesFile::ReadError& error) {
        failRulesFileTool(error.description());
    }
    // Checked before the switch, so a bad file is reported even while
    // changing is turned off.
    if (file.ruleCount() == 0) failRulesFileTool("The file holds no rules.");
    co_await ControlGate::requireAllowed(port);
    const ImportedRules imported = co_await port.importRules(std::move(file), std::move(*name), client);
    JSONObject result{
        {"folder", folderJSON(imported.folder)},
        {"rule_count", imported.ruleCount},
        {"note", kImportNote},
    };
    if (!imported.localFileRules.empty()) {
        JSONArray names(imported.localFileRules.begin(), imported.localFileRules.end());
        result.set("local_file_rules", std::move(names));
    }
    co_return result;
}

}  // namespace vyre
