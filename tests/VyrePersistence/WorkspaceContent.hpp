#pragma once

// A Space filled with one row of every kind that hangs off it (a capture run
// with its traffic, a library with captures and variables, rules of every
// kind in a folder with a file binding and a schema, muted hosts, this
// user's order and a theme), and the row count of every workspace table, to
// see what a Space deletion takes and what it leaves.

#include <map>
#include <string>

#include "CaptureFixture.hpp"
#include "VyreDatabase/Records/SpaceRecords.hpp"
#include "VyreDatabase/Stores/CollectionStore.hpp"
#include "VyreDatabase/Stores/RequestVariableStore.hpp"
#include "VyrePersistence/Rules/RuleStore.hpp"
#include "VyrePersistence/Workspace/WorkspaceWrites.hpp"
#include "WorkspaceDatabase.hpp"

namespace vyre::test {

inline const std::vector<std::string> kWorkspaceTables = {
    "spaceRecords",          "spacePreferenceRecords",     "spaceThemeRecords",        "localSpaceProvenanceRecords",
    "captureRunRecords",     "httpTransactionRecords",     "httpBodyRecords",          "webSocketMessageRecords",
    "webSocketPayloadRecords", "savedRequestCollections",  "savedRequests",            "savedRequestCaptureRecords",
    "requestVariableRecords", "breakpointRuleRecords",     "mapLocalRuleRecords",      "mapLocalFileBindingRecords",
    "mapLocalRuleSchemaRecords", "rewriteRuleRecords",     "ruleFolderRecords",        "privateMutedHostRecords",
};

inline std::map<std::string, std::int64_t> tableCounts(WorkspaceDatabase& workspace) {
    return workspace.pool->read([](Database& db) {
        std::map<std::string, std::int64_t> counts;
        for (const auto& table : kWorkspaceTables)
            counts[table] = *db.fetchValue<std::int64_t>("SELECT COUNT(*) FROM " + quotedIdentifier(table));
        return counts;
    });
}

inline RepeatableRequest sampleRequest(std::string name = "Login") {
    RepeatableRequest request;
    request.id = UUID::random();
    request.name = std::move(name);
    request.method = "POST";
    request.urlString = "https://api.example.com/login";
    request.headers = {{"Accept", "application/json"}};
    request.body = SharedBytes::copying(R"({"user":"a"})");
    request.captures = {{UUID::random(), "token", VariableCapture::Kind::jsonPath, "$.token"}};
    return request;
}

// A new Space (created here) with one row of every dependent kind.
inline UUID addFilledSpace(WorkspaceDatabase& workspace, const UUID& space = UUID::random()) {
    workspace.addSpace(space);
    workspace.pool->write([&](Database& db) {
        insertRecord(db, SpacePreferenceRecord::forSpace(space, 5));
        insertRecord(db, SpaceThemeRecord{space, Blob("theme")});
    });

    CaptureStore captures(workspace.pool);
    const auto run = recordedRun(space);
    captures.saveRun(run);
    const auto row = requestRow(run.id, 1);
    captures.saveTransaction(row);
    captures.saveBody(row.id, run.id, HTTPBodyPhase::request, bytesOf("{}"));
    captures.saveWebSocketMessage(row.id, run.id, message("hello"), 0);

    RuleStore rules(workspace.pool);
    const UUID folder = UUID::random();
    rules.createRuleFolder(folder, "Mocks", std::nullopt, false, space);
    rules.replaceBreakpointRules({{UUID::random(), true, "Hold", "*", std::nullopt, MatchMode::glob, true, false}}, space);
    MapLocalRule mapLocal;
    mapLocal.id = UUID::random();
    mapLocal.name = "Mock";
    mapLocal.responseSource = ResponseSource::localFile;
    rules.replaceMapLocalRules({mapLocal}, space);
    rules.setMapLocalFileBinding("/tmp/mock.json", mapLocal.id, space);
    rules.setMapLocalSchemas({{mapLocal.id, Blob("openapi: 3.1")}}, space);
    RewriteRule rewrite;
    rewrite.id = UUID::random();
    rewrite.name = "Stage";
    rules.replaceRewriteRules({rewrite}, space);
    rules.placeRules({{rewrite.id, folder}}, space);
    rules.persistMutedHosts({"ads.example.com"}, space);

    workspace.pool->write([&](Database& db) {
        const UUID top = UUID::random();
        CollectionStore::createCollection(top, "Auth", std::nullopt, space, 700000000, db);
        const UUID inner = UUID::random();
        CollectionStore::createCollection(inner, "Tokens", top, space, 700000000, db);
        SaveRequestWrite save{sampleRequest(), "Login", {SaveRequestWrite::Destination::Existing{inner}}, space,
                              UUID::random(), UUID::random(), 700000000, false};
        WorkspaceWrites::saveRequest(save, db);
        RequestVariableStore::upsert(UUID::random(), "token", "abc", true, 700000000, space, db);
    });
    return space;
}

}  // namespace vyre::test
