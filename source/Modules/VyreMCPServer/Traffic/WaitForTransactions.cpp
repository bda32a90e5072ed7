#include "VyreMCPServer/Traffic/WaitForTransactions.hpp"

#include <asio/error.hpp>
#include <asio/system_error.hpp>

#include "Platform/Foundation/Clock.hpp"
#include "VyreMCPServer/Traffic/Selection.hpp"
#include "VyreMCPServer/Traffic/TransactionRows.hpp"

namespace vyre::TrafficTools {

namespace {

struct Evaluation {
    std::vector<const TransactionSnapshot*> matched;    // newest first
    std::vector<const TransactionSnapshot*> unchecked;  // newest first
};

}  // namespace

Task<ToolResult> waitForTransactions(ToolArguments arguments, std::shared_ptr<TrafficSnapshotProvider> snapshots,
                                     std::chrono::nanoseconds pollInterval) {
    Selection selection = Selection::fromArguments(arguments);
    const std::int64_t minCount = arguments.integer("min_count", 1, 50, 1);
    const std::int64_t timeout = arguments.integer("timeout_seconds", 0, 120, 30);
    const bool includeInFlight = arguments.boolean("include_in_flight", false);
    const auto limit = static_cast<std::size_t>(arguments.integer("limit", 1, 200, 50));

    const auto start = ContinuousClock::now();
    const auto deadline = start + std::chrono::seconds(timeout);
    std::int64_t version = co_await snapshots->trafficVersion();
    TrafficSnapshot snapshot = co_await snapshots->snapshot();

    // Without "after" only what is captured from now on counts. The cursor's
    // sequence number is kept: should that transaction be removed, only later
    // captures count, not every older one.
    const bool implicitCursor = !selection.after;
    std::optional<std::int64_t> cursorSequence;
    if (implicitCursor && !snapshot.transactions.empty()) {
        selection.after = snapshot.transactions.back().id;
        cursorSequence = snapshot.transactions.back().sequenceNumber;
    }

    Evaluation last;
    bool timedOut = false;
    while (true) {
        TransactionRange window;
        const TransactionList& all = snapshot.transactions;
        const bool cursorHeld = selection.after && all.position(*selection.after);
        if (!selection.after || cursorHeld || !implicitCursor) {
            window = Selection::window(all, selection.after, std::nullopt);
        } else {
            // The cursor was removed: what came after it by sequence number.
            std::size_t first = 0;
            while (first < all.size() && cursorSequence && all[first].sequenceNumber <= *cursorSequence) ++first;
            window = TransactionRange(all, first, all.size());
        }
        last = Evaluation{};
        const auto verdicts = selection.evaluate(window, snapshot.redaction, true);
        for (std::size_t i = window.size(); i-- > 0;) {
            switch (verdicts[i]) {
                case SelectionVerdict::excluded: break;
                case SelectionVerdict::matched: last.matched.push_back(&window[i]); break;
                case SelectionVerdict::unchecked: last.unchecked.push_back(&window[i]); break;
            }
        }
        std::int64_t counted = 0;
        for (const auto* t : last.matched) counted += includeInFlight || t->isSettled();
        if (counted >= minCount) break;
        const auto now = ContinuousClock::now();
        if (now >= deadline) {
            timedOut = true;
            break;
        }
        try {
            co_await sleepFor(std::min<std::chrono::nanoseconds>(deadline - now, pollInterval));
        } catch (const asio::system_error& error) {
            if (error.code() == asio::error::operation_aborted) throw ToolFailure("wait_for_transactions was cancelled.");
            throw;
        }
        const std::int64_t current = co_await snapshots->trafficVersion();
        if (current != version) {
            version = current;
            snapshot = co_await snapshots->snapshot();
        }
    }

    JSONArray rows;
    std::int64_t inFlight = 0;
    for (const auto* t : last.matched) {
        if (!t->isSettled()) ++inFlight;
        if ((includeInFlight || t->isSettled()) && rows.size() < limit) rows.push_back(selection.row(*t, snapshot.redaction));
    }
    std::vector<UUID> unchecked;
    for (const auto* t : last.unchecked) {
        if (includeInFlight || t->isSettled()) unchecked.push_back(t->id);
    }
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(ContinuousClock::now() - start).count();
    JSONObject result{
        {"transactions", std::move(rows)},
        {"timed_out", timedOut},
        {"in_flight", inFlight},
        {"waited_ms", static_cast<std::int64_t>(waited)},
        {"latest_transaction_id", latestTransactionID(snapshot)},
    };
    if (auto note = uncheckedNote(unchecked)) result.set("unchecked", std::move(*note));
    co_return jsonResult(result);
}

}  // namespace vyre::TrafficTools
