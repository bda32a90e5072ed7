#pragma once

// Rows of whole Spaces for the reseed and private workspace tests: one Space
// with a row in every table that hangs off it, the envelope that carries such
// Spaces, and writing them into a migrated database.

#include <string>
#include <vector>

#include "Platform/Database/TableRecord.hpp"
#include "VyreDatabase/Records/ConfigurationRecord.hpp"
#include "VyreSync/Reseed/WorkspaceReseedEnvelope.hpp"

namespace vyre::test {

// An id of its own for each part of a Space.
inline UUID partID(const UUID& spaceID, std::string_view part) { return UUID::nameBased(spaceID.uuidString() + std::string(part)); }

struct SpaceRows {
    SpaceRecord space;
    SpaceThemeRecord theme;
    SpacePreferenceRecord preference;
    std::optional<LocalSpaceProvenanceRecord> provenance;  // created on this machine
    SavedRequestCollection collection;
    SavedRequest request;
    SavedRequestCaptureRecord requestCaptures;
    RequestVariableRecord variable;
    BreakpointRuleRecord breakpoint;
    MapLocalRuleRecord mapLocal;
    MapLocalFileBindingRecord fileBinding;
    MapLocalRuleSchemaRecord schema;
    RewriteRuleRecord rewrite;
    RuleFolderRecord folder;
    MutedHostRecord mutedHost;
    CaptureRunRecord run;
};

template <class Rule>
Rule ruleOf(const UUID& spaceID, std::string_view part, const UUID& folderID) {
    Rule rule;
    rule.id = partID(spaceID, part);
    rule.spaceId = spaceID;
    rule.folderId = folderID;
    rule.isEnabled = true;
    rule.name = std::string(part);
    rule.matchPattern = "*.example.test/" + std::string(part);
    rule.matchModeRawValue = "glob";
    return rule;
}

inline SpaceRows spaceRows(const UUID& spaceID, std::string name, bool createdHere, double createdAt = 700000000) {
    SpaceRows rows;
    rows.space = {spaceID, name, "#FF9500", 1, createdAt, false};
    rows.theme = {spaceID, Blob(std::string_view("{\"accent\":\"" + name + "\"}"))};
    rows.preference = SpacePreferenceRecord::forSpace(spaceID, 1);
    if (createdHere) rows.provenance = LocalSpaceProvenanceRecord{spaceID};
    rows.collection = {partID(spaceID, "collection"), spaceID, std::nullopt, "Checkout", 0, createdAt};
    rows.request = {partID(spaceID, "request"), rows.collection.id, "Pay", "POST", "https://api.example.test/pay",
                    Blob(std::string_view("[]")), Blob(std::string_view("{}")), 0, createdAt};
    rows.requestCaptures = {rows.request.id, Blob(std::string_view("[]"))};
    rows.variable = {partID(spaceID, "variable"), spaceID, "token", "secret " + name, true, std::nullopt, createdAt};
    rows.folder = {partID(spaceID, "folder"), spaceID, std::nullopt, "Folder", true, 0, false, createdAt};
    rows.breakpoint = ruleOf<BreakpointRuleRecord>(spaceID, "breakpoint", rows.folder.id);
    rows.breakpoint.interceptRequest = true;
    rows.mapLocal = ruleOf<MapLocalRuleRecord>(spaceID, "mapLocal", rows.folder.id);
    rows.mapLocal.responseSourceRawValue = "localFile";
    rows.mapLocal.statusCode = 200;
    rows.mapLocal.responseHeadersData = Blob(std::string_view("[]"));
    rows.fileBinding = {rows.mapLocal.id, "/tmp/" + name + ".json"};
    rows.schema = {rows.mapLocal.id, Blob(std::string_view("{\"type\":\"object\"}"))};
    rows.rewrite = ruleOf<RewriteRuleRecord>(spaceID, "rewrite", rows.folder.id);
    rows.rewrite.actionsData = Blob(std::string_view("[]"));
    rows.mutedHost = MutedHostRecord::fromHost("noise." + name + ".test", spaceID);
    rows.run = {};
    rows.run.id = partID(spaceID, "run");
    rows.run.spaceId = spaceID;
    rows.run.name = "Run in " + name;
    rows.run.startedAtTimeInterval = createdAt;
    rows.run.sessionTypeRawValue = "recorded";
    return rows;
}

// Every row of the Spaces; a Space row that exists (the default Space) is updated.
inline void insertSpaceRows(Database& db, const std::vector<SpaceRows>& spaces) {
    for (const auto& rows : spaces) {
        upsertRecord(db, rows.space);
        upsertRecord(db, rows.theme);
        upsertRecord(db, rows.preference);
        if (rows.provenance) insertRecord(db, *rows.provenance);
        insertRecord(db, rows.collection);
        insertRecord(db, rows.request);
        insertRecord(db, rows.requestCaptures);
        insertRecord(db, rows.variable);
        insertRecord(db, rows.folder);
        insertRecord(db, rows.breakpoint);
        insertRecord(db, rows.mapLocal);
        insertRecord(db, rows.fileBinding);
        insertRecord(db, rows.schema);
        insertRecord(db, rows.rewrite);
        insertRecord(db, rows.mutedHost);
        insertRecord(db, rows.run);
    }
}

// The configuration row with `active` as the active Space.
inline ConfigurationRecord configuration(const UUID& active) {
    ConfigurationRecord record;
    record.activeSpaceId = active;
    record.port = 9090;
    record.bindAddress = "127.0.0.1";
    record.inspectedHostsData = Blob(std::string_view("[]"));
    return record;
}

// The envelope that keeps exactly these Spaces, in their order.
inline PersonalSyncEngine::WorkspaceReseedEnvelope envelopeOf(const std::vector<SpaceRows>& spaces) {
    PersonalSyncEngine::WorkspaceReseedEnvelope envelope;
    envelope.savedRequestCaptures.emplace();
    envelope.requestVariables.emplace();
    envelope.mapLocalRuleSchemas.emplace();
    envelope.ruleFolders.emplace();
    for (const auto& rows : spaces) {
        envelope.retainedSpaceIDs.push_back(rows.space.id);
        envelope.spaces.push_back(rows.space);
        envelope.themes.push_back(rows.theme);
        envelope.spacePreferences.push_back(rows.preference);
        if (rows.provenance) envelope.localProvenance.push_back(*rows.provenance);
        envelope.savedRequestCollections.push_back(rows.collection);
        envelope.savedRequests.push_back(rows.request);
        envelope.savedRequestCaptures->push_back(rows.requestCaptures);
        envelope.requestVariables->push_back(rows.variable);
        envelope.breakpointRules.push_back(rows.breakpoint);
        envelope.mapLocalRules.push_back(rows.mapLocal);
        envelope.mapLocalFileBindings.push_back(rows.fileBinding);
        envelope.mapLocalRuleSchemas->push_back(rows.schema);
        envelope.rewriteRules.push_back(rows.rewrite);
        envelope.ruleFolders->push_back(rows.folder);
        envelope.mutedHosts.push_back(rows.mutedHost);
        envelope.captureSpaceBindings.push_back({rows.run.id, rows.space.id});
    }
    std::sort(envelope.retainedSpaceIDs.begin(), envelope.retainedSpaceIDs.end());
    return envelope;
}

}  // namespace vyre::test
