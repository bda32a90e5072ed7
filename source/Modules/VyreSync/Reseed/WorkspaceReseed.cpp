#include "VyreSync/Reseed/WorkspaceReseed.hpp"

#include <algorithm>

#include "Platform/Database/TableRecord.hpp"
#include "VyreDatabase/Records/ConfigurationRecord.hpp"
#include "VyreDatabase/Records/SharingMigrationRecords.hpp"
#include "VyreFoundation/Spaces/Space.hpp"
#include "VyreSync/Engine/PersonalSyncConfigurationError.hpp"
#include "VyreSync/PrivateWorkspace/SyncMetadataRows.hpp"

namespace vyre::PersonalSyncEngine {

namespace {

using IDSet = std::unordered_set<UUID>;

void check(bool holds) {
    if (!holds) throw PersonalSyncConfigurationError(PersonalSyncConfigurationError::Kind::invalidReseedEnvelope);
}

template <class Records>
IDSet idsOf(const Records& records) {
    IDSet ids;
    for (const auto& record : records) ids.insert(record.id);
    return ids;
}

template <class T>
const std::vector<T>& orEmpty(const std::optional<std::vector<T>>& records) {
    static const std::vector<T> empty;
    return records ? *records : empty;
}

// The records whose `key` is in `set`, in their order.
template <class T, class Key>
std::vector<T> keep(const std::vector<T>& records, const IDSet& set, Key key) {
    std::vector<T> kept;
    for (const auto& record : records) {
        if (set.contains(key(record))) kept.push_back(record);
    }
    return kept;
}
constexpr auto byID = [](const auto& record) { return record.id; };
constexpr auto bySpace = [](const auto& record) { return record.spaceId; };

// The ids in a table, in its order. Table names come from the records.
template <TableRecord R>
std::vector<UUID> storedIDs(Database& db) {
    std::vector<UUID> ids;
    auto statement = db.cachedStatement("SELECT \"id\" FROM " + quotedIdentifier(R::tableName));
    while (statement->step()) ids.push_back(statement->row().template read<UUID>(0));
    return ids;
}

template <TableRecord R>
void deleteOutside(Database& db, const IDSet& planned) {
    for (const UUID& id : storedIDs<R>(db)) {
        if (!planned.contains(id)) deleteRecord<R>(db, id);
    }
}

template <TableRecord R>
void upsertAll(Database& db, const std::vector<R>& records) {
    for (const auto& record : records) upsertRecord(db, record);
}

// The ids the envelope carries for each table the prune and the restore compare.
struct PlannedIDs {
    IDSet spaces, themes, preferences, provenance, collections, savedRequests, breakpointRules, mapLocalRules,
        fileBindings, rewriteRules, ruleFolders, mutedHosts;

    explicit PlannedIDs(const WorkspaceReseedEnvelope& e)
        : spaces(idsOf(e.spaces)),
          themes(idsOf(e.themes)),
          preferences(idsOf(e.spacePreferences)),
          provenance(idsOf(e.localProvenance)),
          collections(idsOf(e.savedRequestCollections)),
          savedRequests(idsOf(e.savedRequests)),
          breakpointRules(idsOf(e.breakpointRules)),
          mapLocalRules(idsOf(e.mapLocalRules)),
          fileBindings(idsOf(e.mapLocalFileBindings)),
          rewriteRules(idsOf(e.rewriteRules)),
          ruleFolders(idsOf(orEmpty(e.ruleFolders))),
          mutedHosts(idsOf(e.mutedHosts)) {}

    // `compare(stored, planned)` for each table, in this order, until one answers false.
    template <class Compare>
    bool everyTable(Database& db, Compare compare) const {
        return compare(storedIDs<SpaceRecord>(db), spaces) && compare(storedIDs<SpaceThemeRecord>(db), themes) &&
               compare(storedIDs<SpacePreferenceRecord>(db), preferences) &&
               compare(storedIDs<LocalSpaceProvenanceRecord>(db), provenance) &&
               compare(storedIDs<SavedRequestCollection>(db), collections) &&
               compare(storedIDs<SavedRequest>(db), savedRequests) &&
               compare(storedIDs<BreakpointRuleRecord>(db), breakpointRules) &&
               compare(storedIDs<MapLocalRuleRecord>(db), mapLocalRules) &&
               compare(storedIDs<MapLocalFileBindingRecord>(db), fileBindings) &&
               compare(storedIDs<RewriteRuleRecord>(db), rewriteRules) &&
               compare(storedIDs<RuleFolderRecord>(db), ruleFolders) &&
               compare(storedIDs<MutedHostRecord>(db), mutedHosts);
    }
};

bool isRetained(Database& db, const SpaceRecord& space, const IDSet& madeHere) {
    if (space.id == Space::defaultID) return true;
    const auto metadata = syncMetadata(db, SpaceRecord::tableName, space.id);
    if (metadata) return !metadata->isDeleted && metadata->isOwnedByCurrentUser();
    return madeHere.contains(space.id);
}

ReseedSourceRows currentRows(Database& db) {
    return {Query<SpaceRecord>().fetchAll(db),           Query<SpaceThemeRecord>().fetchAll(db),
            Query<SavedRequestCollection>().fetchAll(db), Query<SavedRequest>().fetchAll(db),
            Query<BreakpointRuleRecord>().fetchAll(db),   Query<MapLocalRuleRecord>().fetchAll(db),
            Query<MapLocalFileBindingRecord>().fetchAll(db), Query<RewriteRuleRecord>().fetchAll(db),
            Query<RuleFolderRecord>().fetchAll(db),       Query<MutedHostRecord>().fetchAll(db),
            Query<CaptureRunRecord>().fetchAll(db)};
}

}  // namespace

WorkspaceReseedEnvelope makeReseedEnvelope(Database& db, const ReseedSourceRows& rows) {
    const auto provenance = Query<LocalSpaceProvenanceRecord>().fetchAll(db);
    const IDSet madeHere = idsOf(provenance);
    IDSet retained;
    for (const auto& space : rows.spaces) {
        if (isRetained(db, space, madeHere)) retained.insert(space.id);
    }

    WorkspaceReseedEnvelope envelope;
    envelope.savedRequestCollections = keep(rows.savedRequestCollections, retained, bySpace);
    const IDSet collections = idsOf(envelope.savedRequestCollections);
    envelope.mapLocalRules = keep(rows.mapLocalRules, retained, bySpace);
    const IDSet mapLocalRules = idsOf(envelope.mapLocalRules);
    envelope.savedRequests = keep(rows.savedRequests, collections, [](const auto& r) { return r.collectionId; });
    const IDSet savedRequests = idsOf(envelope.savedRequests);

    envelope.retainedSpaceIDs.assign(retained.begin(), retained.end());
    std::sort(envelope.retainedSpaceIDs.begin(), envelope.retainedSpaceIDs.end());  // the upper-case text's order
    envelope.spaces = keep(rows.spaces, retained, byID);
    envelope.themes = keep(rows.themes, retained, byID);
    envelope.spacePreferences = keep(Query<SpacePreferenceRecord>().fetchAll(db), retained, bySpace);
    envelope.localProvenance = keep(provenance, retained, byID);
    envelope.savedRequestCaptures = keep(Query<SavedRequestCaptureRecord>().fetchAll(db), savedRequests, byID);
    envelope.requestVariables = keep(Query<RequestVariableRecord>().fetchAll(db), retained, bySpace);
    envelope.breakpointRules = keep(rows.breakpointRules, retained, bySpace);
    envelope.mapLocalFileBindings = keep(rows.mapLocalFileBindings, mapLocalRules, byID);
    envelope.mapLocalRuleSchemas = keep(Query<MapLocalRuleSchemaRecord>().fetchAll(db), mapLocalRules, byID);
    envelope.rewriteRules = keep(rows.rewriteRules, retained, bySpace);
    envelope.ruleFolders = keep(rows.ruleFolders, retained, bySpace);
    envelope.mutedHosts = keep(rows.mutedHosts, retained, bySpace);
    for (const auto& run : rows.captureRuns) {
        if (retained.contains(run.spaceId)) envelope.captureSpaceBindings.push_back({run.id, run.spaceId});
    }
    validateReseedEnvelope(envelope);
    return envelope;
}

WorkspaceReseedEnvelope loadOrCaptureReseedEnvelope(Database& db) {
    if (const auto stored = storedReseedPlan(db)) {
        auto plan = readStoredReseedPlan(stored->view());
        if (auto* envelope = std::get_if<WorkspaceReseedEnvelope>(&plan)) return std::move(*envelope);
        const auto& legacy = std::get<LegacyWorkspaceSnapshot>(plan);
        // What the legacy form lacks is read from the database as it is now.
        auto envelope = makeReseedEnvelope(
            db,
            {legacy.spaces, legacy.themes, legacy.savedRequestCollections, legacy.savedRequests, legacy.breakpointRules,
             legacy.mapLocalRules, legacy.mapLocalFileBindings, legacy.rewriteRules, {}, legacy.mutedHosts,
             legacy.captureRuns});
        storeReseedEnvelope(db, envelope);
        return envelope;
    }
    auto envelope = makeReseedEnvelope(db, currentRows(db));
    storeReseedEnvelope(db, envelope);
    return envelope;
}

bool captureRunsStayInSpaces(const std::vector<CaptureRunRecord>& runs, const std::unordered_set<UUID>& spaceIDs) {
    return std::all_of(runs.begin(), runs.end(), [&](const auto& run) { return spaceIDs.contains(run.spaceId); });
}

void pruneWorkspaceForReseed(const WorkspaceReseedEnvelope& envelope, Database& db) {
    Query<LegacyMutedHostCleanupRecord>().deleteAll(db);
    const PlannedIDs planned(envelope);
    // Children before parents. Saved-request captures, request variables,
    // schemas and legacy muted hosts go with their parents (cascade).
    deleteOutside<SavedRequest>(db, planned.savedRequests);
    deleteOutside<SavedRequestCollection>(db, planned.collections);
    deleteOutside<MapLocalFileBindingRecord>(db, planned.fileBindings);
    deleteOutside<SpaceThemeRecord>(db, planned.themes);
    deleteOutside<BreakpointRuleRecord>(db, planned.breakpointRules);
    deleteOutside<MapLocalRuleRecord>(db, planned.mapLocalRules);
    deleteOutside<RewriteRuleRecord>(db, planned.rewriteRules);
    deleteOutside<RuleFolderRecord>(db, planned.ruleFolders);
    deleteOutside<MutedHostRecord>(db, planned.mutedHosts);
    deleteOutside<SpacePreferenceRecord>(db, planned.preferences);
    deleteOutside<LocalSpaceProvenanceRecord>(db, planned.provenance);
    // Capture runs are never deleted: the runs of dropped Spaces go to the default Space.
    for (const auto& run : Query<CaptureRunRecord>().fetchAll(db)) {
        if (planned.spaces.contains(run.spaceId)) continue;
        Query<CaptureRunRecord>()
            .filter(CaptureRunRecord::TableColumns::id.equals(run.id))
            .updateAll(db, {CaptureRunRecord::TableColumns::spaceId.set(Space::defaultID)});
    }
    deleteOutside<SpaceRecord>(db, planned.spaces);

    check(planned.everyTable(db, [](const std::vector<UUID>& stored, const IDSet& plan) {
        return std::all_of(stored.begin(), stored.end(), [&](const UUID& id) { return plan.contains(id); });
    }));
    check(captureRunsStayInSpaces(Query<CaptureRunRecord>().fetchAll(db), planned.spaces));
}

void verifyAppliedReseed(const WorkspaceReseedEnvelope& envelope, Database& db) {
    const PlannedIDs planned(envelope);
    check(planned.everyTable(db, [](const std::vector<UUID>& stored, const IDSet& plan) {
        return IDSet(stored.begin(), stored.end()) == plan;
    }));
    check(captureRunsStayInSpaces(Query<CaptureRunRecord>().fetchAll(db), planned.spaces));
}

void applyReseedEnvelope(const WorkspaceReseedEnvelope& envelope, Database& db) {
    validateReseedEnvelope(envelope);
    upsertAll(db, envelope.spaces);
    upsertAll(db, envelope.spacePreferences);
    upsertAll(db, envelope.localProvenance);
    upsertAll(db, envelope.themes);
    upsertAll(db, envelope.savedRequestCollections);
    upsertAll(db, envelope.savedRequests);
    upsertAll(db, orEmpty(envelope.savedRequestCaptures));
    upsertAll(db, orEmpty(envelope.requestVariables));
    upsertAll(db, envelope.breakpointRules);
    upsertAll(db, envelope.mapLocalRules);
    upsertAll(db, envelope.mapLocalFileBindings);
    upsertAll(db, orEmpty(envelope.mapLocalRuleSchemas));
    upsertAll(db, envelope.rewriteRules);
    upsertAll(db, orEmpty(envelope.ruleFolders));
    upsertAll(db, envelope.mutedHosts);
    for (const auto& binding : envelope.captureSpaceBindings) {
        Query<CaptureRunRecord>()
            .filter(CaptureRunRecord::TableColumns::id.equals(binding.captureID))
            .updateAll(db, {CaptureRunRecord::TableColumns::spaceId.set(binding.spaceID)});
    }
    if (auto configuration = findRecord<ConfigurationRecord>(db, 1)) {
        const auto& retained = envelope.retainedSpaceIDs;
        if (configuration->activeSpaceId != Space::defaultID &&
            std::find(retained.begin(), retained.end(), configuration->activeSpaceId) == retained.end()) {
            configuration->activeSpaceId = Space::defaultID;
            upsertRecord(db, *configuration);
        }
    }
    verifyAppliedReseed(envelope, db);
    deleteStoredReseedPlan(db);
}

Task<void> reseedWorkspace(DatabasePool& database, DeleteLocalData deleteLocalData) {
    VYRE_ASSERT_MAIN();
    auto capture = [](Database& db) { return loadOrCaptureReseedEnvelope(db); };
    const WorkspaceReseedEnvelope envelope = co_await database.asyncWrite(std::move(capture));
    auto prune = [&envelope](Database& db) { pruneWorkspaceForReseed(envelope, db); };
    co_await database.asyncWrite(std::move(prune));
    co_await deleteLocalData();
    auto apply = [&envelope](Database& db) { applyReseedEnvelope(envelope, db); };
    co_await database.asyncWrite(std::move(apply));
}

Task<void> reseedWorkspace(DatabasePool& database, SyncEngine& syncEngine) {
    DeleteLocalData deleteLocalData = [&syncEngine] { return syncEngine.deleteLocalData(); };
    co_await reseedWorkspace(database, std::move(deleteLocalData));
}

}  // namespace vyre::PersonalSyncEngine
