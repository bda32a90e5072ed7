#pragma once

// Realistic, fixed values of every storage command, reply and failure, for
// the coding tables here and the storage envelope's frames. Fixed ids and
// dates keep the JSON byte-stable.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "VyrePersistence/Commands/StoreCommand.hpp"
#include "VyrePersistence/Commands/StoreReply.hpp"

namespace vyre::storesamples {

inline UUID id(std::string_view text) { return *UUID::parse(text); }
inline SharedBytes bytes(std::string_view text) { return SharedBytes::copying(text); }

inline const UUID kSpace = id("C0FFEE00-1234-4ABC-8DEF-0123456789AB");
inline const UUID kRule = id("7A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9");
inline const UUID kFolder = id("F01D0000-0000-4000-8000-0000000000F1");
inline const UUID kRun = id("0E0E0E0E-1111-4222-8333-444455556666");
inline const UUID kTransaction = id("1E0C6F4A-2B7D-4C1E-9F3A-5D8B7A6C4E21");
inline const Date kStart{789012345.25};

template <class T>
struct Named {
    std::string name;
    T value;
};

inline ProxyConfiguration sampleConfiguration() {
    return {9091, "127.0.0.1", true, 1 << 20, {"api.example.com", "*.internal.test"}, 3};
}

inline Space sampleSpace() { return {kSpace, "Checkout", "#FF9500", 2, Date{700000000.5}, false}; }

inline BreakpointRule sampleBreakpointRule() {
    return {kRule, true, "Hold checkout", "https://api.example.com/*", "POST", MatchMode::glob, true, false};
}

inline MapLocalRule sampleMapLocalRule() {
    MapLocalRule rule;
    rule.id = id("3A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9");
    rule.isEnabled = true;
    rule.name = "Mock orders";
    rule.matchPattern = "https://api.example.com/v1/orders";
    rule.matchMode = MatchMode::glob;
    rule.responseSource = ResponseSource::localFile;
    rule.localPath = "/home/dev/mocks/orders.json";
    rule.responseContentType = "application/json";
    rule.statusCode = 200;
    rule.responseHeaders = {{"X-Mock", "1"}};
    rule.matchLimit = 5;
    return rule;
}

inline RewriteRule sampleRewriteRule() {
    RewriteRule rule;
    rule.id = id("5A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9");
    rule.isEnabled = false;
    rule.name = "Stage header";
    rule.matchPattern = "^https://.*\\.example\\.com/";
    rule.matchMode = MatchMode::regex;
    RewriteAction action;
    action.id = id("6A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9");
    action.type = RewriteActionType::addHeader;
    action.phase = RewritePhase::request;
    action.headerName = "X-Stage";
    action.headerValue = "beta";
    rule.actions = {action};
    return rule;
}

inline CaptureRunRecord sampleRun() {
    CaptureRunRecord::Inputs inputs;
    inputs.id = kRun;
    inputs.spaceID = kSpace;
    inputs.name = "Login flow";
    inputs.startedAt = kStart;
    inputs.completedAt = Date{789012400.0};
    inputs.tags = {"auth", "beta"};
    inputs.environment = "staging";
    inputs.clientSummary = "macOS Safari";
    inputs.sessionType = SessionType::snapshot;
    CapturedRuleSet rules;
    rules.breakpointRules = {sampleBreakpointRule()};
    rules.folderPaths = {{kRule, "Agent changes"}};
    inputs.rulesSnapshot = rules;
    return CaptureRunRecord::make(inputs);
}

inline TrafficBodies sampleBodies() {
    TrafficBodies bodies;
    bodies.row.id = kTransaction;
    bodies.row.sequenceNumber = 42;
    bodies.row.startTime = kStart;
    bodies.row.method = "POST";
    bodies.row.url = *URL::parse("https://api.example.com/v1/orders?page=2");
    bodies.row.host = "api.example.com";
    bodies.row.requestHeaders = HeaderPairs{{"Content-Type", "application/json"}};
    bodies.row.requestSize = 23;
    bodies.row.hasRequestBody = true;
    bodies.row.statusCode = 201;
    bodies.row.responseHeaders = HeaderPairs{{"Content-Type", "application/json"}};
    bodies.row.connectionState = ConnectionState::completed;
    bodies.requestBody = bytes(R"({"item":"book","qty":1})");
    bodies.responseBody = bytes(R"({"id":"o-1"})");
    return bodies;
}

inline HttpTransactionRecord sampleTransactionRecord() {
    HttpTransactionRecord record;
    record.id = kTransaction;
    record.captureRunId = kRun;
    record.sequenceNumber = 42;
    record.method = "GET";
    record.urlString = "https://api.example.com/v1/orders";
    record.host = "api.example.com";
    record.requestHeadersData = HttpTransactionRecord::encodeHeaders({{"Accept", "*/*"}});
    record.requestSize = 0;
    record.contentTypeRawValue = "unknown";
    record.connectionStateRawValue = "requestSent";
    record.isHTTPS = true;
    record.clientAddress = "127.0.0.1";
    record.startTimeInterval = kStart.timeIntervalSinceReferenceDate;
    return record;
}

inline WebSocketMessage sampleMessage() {
    return {id("5E0C6F4A-2B7D-4C1E-9F3A-5D8B7A6C4E22"), Date{789012347.0}, WebSocketMessage::Direction::received,
            WebSocketMessage::Opcode::binary, bytes(std::string_view("\x00\x01\xff", 3))};
}

inline WorkspaceWrite sampleWorkspaceWrite() {
    return {WorkspaceWrite::CreateCollection{id("C0C0C0C0-0000-4000-8000-000000000001"), "Orders", std::nullopt, kSpace,
                                             789000000.0}};
}

// Every storage command, in declaration order.
inline std::vector<Named<StoreCommand>> allStoreCommands() {
    using C = StoreCommand;
    std::map<UUID, std::optional<SharedBytes>> schemas = {{kRule, bytes("openapi: 3.1")},
                                                          {id("8A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9"), std::nullopt}};
    return {
        {"saveConfiguration", {C::SaveConfiguration{sampleConfiguration()}}},
        {"persistConfiguration", {C::PersistConfiguration{sampleConfiguration()}}},
        {"saveActiveSpaceId", {C::SaveActiveSpaceId{kSpace}}},
        {"persistActiveSpaceId", {C::PersistActiveSpaceId{kSpace}}},
        {"saveSpace", {C::SaveSpace{sampleSpace()}}},
        {"saveSpaceMetadata", {C::SaveSpaceMetadata{sampleSpace()}}},
        {"saveSpaceTheme", {C::SaveSpaceTheme{bytes("{\"accent\":\"#FF9500\"}"), kSpace}}},
        {"saveSpaceThemeData", {C::SaveSpaceThemeData{bytes("theme"), kSpace}}},
        {"createPersonalSpace", {C::CreatePersonalSpace{sampleSpace(), bytes("theme")}}},
        {"saveSpaceThemeCommand", {C::SaveSpaceThemeCommand{std::nullopt, kSpace}}},
        {"deleteSpace", {C::DeleteSpace{kSpace}}},
        {"deletePersonalSpace", {C::DeletePersonalSpace{kSpace}}},
        {"reorderSpacePreferences", {C::ReorderSpacePreferences{{Space::defaultID, kSpace}}}},
        {"ensureDefaultSpace", {C::EnsureDefaultSpace{}}},
        {"normalizeWorkspaceSortOrders", {C::NormalizeWorkspaceSortOrders{}}},
        {"prepareRuleOrder", {C::PrepareRuleOrder{}}},
        {"createRuleFolder", {C::CreateRuleFolder{kFolder, "Agent changes", std::nullopt, true, kSpace}}},
        {"moveRuleTreeItem", {C::MoveRuleTreeItem{RuleTree::Item::leaf(kRule), kFolder, 2, kSpace}}},
        {"placeRules", {C::PlaceRules{{RulePlacement{kRule, kFolder}}, kSpace}}},
        {"renameRuleFolder", {C::RenameRuleFolder{kFolder, "Mocks", kSpace}}},
        {"setRuleFolderEnabled", {C::SetRuleFolderEnabled{kFolder, true, kSpace}}},
        {"deleteRuleFolder", {C::DeleteRuleFolder{kFolder, kSpace}}},
        {"replaceBreakpointRules", {C::ReplaceBreakpointRules{{sampleBreakpointRule()}, kSpace}}},
        {"saveBreakpointRules", {C::SaveBreakpointRules{{sampleBreakpointRule()}, kSpace}}},
        {"replaceMapLocalRules", {C::ReplaceMapLocalRules{{sampleMapLocalRule()}, kSpace}}},
        {"setMapLocalFileBinding", {C::SetMapLocalFileBinding{"/home/dev/mocks/orders.json", kRule, kSpace}}},
        {"setMapLocalSchemas", {C::SetMapLocalSchemas{schemas, kSpace}}},
        {"saveMapLocalRules", {C::SaveMapLocalRules{{sampleMapLocalRule()}, kSpace}}},
        {"replaceRewriteRules", {C::ReplaceRewriteRules{{sampleRewriteRule()}, kSpace}}},
        {"saveRewriteRules", {C::SaveRewriteRules{{sampleRewriteRule()}, kSpace}}},
        {"saveMutedHosts", {C::SaveMutedHosts{{"ads.example.com", "telemetry.test"}, kSpace}}},
        {"persistMutedHosts", {C::PersistMutedHosts{{}, kSpace}}},
        {"captureSaveRun", {C::CaptureSaveRun{sampleRun()}}},
        {"captureMarkRunCompleted", {C::CaptureMarkRunCompleted{kRun, Date{789012400.0}, "macOS Safari, curl"}}},
        {"captureUpdateRunMetadata",
         {C::CaptureUpdateRunMetadata{kRun, "Login flow", {"auth"}, "staging", std::nullopt, "second try"}}},
        {"captureFinalizeDanglingRuns", {C::CaptureFinalizeDanglingRuns{Date{789012500.0}}}},
        {"captureStageSnapshot", {C::CaptureStageSnapshot{kRun, {sampleBodies()}}}},
        {"captureSaveSnapshot", {C::CaptureSaveSnapshot{sampleRun(), {sampleBodies()}, 4096, 500}}},
        {"captureSaveTransaction", {C::CaptureSaveTransaction{sampleTransactionRecord()}}},
        {"captureUpdateResponse",
         {C::CaptureUpdateResponse{kTransaction,
                                   200,
                                   "OK",
                                   {{"Set-Cookie", "a=1"}, {"Content-Type", "image/png"}, {"Set-Cookie", "b=2"}},
                                   512,
                                   ContentType::image("png"),
                                   Date{789012345.5},
                                   Date{789012346.0}}}},
        {"captureMarkTransactionFailed", {C::CaptureMarkTransactionFailed{kTransaction, Date{789012346.0}}}},
        {"captureMarkWebSocketUpgrade", {C::CaptureMarkWebSocketUpgrade{kTransaction}}},
        {"captureSaveBody",
         {C::CaptureSaveBody{kTransaction, kRun, HTTPBodyPhase::modifiedResponse, bytes("{\"ok\":true}"), 1024, "gzip",
                             "9f86d081884c7d65"}}},
        {"captureSaveWebSocketMessage",
         {C::CaptureSaveWebSocketMessage{kTransaction, kRun, sampleMessage(), 3, std::nullopt, std::nullopt, std::nullopt}}},
        {"captureDeleteRun", {C::CaptureDeleteRun{kRun}}},
        {"captureSetArchived", {C::CaptureSetArchived{kRun, Date{789100000.0}}}},
        {"captureSetPinned", {C::CaptureSetPinned{kRun, true}}},
        {"capturePurgeArchivedRuns", {C::CapturePurgeArchivedRuns{Date{789200000.0}}}},
        {"workspace", {C::Workspace{sampleWorkspaceWrite()}}},
    };
}

inline std::vector<Named<StoreFailure>> allStoreFailures() {
    return {
        {"space", StoreFailure(StoreFailure::Space{SpacePersistenceError::Case::workspaceReadOnly})},
        {"rule", StoreFailure(StoreFailure::Rule{RulePersistenceError::Case::agentFolderIsFixed})},
        {"workspace", StoreFailure(StoreFailure::Workspace{WorkspaceWriteError::unknownRequest(kRule)})},
        {"other", StoreFailure(StoreFailure::Other{"Vyre's core didn't answer, so the change wasn't saved. Try again."})},
    };
}

// Every reply, in declaration order.
inline std::vector<Named<StoreReply>> allStoreReplies() {
    using R = StoreReply;
    return {
        {"done", {R::Done{}}},
        {"space", {R::SpaceValue{sampleSpace()}}},
        {"spaces", {R::Spaces{{Space{Space::defaultID, "Default", "#3D5BF2", 0, Date{600000000.0}, false}, sampleSpace()}}}},
        {"theme", {R::Theme{bytes("{\"accent\":\"#FF9500\"}")}}},
        {"breakpointRules", {R::BreakpointRules{{sampleBreakpointRule()}}}},
        {"mapLocalRules", {R::MapLocalRules{{sampleMapLocalRule()}}}},
        {"mapLocalRule", {R::MapLocalRuleValue{sampleMapLocalRule()}}},
        {"rewriteRules", {R::RewriteRules{{sampleRewriteRule()}}}},
        {"count", {R::Count{3}}},
        {"workspace", {R::Workspace{{WorkspaceWriteResult::SavedInCollection{kFolder}}}}},
        {"failed", {R::Failed{allStoreFailures()[1].value}}},
    };
}

}  // namespace vyre::storesamples
