#include "VyreMCPServer/Control/VyreRulesFile.hpp"

#include <array>

#include "Platform/JSON/JSONReader.hpp"
#include "Platform/JSON/JSONWriter.hpp"

namespace vyre {

namespace {

// By the position of the rule's case in AnyRule::Case.
constexpr std::array<std::string_view, 3> kRuleTypes = {"breakpoint", "map_local", "rewrite"};
constexpr std::string_view kFolderType = "folder";

using Item = VyreRulesFile::Item;
using Folder = VyreRulesFile::Folder;

void writeItems(JSONWriter& writer, const std::vector<Item>& items) {
    writer.beginArray();
    for (const auto& item : items) {
        writer.beginObject();
        if (const auto* folder = std::get_if<Folder>(&item.value)) {
            writer.member("type", kFolderType).member("name", folder->name).member("enabled", folder->isEnabled);
            writer.key("items");
            writeItems(writer, folder->items);
        } else {
            const AnyRule& rule = std::get<AnyRule>(item.value);
            writer.member("type", kRuleTypes[rule.value().index()]).key("rule");
            std::visit([&](const auto& wrapped) { writer.value(wrapped); }, rule.value());
        }
        writer.endObject();
    }
    writer.endArray();
}

std::vector<Item> readItems(const JSONReader& reader) {
    std::vector<Item> items;
    for (const auto& entry : reader.elements()) {
        const std::string type = entry.read<std::string>("type");
        if (type == kFolderType) {
            Folder folder;
            folder.name = entry.read<std::string>("name");
            folder.isEnabled = entry.readIfPresent<bool>("enabled").value_or(true);
            folder.items = readItems(entry.member("items"));
            items.push_back({std::move(folder)});
        } else if (type == kRuleTypes[0]) {
            items.push_back({AnyRule(entry.read<BreakpointRule>("rule"))});
        } else if (type == kRuleTypes[1]) {
            items.push_back({AnyRule(entry.read<MapLocalRule>("rule"))});
        } else if (type == kRuleTypes[2]) {
            items.push_back({AnyRule(entry.read<RewriteRule>("rule"))});
        } else {
            entry.fail("Unknown item " + type);
        }
    }
    return items;
}

void collectRules(const std::vector<Item>& items, std::vector<AnyRule>& rules) {
    for (const auto& item : items) {
        if (const auto* rule = std::get_if<AnyRule>(&item.value)) {
            rules.push_back(*rule);
        } else {
            collectRules(std::get<Folder>(item.value).items, rules);
        }
    }
}

std::int64_t countFolders(const std::vector<Item>& items) {
    std::int64_t count = 0;
    for (const auto& item : items) {
        if (const auto* folder = std::get_if<Folder>(&item.value)) count += 1 + countFolders(folder->items);
    }
    return count;
}

std::vector<Item> freshItems(const std::vector<Item>& items) {
    std::vector<Item> fresh;
    fresh.reserve(items.size());
    for (const auto& item : items) {
        if (const auto* rule = std::get_if<AnyRule>(&item.value)) {
            fresh.push_back({VyreRulesFile::withFreshID(*rule, UUID::random())});
        } else {
            const auto& folder = std::get<Folder>(item.value);
            fresh.push_back({Folder{folder.name, folder.isEnabled, freshItems(folder.items)}});
        }
    }
    return fresh;
}

}  // namespace

std::string VyreRulesFile::ReadError::describe(Kind kind, std::int64_t version) {
    if (kind == Kind::newerVersion) {
        return "This rules file is from a newer Vyre (format " + std::to_string(version) + "). Update Vyre to import it.";
    }
    return "This isn't a Vyre rules file (.vyrerules).";
}

std::string VyreRulesFile::data() const {
    JSONWriter writer(JSONWriteOptions{.prettyPrinted = true, .sortedKeys = true, .withoutEscapingSlashes = true});
    writer.beginObject().member("formatVersion", formatVersion).key("items");
    writeItems(writer, items);
    writer.endObject();
    return writer.finish();
}

VyreRulesFile VyreRulesFile::read(std::string_view bytes) {
    JSONValue document;
    try {
        document = JSONValue::parse(bytes);
    } catch (const JSONParseError&) {
        throw ReadError::notARulesFile();
    }
    // The version alone first: a newer file is refused whatever else it holds.
    const JSONObject* object = document.objectValue();
    const JSONValue* version = object ? object->find("formatVersion") : nullptr;
    const std::optional<std::int64_t> number = version ? version->intValue() : std::nullopt;
    if (!number) throw ReadError::notARulesFile();
    if (*number > formatVersion) throw ReadError::newer(*number);

    try {
        const JSONReader reader(document);
        VyreRulesFile file;
        file.items = readItems(reader.member("items"));
        return file;
    } catch (const JSONDecodeError&) {
        throw ReadError::notARulesFile();
    }
}

std::vector<AnyRule> VyreRulesFile::allRules() const {
    std::vector<AnyRule> rules;
    collectRules(items, rules);
    return rules;
}

std::int64_t VyreRulesFile::ruleCount() const { return static_cast<std::int64_t>(allRules().size()); }

std::int64_t VyreRulesFile::folderCount() const { return countFolders(items); }

VyreRulesFile VyreRulesFile::withFreshIDs() const { return VyreRulesFile{freshItems(items)}; }

AnyRule VyreRulesFile::withFreshID(const AnyRule& rule, const UUID& id) {
    return std::visit(
        [&](auto copy) -> AnyRule {
            copy.id = id;
            return AnyRule(std::move(copy));
        },
        rule.value());
}

}  // namespace vyre
