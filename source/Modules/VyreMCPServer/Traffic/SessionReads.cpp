#include "VyreMCPServer/Traffic/SessionReads.hpp"

#include <algorithm>

#include "VyreMCPServer/Traffic/HARExport.hpp"
#include "VyreMCPServer/Traffic/Selection.hpp"
#include "VyreMCPServer/Traffic/TrafficSummary.hpp"
#include "VyreMCPServer/Traffic/TransactionRows.hpp"
#include "VyreMCPServer/Traffic/TransactionTools.hpp"

namespace vyre::TrafficTools {

namespace {

using Contents = SessionTraffic::Contents;
using Position = SessionTraffic::Position;

// Rows per batch of a walk oldest first, and the longest stretch of a walk
// newest first: what a batch of heads costs stays small.
constexpr std::size_t kBatchRows = 512;
constexpr std::size_t kLongestStretch = 4096;

// A selection reads bodies when it searches for a text or a rule reads one.
Contents contentsFor(const Selection& selection) {
    if (selection.needle) return Contents::bodies;
    const bool readsBody = std::any_of(selection.rules.begin(), selection.rules.end(), [](const FilterRule& rule) {
        return rule.property == FilterProperty::requestBody || rule.property == FilterProperty::responseBody ||
               rule.property == FilterProperty::body;
    });
    return readsBody ? Contents::bodies : Contents::head;
}

// The window between two cursors, both exclusive; an unknown cursor fails
// as it does over the live capture.
struct Window {
    std::optional<Position> after, before;
};

Window window(SessionTraffic& session, const std::optional<UUID>& after, const std::optional<UUID>& before) {
    const auto at = [&](const UUID& id) {
        auto position = session.position(id);
        if (!position) throw ToolFailure(Selection::unknownCursorMessage(id));
        return *position;
    };
    Window window;
    if (after) window.after = at(*after);
    if (before) window.before = at(*before);
    return window;
}

// Hands the window's rows to `visit` a batch at a time, oldest first.
template <class Visit>
void oldestFirst(SessionTraffic& session, const Window& window, Contents contents, Visit&& visit) {
    std::optional<Position> after = window.after;
    while (true) {
        const SessionTraffic::Batch batch = session.batch(after, window.before, kBatchRows, false, contents);
        if (batch.rows.empty()) return;
        visit(batch.rows);
        if (!batch.resume) return;
        after = batch.resume;
    }
}

JSONValue latestID(SessionTraffic& session) {
    const auto latest = session.latestID();
    return latest ? JSONValue(latest->uuidString()) : JSONValue();
}

ToolResult listSession(const ToolArguments& arguments, const RedactionPolicy& policy, SessionTraffic& session) {
    const Selection selection = Selection::fromArguments(arguments);
    const std::size_t limit = listLimit(arguments);
    const auto before = arguments.transactionID("before");
    const Window bounds = window(session, selection.after, before);
    const Contents contents = contentsFor(selection);
    // Read a batch ahead of the stretches (a selection that judges in order
    // asks for one row at a time), handed out from its newest end.
    std::optional<Position> end = bounds.before;
    bool walked = false;
    SessionTraffic::Batch held;
    std::size_t unhanded = 0;
    const Stretches older = [&](std::size_t count) {
        if (unhanded == 0) {
            if (walked) return TransactionRange();
            held = session.batch(bounds.after, end, std::max(count, kBatchRows), true, contents);
            unhanded = held.rows.size();
            if (held.resume) {
                end = held.resume;
            } else {
                walked = true;
            }
        }
        const std::size_t first = unhanded - std::min(count, unhanded);
        const TransactionRange stretch(held.rows, first, unhanded);
        unhanded = first;
        return stretch;
    };
    ListedPage page = listedPage(selection, policy, limit, kLongestStretch, older);
    return listedResult(std::move(page), latestID(session));
}

ToolResult summarizeSession(const ToolArguments& arguments, const RedactionPolicy& policy, SessionTraffic& session) {
    TrafficSummary::Builder summary(arguments);
    const Selection& selection = summary.selection();
    const Window bounds = window(session, selection.after, std::nullopt);
    // Without a filter, a search or groups by content type no header is read:
    // rows are read without them.
    const bool readsHeads = !selection.rules.empty() || selection.needle || summary.grouping() == TrafficGrouping::contentType;
    oldestFirst(session, bounds, readsHeads ? contentsFor(selection) : Contents::columns, [&](const TransactionList& rows) {
        const auto verdicts = selection.evaluate(TransactionRange(rows), policy);
        for (std::size_t i = 0; i < rows.size(); ++i) summary.add(rows[i], verdicts[i]);
    });
    return summary.answer(latestID(session));
}

TransactionSnapshot requireStored(const ToolArguments& arguments, SessionTraffic& session, Contents contents) {
    const UUID& id = requireTransactionID(arguments.transactionID("id"));
    auto transaction = session.transaction(id, contents);
    if (!transaction) throw unknownTransaction(id);
    return std::move(*transaction);
}

ToolResult getStored(const ToolArguments& arguments, const VyreStatus& status, const RedactionPolicy& policy,
                     SessionTraffic& session) {
    const TransactionSnapshot t = requireStored(arguments, session, Contents::bodies);
    JSONValue nPlusOne;
    if (t.nPlusOneGroup) {
        const auto members = session.runMembers(*t.nPlusOneGroup);
        nPlusOne = TrafficSummary::nPlusOneRun(*t.nPlusOneGroup, members.first ? &*members.first : nullptr,
                                               members.count);
    }
    return transactionAnswer(arguments, t, status.captureLimitBytes, policy, std::move(nPlusOne),
                             session.messageCount(t.id));
}

ToolResult storedMessages(const ToolArguments& arguments, SessionTraffic& session) {
    const TransactionSnapshot t = requireStored(arguments, session, Contents::head);
    const std::int64_t total = t.isWebSocket ? session.messageCount(t.id) : 0;
    return webSocketMessagesAnswer(arguments, t, total, [&](std::int64_t start, std::int64_t end) {
        return session.messages(t.id, start, end - start);
    });
}

ToolResult sessionHAR(const ToolArguments& arguments, const VyreStatus& status, const RedactionPolicy& policy,
                      SessionTraffic& session, const UUID& sessionID, const ToolTextSink& parts) {
    return HARExport::exportAnswer(arguments, status.appVersion, policy, sessionID, parts, [&](HARExport::Writer& writer) {
        oldestFirst(session, Window{}, Contents::bodies, [&](const TransactionList& rows) {
            for (const auto& row : rows) writer.add(row);
        });
    });
}

}  // namespace

std::optional<ToolResult> sessionTool(std::string_view name, const ToolArguments& arguments, const VyreStatus& status,
                                      const RedactionPolicy& policy, SessionTraffic& session, const UUID& sessionID,
                                      const ToolTextSink& parts) {
    try {
        if (name == "list_transactions") return listSession(arguments, policy, session);
        if (name == "summarize_traffic") return summarizeSession(arguments, policy, session);
        if (name == "get_transaction") return getStored(arguments, status, policy, session);
        if (name == "get_websocket_messages") return storedMessages(arguments, session);
        if (name == "export_curl") return curlAnswer(requireStored(arguments, session, Contents::bodies), policy);
        if (name == "export_session_har") return sessionHAR(arguments, status, policy, session, sessionID, parts);
    } catch (const ToolFailure& failure) {
        return ToolResult::error(failure.message);
    }
    return std::nullopt;
}

}  // namespace vyre::TrafficTools
