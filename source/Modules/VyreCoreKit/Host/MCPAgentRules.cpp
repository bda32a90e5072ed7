#include "VyreCoreKit/Host/MCPAgentRules.hpp"

#include <algorithm>
#include <array>

#include "Platform/Foundation/Base64.hpp"
#include "Platform/Foundation/Logger.hpp"
#include "Platform/Foundation/MainExecutor.hpp"
#include "Platform/JSON/JSONValue.hpp"
#include "Platform/JSON/JSONWriter.hpp"
#include "Platform/JSON/RawValueCoding.hpp"

namespace vyre {

namespace {

constexpr std::array<std::string_view, 3> kKinds = {"breakpoint", "mapLocal", "rewrite"};

const Logger& agentRulesLogger() {
    static const Logger instance("MCPAgentRules");
    return instance;
}

std::optional<MCPAgentRules::Entry> decodeEntry(const JSONValue& value) {
    const auto* ruleText = value["ruleID"] ? value["ruleID"]->stringValue() : nullptr;
    const auto* spaceText = value["spaceID"] ? value["spaceID"]->stringValue() : nullptr;
    const auto* kindText = value["kind"] ? value["kind"]->stringValue() : nullptr;
    const auto createdAt = value["createdAt"] ? value["createdAt"]->doubleValue() : std::nullopt;
    const auto* client = value["client"] ? value["client"]->stringValue() : nullptr;
    if (!ruleText || !spaceText || !kindText || !createdAt || !client) return std::nullopt;
    const auto ruleID = UUID::parse(*ruleText);
    const auto spaceID = UUID::parse(*spaceText);
    const auto kind = rawvalue::parse<MCPAgentRules::Entry::Kind>(kKinds, *kindText);
    if (!ruleID || !spaceID || !kind) return std::nullopt;
    return MCPAgentRules::Entry{*ruleID, *spaceID, *kind, Date{*createdAt}, *client};
}

}  // namespace

std::string_view rawValue(MCPAgentRules::Entry::Kind kind) { return rawvalue::name(kKinds, kind); }

MCPAgentRules::MCPAgentRules(PreferenceDomain defaults) : defaults_(std::move(defaults)) {
    try {
        const auto stored = defaults_.value(storageKey);
        const std::string* text = stored ? stored->stringValue() : nullptr;
        const auto json = text ? base64Decoded(*text) : std::nullopt;
        if (json) entries_ = decode(*json);
    } catch (const std::exception& error) {
        agentRulesLogger().warning(std::string("Couldn't read the agent rule ledger: ") + error.what());
    }
}

std::string MCPAgentRules::encode(const std::vector<Entry>& entries) {
    JSONWriter writer;
    writer.beginArray();
    for (const auto& entry : entries) {
        writer.beginObject()
            .member("ruleID", entry.ruleID)
            .member("spaceID", entry.spaceID)
            .member("kind", rawValue(entry.kind))
            .member("createdAt", entry.createdAt)
            .member("client", entry.client)
            .endObject();
    }
    writer.endArray();
    return writer.finish();
}

std::vector<MCPAgentRules::Entry> MCPAgentRules::decode(std::string_view json) {
    std::vector<Entry> entries;
    JSONValue document;
    try {
        document = JSONValue::parse(json);
    } catch (const JSONParseError&) {
        return entries;
    }
    const JSONArray* elements = document.arrayValue();
    if (!elements) return entries;
    for (const auto& element : *elements) {
        if (auto entry = decodeEntry(element)) entries.push_back(std::move(*entry));
    }
    return entries;
}

bool MCPAgentRules::contains(const UUID& ruleID) const {
    return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.ruleID == ruleID; });
}

std::unordered_set<UUID> MCPAgentRules::ruleIDs(const UUID& spaceID) const {
    std::unordered_set<UUID> ids;
    for (const auto& entry : entries_) {
        if (entry.spaceID == spaceID) ids.insert(entry.ruleID);
    }
    return ids;
}

void MCPAgentRules::setEntries(std::vector<Entry> entries) {
    assignObservedAlways(registrar_, Property::entries, entries_, std::move(entries));
}

void MCPAgentRules::record(const UUID& ruleID, Entry::Kind kind, const UUID& spaceID, std::string client,
                           Date createdAt) {
    VYRE_ASSERT_MAIN();
    if (contains(ruleID)) return;
    auto entries = entries_;
    entries.push_back(Entry{ruleID, spaceID, kind, createdAt, std::move(client)});
    setEntries(std::move(entries));
    save();
}

void MCPAgentRules::forget(const UUID& ruleID) {
    VYRE_ASSERT_MAIN();
    auto entries = entries_;
    std::erase_if(entries, [&](const Entry& e) { return e.ruleID == ruleID; });
    setEntries(std::move(entries));
    save();
}

void MCPAgentRules::prune(const std::unordered_set<UUID>& existing, const UUID& spaceID) {
    VYRE_ASSERT_MAIN();
    const auto before = entries_.size();
    auto entries = entries_;
    std::erase_if(entries, [&](const Entry& e) { return e.spaceID == spaceID && !existing.contains(e.ruleID); });
    setEntries(std::move(entries));
    if (entries_.size() != before) save();
}

void MCPAgentRules::save() {
    try {
        try {
            defaults_.setValue(storageKey, JSONValue(base64Encoded(encode(entries_))));
        } catch (const JSONEncodeError&) {
            // A list that cannot be encoded (a time that is not a number) is
            // not stored at all: the next load starts empty.
            defaults_.setValue(storageKey, std::nullopt);
        }
    } catch (const std::exception& error) {
        agentRulesLogger().warning(std::string("Couldn't store the agent rule ledger: ") + error.what());
    }
}

}  // namespace vyre
