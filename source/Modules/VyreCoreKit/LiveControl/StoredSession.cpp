#include "VyreCoreKit/LiveControl/StoredSession.hpp"

#include <algorithm>

#include "Platform/Foundation/URL.hpp"
#include "VyreFoundation/Localization/CatalogError.hpp"
#include "VyreMCPServer/Control/VyreControlProvider.hpp"
#include "VyrePersistence/Capture/CaptureStore.hpp"

namespace vyre {

namespace {

using RowPosition = CaptureStore::RowPosition;

SessionTraffic::Position sessionPosition(const RowPosition& position) {
    return {position.sequenceNumber, position.row};
}

std::optional<RowPosition> rowPosition(const std::optional<SessionTraffic::Position>& position) {
    if (!position) return std::nullopt;
    return RowPosition{position->sequenceNumber, position->row};
}

// The store's failures in the words of the session tools; the control's own pass.
template <class Read>
auto reading(Read&& read) -> decltype(read()) {
    try {
        return read();
    } catch (const ControlFailure&) {
        throw;
    } catch (const std::exception& error) {
        throw ControlFailure(StoredSession::failureText(error));
    }
}

// The row as the live capture's snapshot of its rebuilt transaction; nothing
// when its URL does not read.
std::optional<TransactionSnapshot> snapshotOf(const HttpTransactionRecord& record, SessionTraffic::Contents contents,
                                              Database& db) {
    const auto transaction = CaptureStore::reconstructTransaction(
        record, contents == SessionTraffic::Contents::columns ? CaptureStore::Headers::skipped
                                                              : CaptureStore::Headers::decoded);
    if (!transaction) return std::nullopt;
    if (contents == SessionTraffic::Contents::bodies) CaptureStore::loadStoredBodies(*transaction, db);
    return TransactionSnapshot::of(*transaction);
}

std::size_t heldBodyBytes(const TransactionSnapshot& t) {
    std::size_t bytes = (t.requestBody ? t.requestBody->size() : 0) + (t.responseBody ? t.responseBody->size() : 0);
    if (const auto& modified = *t.modifiedResponse; modified && modified->body) bytes += modified->body->size();
    return bytes;
}

}  // namespace

std::string StoredSession::failureText(const std::exception& error) {
    return "Vyre couldn't read the session: " + catalogMessage(error);
}

SessionTraffic::Batch StoredSession::batch(std::optional<Position> after, std::optional<Position> before,
                                           std::size_t limit, bool newestFirst, Contents contents) {
    return reading([&] {
        Batch batch;
        std::vector<TransactionSnapshot> rows;
        std::optional<RowPosition> lower = rowPosition(after), upper = rowPosition(before);
        std::size_t bytes = 0;
        // Rows whose URL does not read are passed over: a batch is empty only at the end.
        while (rows.empty()) {
            const auto records =
                CaptureStore::transactionPage(run_, lower, upper, static_cast<std::int64_t>(limit), newestFirst, db_);
            std::optional<RowPosition> last;
            bool cut = false;
            for (const auto& stored : records) {
                last = stored.position;
                auto snapshot = snapshotOf(stored.record, contents, db_);
                if (!snapshot) continue;
                bytes += heldBodyBytes(*snapshot);
                rows.push_back(std::move(*snapshot));
                batch.positions.push_back(sessionPosition(stored.position));
                if (bytes >= kBatchBodyBytes) {
                    cut = true;
                    break;
                }
            }
            if (!cut && records.size() < limit) {
                batch.resume = std::nullopt;
                break;
            }
            (newestFirst ? upper : lower) = last;
            batch.resume = sessionPosition(*last);
        }
        if (newestFirst) {
            std::reverse(rows.begin(), rows.end());
            std::reverse(batch.positions.begin(), batch.positions.end());
        }
        batch.rows = TransactionList(std::move(rows));
        return batch;
    });
}

std::optional<SessionTraffic::Position> StoredSession::position(const UUID& id) {
    return reading([&]() -> std::optional<Position> {
        const auto stored = CaptureStore::storedTransaction(run_, id, db_);
        if (!stored || !URL::parse(stored->record.urlString)) return std::nullopt;
        return sessionPosition(stored->position);
    });
}

std::optional<TransactionSnapshot> StoredSession::transaction(const UUID& id, Contents contents) {
    return reading([&]() -> std::optional<TransactionSnapshot> {
        const auto stored = CaptureStore::storedTransaction(run_, id, db_);
        if (!stored) return std::nullopt;
        return snapshotOf(stored->record, contents, db_);
    });
}

std::optional<UUID> StoredSession::latestID() {
    const Batch newest = batch(std::nullopt, std::nullopt, 1, true, Contents::head);
    if (newest.rows.empty()) return std::nullopt;
    return newest.rows.back().id;
}

SessionTraffic::RunMembers StoredSession::runMembers(const UUID& group) {
    return reading([&] {
        RunMembers members;
        for (const auto& stored : CaptureStore::nPlusOneMembers(run_, group, db_)) {
            if (!members.first) {
                members.first = snapshotOf(stored.record, Contents::head, db_);
                if (members.first) ++members.count;
            } else if (URL::parse(stored.record.urlString)) {
                ++members.count;
            }
        }
        return members;
    });
}

std::int64_t StoredSession::messageCount(const UUID& id) {
    return reading([&]() -> std::int64_t {
        const auto stored = CaptureStore::storedTransaction(run_, id, db_);
        if (!stored || !stored->record.isWebSocket) return 0;
        return std::min(CaptureStore::webSocketMessageRowCount(id, db_),
                        CaptureStore::rebuiltMessageCount(stored->record.webSocketMessageCount));
    });
}

std::vector<WebSocketMessage> StoredSession::messages(const UUID& id, std::int64_t offset, std::int64_t limit) {
    return reading([&] { return CaptureStore::storedMessages(id, offset, limit, db_); });
}

}  // namespace vyre
