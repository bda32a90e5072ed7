#include "VyreDatabase/Capture/CaptureRunRecord.hpp"

#include "VyreDatabase/Records/Internal/StoredJSON.hpp"

namespace vyre {

namespace {

constexpr std::array<std::string_view, 2> kSessionTypeNames = {"recorded", "snapshot"};

std::optional<Date> dateOf(const std::optional<double>& seconds) {
    if (!seconds) return std::nullopt;
    return Date{*seconds};
}

std::optional<double> runSecondsOf(const std::optional<Date>& date) {
    if (!date) return std::nullopt;
    return date->timeIntervalSinceReferenceDate;
}

}  // namespace

std::string_view rawValue(SessionType type) { return rawvalue::name(kSessionTypeNames, type); }

template <>
std::optional<SessionType> fromRawValue<SessionType>(std::string_view text) {
    return rawvalue::parse<SessionType>(kSessionTypeNames, text);
}

void JSONCoding<CapturedRuleSet>::write(JSONWriter& writer, const CapturedRuleSet& rules) {
    writer.beginObject()
        .member("rewriteRules", rules.rewriteRules)
        .member("mapLocalRules", rules.mapLocalRules)
        .member("breakpointRules", rules.breakpointRules);
    writer.key("folderPaths").beginArray();
    for (const auto& [ruleID, path] : rules.folderPaths) writer.uuid(ruleID).string(path);
    writer.endArray().endObject();
}

CapturedRuleSet JSONCoding<CapturedRuleSet>::read(const JSONReader& reader) {
    CapturedRuleSet rules;
    rules.rewriteRules = reader.read<std::vector<RewriteRule>>("rewriteRules");
    rules.mapLocalRules = reader.read<std::vector<MapLocalRule>>("mapLocalRules");
    rules.breakpointRules = reader.read<std::vector<BreakpointRule>>("breakpointRules");
    if (const auto paths = reader.memberIfPresent("folderPaths")) {
        const std::vector<JSONReader> elements = paths->elements();
        if (elements.size() % 2 != 0) paths->fail("Expected alternating keys and values");
        for (std::size_t i = 0; i < elements.size(); i += 2) {
            rules.folderPaths[elements[i].readUUID()] = elements[i + 1].readString();
        }
    }
    return rules;
}

CaptureRunRecord CaptureRunRecord::make(const Inputs& inputs) {
    CaptureRunRecord record;
    record.id = inputs.id;
    record.spaceId = inputs.spaceID;
    record.name = inputs.name;
    record.startedAtTimeInterval = inputs.startedAt.timeIntervalSinceReferenceDate;
    record.completedAtTimeInterval = runSecondsOf(inputs.completedAt);
    record.isPinned = inputs.isPinned;
    record.transactionCount = inputs.transactionCount;
    record.webSocketMessageCount = inputs.webSocketMessageCount;
    record.storedPayloadByteCount = inputs.storedPayloadByteCount;
    record.tagsData = encodeTags(inputs.tags);
    record.environment = inputs.environment;
    record.deviceLabel = inputs.deviceLabel;
    record.clientSummary = inputs.clientSummary;
    record.notes = inputs.notes;
    record.sessionTypeRawValue = std::string(rawValue(inputs.sessionType));
    record.archivedAtTimeInterval = runSecondsOf(inputs.archivedAt);
    record.rulesSnapshotData = encodeRulesSnapshot(inputs.rulesSnapshot);
    record.ruleSnapshotCount =
        inputs.rulesSnapshot ? static_cast<std::int64_t>(inputs.rulesSnapshot->ruleCount()) : 0;
    return record;
}

std::optional<Blob> CaptureRunRecord::encodeTags(const std::vector<std::string>& tags) {
    if (tags.empty()) return std::nullopt;
    return storedjson::encodeIfPossible(tags);
}

std::optional<Blob> CaptureRunRecord::encodeRulesSnapshot(const std::optional<CapturedRuleSet>& rules) {
    if (!rules || !rules->hasRules()) return std::nullopt;
    return storedjson::encodeIfPossible(*rules);
}

std::optional<Date> CaptureRunRecord::completedAt() const { return dateOf(completedAtTimeInterval); }

std::optional<Date> CaptureRunRecord::archivedAt() const { return dateOf(archivedAtTimeInterval); }

std::vector<std::string> CaptureRunRecord::tags() const {
    if (!tagsData) return {};
    return storedjson::decode<std::vector<std::string>>(tagsData->bytes).value_or(std::vector<std::string>());
}

SessionType CaptureRunRecord::sessionType() const {
    return sessionTypeRawValue == rawValue(SessionType::recorded) ? SessionType::recorded : SessionType::snapshot;
}

std::optional<CapturedRuleSet> CaptureRunRecord::rulesSnapshot() const {
    if (!rulesSnapshotData) return std::nullopt;
    return storedjson::decode<CapturedRuleSet>(rulesSnapshotData->bytes);
}

}  // namespace vyre
