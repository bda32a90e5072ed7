#include "VyreMCPServer/Sessions/SessionTools.hpp"

#include "VyreMCPServer/Control/ControlGate.hpp"
#include "VyreMCPServer/Traffic/SessionReads.hpp"
#include "VyreMCPServer/Traffic/Selection.hpp"
#include "VyreMCPServer/Traffic/TransactionRows.hpp"

namespace vyre {

namespace {

constexpr std::string_view kListNote =
    "Pass a session's id as session_id to list_transactions, summarize_traffic, get_transaction, "
    "get_websocket_messages or export_curl to read its traffic.";

JSONValue textOrNull(const std::optional<std::string>& text) { return text ? JSONValue(*text) : JSONValue(); }

std::string nothingToSave(std::size_t unchecked) {
    std::string text = "No captured transactions match, so there is nothing to save.";
    if (unchecked == 0) return text;
    text += " A regular expression in the filter ran past its time limit on ";
    text += unchecked == 1 ? std::string("1 transaction") : std::to_string(unchecked) + " transactions";
    text += ", which may match. After three such runs Vyre skips the pattern for 30 seconds: ask again after that, "
            "or use a simpler pattern.";
    return text;
}

}  // namespace

SessionMetadata sessionMetadata(const ToolArguments& arguments) {
    SessionMetadata metadata;
    metadata.name = arguments.string("name");
    metadata.tags = arguments.stringList("tags").value_or(std::vector<std::string>{});
    metadata.environment = arguments.string("environment");
    metadata.device = arguments.string("device");
    metadata.notes = arguments.string("notes");
    return metadata;
}

JSONValue sessionJSON(const SessionSummary& session) {
    JSONArray tags(session.tags.begin(), session.tags.end());
    JSONObject json{
        {"id", session.id.uuidString()},
        {"name", session.name},
        {"kind", rawValue(session.kind)},
        {"started_at", isoTimestamp(session.startedAt)},
        {"completed_at", session.completedAt ? JSONValue(isoTimestamp(*session.completedAt)) : JSONValue()},
        {"transactions", session.transactionCount},
        {"tags", std::move(tags)},
        {"environment", textOrNull(session.environment)},
        {"device", textOrNull(session.device)},
        {"notes", textOrNull(session.notes)},
        {"rules", session.ruleCount},
        {"pinned", session.isPinned},
    };
    if (session.notice) json.set("notice", *session.notice);
    return json;
}

namespace SessionTools {

Task<void> requireFullToolSet(std::shared_ptr<VyreControlProvider> control) {
    const bool offered = !control || co_await control->offersFullTools();
    if (!offered) throw ToolFailure(std::string(fullToolSetOffText));
}

Task<ToolResult> sessionTool(std::shared_ptr<VyreControlProvider> control, UUID id, std::string tool,
                             ToolArguments arguments, TrafficSnapshot live, ToolTextSink parts) {
    VyreControlProvider& port = ControlGate::require(control);
    std::optional<ToolResult> answer;
    SessionReader read = [&](SessionTraffic& session) {
        answer = TrafficTools::sessionTool(tool, arguments, live.status, live.redaction, session, id, parts);
    };
    co_await port.readSession(id, std::move(read));
    if (!answer) throw ToolFailure("Unknown tool: " + tool);
    co_return std::move(*answer);
}

Task<ToolResult> listSessions(std::shared_ptr<VyreControlProvider> control) {
    VyreControlProvider& port = ControlGate::require(control);
    const SessionList list = co_await port.sessions();
    JSONArray sessions;
    sessions.reserve(list.sessions.size());
    for (const auto& session : list.sessions) sessions.push_back(sessionJSON(session));
    co_return TrafficTools::jsonResult(JSONObject{
        {"space", list.spaceName},
        {"recording", list.recording ? sessionJSON(*list.recording) : JSONValue()},
        {"sessions", std::move(sessions)},
        {"note", kListNote},
    });
}

Task<SnapshotSelection> selectForSnapshot(ToolArguments arguments, std::shared_ptr<TrafficSnapshotProvider> snapshots) {
    const Selection selection = Selection::fromArguments(arguments);
    const TrafficSnapshot snapshot = co_await snapshots->snapshot();
    SnapshotSelection result;
    const auto window = Selection::window(snapshot.transactions, selection.after, std::nullopt);
    const auto verdicts = selection.evaluate(window, snapshot.redaction);
    for (std::size_t i = 0; i < window.size(); ++i) {
        switch (verdicts[i]) {
            case SelectionVerdict::matched: result.chosen.push_back(window[i].id); break;
            case SelectionVerdict::unchecked: result.uncheckedNewestFirst.push_back(window[i].id); break;
            case SelectionVerdict::excluded: break;
        }
    }
    std::reverse(result.uncheckedNewestFirst.begin(), result.uncheckedNewestFirst.end());
    if (result.chosen.empty()) throw ToolFailure(nothingToSave(result.uncheckedNewestFirst.size()));
    co_return result;
}

Task<JSONValue> startRecording(ToolArguments arguments, std::shared_ptr<VyreControlProvider> control, ToolClient client) {
    VyreControlProvider& port = ControlGate::require(control);
    SessionMetadata metadata = sessionMetadata(arguments);
    co_await ControlGate::requireAllowed(port);
    const SessionSummary session = co_await port.startRecording(std::move(metadata), client);
    co_return JSONObject{{"recording", sessionJSON(session)}};
}

Task<JSONValue> stopRecording(std::shared_ptr<VyreControlProvider> control, ToolClient client,
                              ToolProgressReporter progress) {
    VyreControlProvider& port = ControlGate::require(control);
    co_await ControlGate::requireAllowed(port);
    const SessionSummary session = co_await port.stopRecording(client, std::move(progress));
    co_return JSONObject{{"session", sessionJSON(session)}};
}

Task<JSONValue> saveSnapshot(ToolArguments arguments, std::shared_ptr<VyreControlProvider> control,
                             std::shared_ptr<TrafficSnapshotProvider> snapshots, ToolClient client) {
    VyreControlProvider& port = ControlGate::require(control);
    SessionMetadata metadata = sessionMetadata(arguments);
    co_await ControlGate::requireAllowed(port);
    SnapshotSelection selection = co_await selectForSnapshot(arguments, snapshots);
    const SessionSummary session = co_await port.saveSnapshot(std::move(selection.chosen), std::move(metadata), client);
    JSONObject result{{"session", sessionJSON(session)}};
    if (auto unchecked = uncheckedNote(selection.uncheckedNewestFirst)) result.set("unchecked", std::move(*unchecked));
    co_return result;
}

}  // namespace SessionTools

}  // namespace vyre
