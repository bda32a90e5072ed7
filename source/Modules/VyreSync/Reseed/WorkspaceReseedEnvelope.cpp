#include "VyreSync/Reseed/WorkspaceReseedEnvelope.hpp"

#include <unordered_set>

#include "Platform/Database/TableRecord.hpp"
#include "VyreDatabase/Records/ReseedSnapshotRecord.hpp"
#include "VyreFoundation/Localization/StringCatalog.hpp"
#include "VyreSync/Engine/PersonalSyncConfigurationError.hpp"

namespace vyre {

namespace PersonalSyncEngine {

namespace {

constexpr std::string_view kNewerVersionText =
    "The local Workspace recovery plan was written by a newer version of Vyre (plan version %@). Update Vyre to "
    "finish preparing Personal Spaces for the current iCloud account.";

template <class Records, class Key>
std::unordered_set<UUID> keysOf(const Records& records, Key key) {
    std::unordered_set<UUID> ids;
    for (const auto& record : records) ids.insert(key(record));
    return ids;
}

template <class Records, class Key>
bool allIn(const Records& records, Key key, const std::unordered_set<UUID>& set) {
    for (const auto& record : records) {
        if (!set.contains(key(record))) return false;
    }
    return true;
}

template <class T>
const std::vector<T>& recordsOrEmpty(const std::optional<std::vector<T>>& records) {
    static const std::vector<T> empty;
    return records ? *records : empty;
}

constexpr auto recordID = [](const auto& record) { return record.id; };
constexpr auto recordSpace = [](const auto& record) { return record.spaceId; };

// The version an object names, when it is an integer above the one this build writes.
std::optional<std::int64_t> newerVersion(const JSONValue& document) {
    const JSONValue* version = document["version"];
    const auto value = version ? version->intValue() : std::nullopt;
    if (value && *value > WorkspaceReseedEnvelope::currentVersion) return value;
    return std::nullopt;
}

}  // namespace

void validateReseedEnvelope(const WorkspaceReseedEnvelope& envelope) {
    const auto check = [](bool holds) {
        if (!holds) throw PersonalSyncConfigurationError(PersonalSyncConfigurationError::Kind::invalidReseedEnvelope);
    };
    const std::unordered_set<UUID> spaces(envelope.retainedSpaceIDs.begin(), envelope.retainedSpaceIDs.end());
    const auto collections = keysOf(envelope.savedRequestCollections, recordID);
    const auto savedRequests = keysOf(envelope.savedRequests, recordID);
    const auto mapLocalRules = keysOf(envelope.mapLocalRules, recordID);

    check(envelope.version == WorkspaceReseedEnvelope::currentVersion);
    check(keysOf(envelope.spaces, recordID) == spaces);
    check(allIn(envelope.themes, recordID, spaces));
    check(allIn(envelope.spacePreferences, recordSpace, spaces));
    check(allIn(envelope.localProvenance, recordID, spaces));
    check(allIn(envelope.savedRequestCollections, recordSpace, spaces));
    check(allIn(envelope.savedRequests, [](const auto& r) { return r.collectionId; }, collections));
    check(allIn(recordsOrEmpty(envelope.savedRequestCaptures), recordID, savedRequests));
    check(allIn(recordsOrEmpty(envelope.requestVariables), recordSpace, spaces));
    check(allIn(envelope.breakpointRules, recordSpace, spaces));
    check(allIn(envelope.mapLocalRules, recordSpace, spaces));
    check(allIn(envelope.mapLocalFileBindings, recordID, mapLocalRules));
    check(allIn(envelope.rewriteRules, recordSpace, spaces));
    check(allIn(recordsOrEmpty(envelope.ruleFolders), recordSpace, spaces));
    check(allIn(envelope.mutedHosts, recordSpace, spaces));
    check(allIn(envelope.captureSpaceBindings, [](const auto& b) { return b.spaceID; }, spaces));
}

UnsupportedReseedEnvelopeVersion::UnsupportedReseedEnvelopeVersion(std::int64_t version)
    : version_(version), english_(message(Locale::english())) {}

std::string UnsupportedReseedEnvelopeVersion::message(const Locale& locale) const {
    return StringCatalog::localized(kNewerVersionText, locale, std::to_string(version_));
}

StoredReseedPlan readStoredReseedPlan(std::string_view bytes) {
    // Text that is not JSON reads as neither form: the legacy reading would fail the same way.
    const JSONValue document = JSONValue::parse(bytes);
    const JSONReader reader(document);
    std::optional<WorkspaceReseedEnvelope> envelope;
    try {
        envelope = reader.read<WorkspaceReseedEnvelope>();
    } catch (const JSONDecodeError&) {
    }
    if (envelope && envelope->version == WorkspaceReseedEnvelope::currentVersion) {
        validateReseedEnvelope(*envelope);
        return std::move(*envelope);
    }
    // Read as a legacy snapshot, a newer plan would fail with a missing key,
    // and every reseed after it with the same; say what it is instead.
    if (const auto version = newerVersion(document)) throw UnsupportedReseedEnvelopeVersion(*version);
    return reader.read<LegacyWorkspaceSnapshot>();
}

std::optional<Blob> storedReseedPlan(Database& db) {
    auto row = findRecord<PersonalSyncReseedSnapshotRecord>(db, PersonalSyncReseedSnapshotRecord::planID);
    if (!row) return std::nullopt;
    return std::move(row->snapshotData);
}

void storeReseedEnvelope(Database& db, const WorkspaceReseedEnvelope& envelope) {
    upsertRecord(db, PersonalSyncReseedSnapshotRecord{PersonalSyncReseedSnapshotRecord::planID, Blob(encodeJSON(envelope))});
}

void deleteStoredReseedPlan(Database& db) {
    deleteRecord<PersonalSyncReseedSnapshotRecord>(db, PersonalSyncReseedSnapshotRecord::planID);
}

}  // namespace PersonalSyncEngine

PersonalSyncEngine::LegacyWorkspaceSnapshot JSONCoding<PersonalSyncEngine::LegacyWorkspaceSnapshot>::read(
    const JSONReader& reader) {
    using Snapshot = PersonalSyncEngine::LegacyWorkspaceSnapshot;
    reader.object();
    return Snapshot{
        .spaces = reader.read<std::vector<SpaceRecord>>("spaces"),
        .themes = reader.read<std::vector<SpaceThemeRecord>>("themes"),
        .savedRequestCollections = reader.readIfPresent<std::vector<SavedRequestCollection>>("savedRequestCollections")
                                       .value_or(std::vector<SavedRequestCollection>{}),
        .savedRequests = reader.readIfPresent<std::vector<SavedRequest>>("savedRequests").value_or(std::vector<SavedRequest>{}),
        .breakpointRules = reader.read<std::vector<BreakpointRuleRecord>>("breakpointRules"),
        .mapLocalRules = reader.read<std::vector<MapLocalRuleRecord>>("mapLocalRules"),
        .mapLocalFileBindings = reader.read<std::vector<MapLocalFileBindingRecord>>("mapLocalFileBindings"),
        .rewriteRules = reader.read<std::vector<RewriteRuleRecord>>("rewriteRules"),
        .mutedHosts = reader.read<std::vector<MutedHostRecord>>("mutedHosts"),
        .captureRuns = reader.read<std::vector<CaptureRunRecord>>("captureRuns"),
    };
}

}  // namespace vyre
