#include "VyreMCPProtocol/Tools/ToolModel.hpp"

#include <utility>

namespace vyre {

JSONValue ToolDefinition::json() const {
    JSONObject annotations{{"readOnlyHint", isReadOnly}, {"openWorldHint", isOpenWorld}};
    // Clients read a missing destructiveHint as "may destroy"; for a read-only
    // tool the hint is meaningless, so it is left out.
    if (!isReadOnly) annotations.set("destructiveHint", isDestructive);

    JSONObject entry{
        {"name", name},
        {"description", description},
        {"inputSchema", inputSchema},
        {"annotations", std::move(annotations)},
    };
    if (title) entry.set("title", *title);
    if (!meta.empty()) entry.set("_meta", meta);
    return entry;
}

ToolResult ToolResult::error(std::string text) { return ToolResult{{std::move(text)}, true, false}; }

ToolResult ToolResult::appRequired(std::string_view tool) {
    std::string text(tool);
    text += " needs the Vyre app, which isn't open. Open Vyre, then try again.";
    return ToolResult{{std::move(text)}, true, true};
}

JSONValue ToolResult::mcpJSON() const {
    JSONArray content;
    content.reserve(texts.size());
    for (const auto& text : texts) content.emplace_back(JSONObject{{"text", text}, {"type", "text"}});
    return JSONObject{{"content", std::move(content)}, {"isError", isError}};
}

std::optional<ToolResult> ToolResult::fromMCPJSON(const JSONValue& value) {
    const JSONValue* content = value["content"];
    if (!content || !content->arrayValue()) return std::nullopt;

    ToolResult result;
    for (const auto& block : *content->arrayValue()) {
        const JSONValue* text = block["text"];
        if (text && text->stringValue()) result.texts.push_back(*text->stringValue());
    }
    if (const JSONValue* isError = value["isError"]) result.isError = isError->boolValue().value_or(false);
    return result;
}

std::optional<ClientIdentity> ClientIdentity::fromJSON(const JSONValue* value) {
    const JSONValue* name = value ? (*value)["name"] : nullptr;
    if (!name || !name->stringValue()) return std::nullopt;
    const JSONValue* version = (*value)["version"];
    return ClientIdentity{*name->stringValue(), version && version->stringValue() ? *version->stringValue() : std::string()};
}

void JSONCoding<ClientIdentity>::write(JSONWriter& writer, const ClientIdentity& client) {
    writer.beginObject().member("name", client.name).member("version", client.version).endObject();
}

ClientIdentity JSONCoding<ClientIdentity>::read(const JSONReader& json) {
    return {json.read<std::string>("name"), json.read<std::string>("version")};
}

}  // namespace vyre
