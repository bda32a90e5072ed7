#include "VyreCoreKit/Coordinator/MapLocalMatchCountStore.hpp"

#include "Platform/Foundation/Base64.hpp"
#include "Platform/Foundation/Logger.hpp"
#include "Platform/JSON/JSONReader.hpp"
#include "Platform/JSON/JSONWriter.hpp"

namespace vyre {
namespace {

const Logger& matchCountLogger() {
    static const Logger instance("VyreCore");
    return instance;
}

}  // namespace

std::string MapLocalMatchCountStore::encode(const MapLocalEngine::MatchCounts& counts) {
    JSONWriter writer;
    writer.beginObject();
    for (const auto& [ruleID, count] : counts) writer.key(ruleID.uuidString()).value(count);
    writer.endObject();
    return writer.finish();
}

MapLocalEngine::MatchCounts MapLocalMatchCountStore::decode(std::string_view json) {
    const JSONValue document = JSONValue::parse(json);
    const JSONReader reader(document);
    MapLocalEngine::MatchCounts counts;
    // Every member must be a counter, as for a decoded dictionary; only the
    // names that are no UUID are passed over.
    for (const auto& [name, value] : reader.object()) {
        auto count = reader.read<MapLocalMatchCount>(name);
        if (auto ruleID = UUID::parse(name)) counts[*ruleID] = count;
    }
    return counts;
}

MapLocalMatchCountStore MapLocalMatchCountStore::live(PreferenceDomain domain, std::string key) {
    MapLocalMatchCountStore store;
    store.load = [domain, key]() -> MapLocalEngine::MatchCounts {
        const auto stored = domain.value(key);
        if (!stored) return {};
        try {
            const auto text = stored->stringValue();
            const auto json = text ? base64Decoded(*text) : std::nullopt;
            if (!json) return {};
            return decode(*json);
        } catch (const std::exception& error) {
            matchCountLogger().warning("Couldn't read the saved map local match counts: " + std::string(error.what()));
            return {};
        }
    };
    store.save = [domain, key](const MapLocalEngine::MatchCounts& counts) {
        std::optional<JSONValue> value;
        if (!counts.empty()) value = JSONValue(base64Encoded(encode(counts)));
        try {
            domain.setValue(key, std::move(value));
        } catch (const std::exception& error) {
            matchCountLogger().warning("Couldn't save the map local match counts: " + std::string(error.what()));
        }
    };
    return store;
}

}  // namespace vyre
