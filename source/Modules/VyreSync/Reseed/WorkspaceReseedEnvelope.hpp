#pragma once

// The workspace reseed envelope (user-facing texts call it the local
// Workspace recovery plan): the part of the workspace that stays on this
// machine across an account change, written down as one JSON document and
// stored in row 1 of the reseed snapshot table before the reseed deletes
// anything, so a reseed that stops part-way resumes from the same plan.
// WorkspaceReseed.hpp builds, prunes to and restores it.
//
// The document is version 2. Older versions stored a LegacyWorkspaceSnapshot
// in the same row; it is still read (and converted by the reseed), never
// written. A plan with a higher version was written by a newer build before a
// downgrade: it is refused with its own error and kept for that build.
//
// JSON: members in field order, records in their table record form (UUIDs
// upper case, bytes Base64, times as seconds since 2001), compact, "/" as
// "\/". The four optional arrays are left out when absent and read as absent
// when missing or null; every consumer treats an absent array as empty.

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "Platform/Database/Database.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "Platform/JSON/FieldCoding.hpp"
#include "VyreDatabase/Capture/CaptureRunRecord.hpp"
#include "VyreDatabase/Records/BreakpointRuleRecord.hpp"
#include "VyreDatabase/Records/MapLocalRuleRecord.hpp"
#include "VyreDatabase/Records/MutedHostRecords.hpp"
#include "VyreDatabase/Records/RequestVariableRecord.hpp"
#include "VyreDatabase/Records/RewriteRuleRecord.hpp"
#include "VyreDatabase/Records/RuleFolderRecord.hpp"
#include "VyreDatabase/Records/SavedRequestRecords.hpp"
#include "VyreDatabase/Records/SpaceRecords.hpp"
#include "VyreFoundation/Localization/CatalogError.hpp"

namespace vyre::PersonalSyncEngine {

// The Space a kept capture run belongs to; the runs themselves stay in their
// table and are not carried.
struct CaptureSpaceBinding {
    UUID captureID;
    UUID spaceID;

    static constexpr auto fields() {
        return std::tuple{wire::field("captureID", &CaptureSpaceBinding::captureID),
                          wire::field("spaceID", &CaptureSpaceBinding::spaceID)};
    }
    friend bool operator==(const CaptureSpaceBinding&, const CaptureSpaceBinding&) = default;
};

struct WorkspaceReseedEnvelope {
    static constexpr std::int64_t currentVersion = 2;

    std::int64_t version = currentVersion;
    std::vector<UUID> retainedSpaceIDs;  // written once each, in ascending order
    std::vector<SpaceRecord> spaces;
    std::vector<SpaceThemeRecord> themes;
    std::vector<SpacePreferenceRecord> spacePreferences;
    std::vector<LocalSpaceProvenanceRecord> localProvenance;
    std::vector<SavedRequestCollection> savedRequestCollections;
    std::vector<SavedRequest> savedRequests;
    std::optional<std::vector<SavedRequestCaptureRecord>> savedRequestCaptures;
    std::optional<std::vector<RequestVariableRecord>> requestVariables;
    std::vector<BreakpointRuleRecord> breakpointRules;
    std::vector<MapLocalRuleRecord> mapLocalRules;
    std::vector<MapLocalFileBindingRecord> mapLocalFileBindings;
    std::optional<std::vector<MapLocalRuleSchemaRecord>> mapLocalRuleSchemas;
    std::vector<RewriteRuleRecord> rewriteRules;
    std::optional<std::vector<RuleFolderRecord>> ruleFolders;
    std::vector<MutedHostRecord> mutedHosts;  // rows of the private muted-host table
    std::vector<CaptureSpaceBinding> captureSpaceBindings;

    static constexpr auto fields() {
        using E = WorkspaceReseedEnvelope;
        return std::tuple{wire::field("version", &E::version),
                          wire::field("retainedSpaceIDs", &E::retainedSpaceIDs),
                          wire::field("spaces", &E::spaces),
                          wire::field("themes", &E::themes),
                          wire::field("spacePreferences", &E::spacePreferences),
                          wire::field("localProvenance", &E::localProvenance),
                          wire::field("savedRequestCollections", &E::savedRequestCollections),
                          wire::field("savedRequests", &E::savedRequests),
                          wire::field("savedRequestCaptures", &E::savedRequestCaptures),
                          wire::field("requestVariables", &E::requestVariables),
                          wire::field("breakpointRules", &E::breakpointRules),
                          wire::field("mapLocalRules", &E::mapLocalRules),
                          wire::field("mapLocalFileBindings", &E::mapLocalFileBindings),
                          wire::field("mapLocalRuleSchemas", &E::mapLocalRuleSchemas),
                          wire::field("rewriteRules", &E::rewriteRules),
                          wire::field("ruleFolders", &E::ruleFolders),
                          wire::field("mutedHosts", &E::mutedHosts),
                          wire::field("captureSpaceBindings", &E::captureSpaceBindings)};
    }
    friend bool operator==(const WorkspaceReseedEnvelope&, const WorkspaceReseedEnvelope&) = default;
};

// The older stored form: read only. It lacks the version, rule folders,
// preferences, provenance, saved-request captures, request variables and
// schemas, and carries whole capture runs instead of bindings. Missing or
// null collections and saved requests read as empty.
struct LegacyWorkspaceSnapshot {
    std::vector<SpaceRecord> spaces;
    std::vector<SpaceThemeRecord> themes;
    std::vector<SavedRequestCollection> savedRequestCollections;
    std::vector<SavedRequest> savedRequests;
    std::vector<BreakpointRuleRecord> breakpointRules;
    std::vector<MapLocalRuleRecord> mapLocalRules;
    std::vector<MapLocalFileBindingRecord> mapLocalFileBindings;
    std::vector<RewriteRuleRecord> rewriteRules;
    std::vector<MutedHostRecord> mutedHosts;
    std::vector<CaptureRunRecord> captureRuns;

    friend bool operator==(const LegacyWorkspaceSnapshot&, const LegacyWorkspaceSnapshot&) = default;
};

// Whether an envelope can be used: version 2; the Space ids equal the
// retained set (as sets); every theme, preference, provenance, collection,
// request variable, rule, rule folder, muted host and capture binding belongs
// to a retained Space; every saved request to a collection, saved-request
// capture to a saved request and file binding to a map local rule of the
// envelope. Nothing else is checked. Throws
// PersonalSyncConfigurationError::invalidReseedEnvelope at the first rule
// broken, without saying which.
void validateReseedEnvelope(const WorkspaceReseedEnvelope& envelope);

// A stored plan whose version is newer than this build reads.
class UnsupportedReseedEnvelopeVersion : public std::exception, public CatalogError {
public:
    explicit UnsupportedReseedEnvelopeVersion(std::int64_t version);

    std::int64_t version() const { return version_; }
    std::string message(const Locale& locale) const override;
    const char* what() const noexcept override { return english_.c_str(); }

private:
    std::int64_t version_;
    std::string english_;
};

using StoredReseedPlan = std::variant<WorkspaceReseedEnvelope, LegacyWorkspaceSnapshot>;

// The stored bytes read as a version 2 envelope, which must also be valid
// (invalidReseedEnvelope otherwise), or else as a legacy snapshot. Throws
// UnsupportedReseedEnvelopeVersion for an object whose "version" is an
// integer above 2; otherwise, when neither form reads, the legacy form's
// JSONParseError or JSONDecodeError.
StoredReseedPlan readStoredReseedPlan(std::string_view bytes);

// Row 1 of the snapshot table, inside the caller's transaction: its bytes or
// nothing; the envelope's JSON written over it (upsert); the row removed.
std::optional<Blob> storedReseedPlan(Database& db);
void storeReseedEnvelope(Database& db, const WorkspaceReseedEnvelope& envelope);
void deleteStoredReseedPlan(Database& db);

}  // namespace vyre::PersonalSyncEngine

namespace vyre {

template <>
struct JSONCoding<PersonalSyncEngine::CaptureSpaceBinding>
    : wire::StructureCoding<PersonalSyncEngine::CaptureSpaceBinding> {};
template <>
struct JSONCoding<PersonalSyncEngine::WorkspaceReseedEnvelope>
    : wire::StructureCoding<PersonalSyncEngine::WorkspaceReseedEnvelope> {};
template <>
struct JSONCoding<PersonalSyncEngine::LegacyWorkspaceSnapshot> {
    static PersonalSyncEngine::LegacyWorkspaceSnapshot read(const JSONReader& reader);
};

}  // namespace vyre
