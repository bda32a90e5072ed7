#pragma once

// A saved session's traffic held in a list, for the tools that read
// sessions a part at a time: rows stand where the list puts them, batches
// are cut at `batchRows` whatever the caller asks, and a row's messages are
// its snapshot's.

#include <algorithm>

#include "VyreMCPServer/Traffic/SessionTraffic.hpp"

namespace vyre::testing {

class ListedSession final : public SessionTraffic {
public:
    explicit ListedSession(TransactionList rows, std::size_t batchRows = 1000) : rows_(std::move(rows)), batchRows_(batchRows) {}

    // How many batches were asked for, and the most rows one held.
    std::size_t batches = 0;
    std::size_t largestBatch = 0;

    Batch batch(std::optional<Position> after, std::optional<Position> before, std::size_t limit, bool newestFirst,
                Contents) override {
        ++batches;
        std::vector<std::size_t> between;
        for (std::size_t i = 0; i < rows_.size(); ++i) {
            const Position at = positionAt(i);
            if ((!after || at > *after) && (!before || at < *before)) between.push_back(i);
        }
        const std::size_t count = std::min({limit, batchRows_, between.size()});
        std::vector<std::size_t> taken = newestFirst ? std::vector<std::size_t>(between.end() - count, between.end())
                                                     : std::vector<std::size_t>(between.begin(), between.begin() + count);
        Batch batch;
        for (const std::size_t i : taken) {
            batch.rows.push_back(rows_[i]);
            batch.positions.push_back(positionAt(i));
        }
        largestBatch = std::max(largestBatch, batch.rows.size());
        if (count < between.size()) batch.resume = newestFirst ? positionAt(taken.front()) : positionAt(taken.back());
        return batch;
    }
    std::optional<Position> position(const UUID& id) override {
        const auto at = rows_.position(id);
        if (!at) return std::nullopt;
        return positionAt(*at);
    }
    std::optional<TransactionSnapshot> transaction(const UUID& id, Contents) override {
        const auto at = rows_.position(id);
        if (!at) return std::nullopt;
        return rows_[*at];
    }
    std::optional<UUID> latestID() override {
        if (rows_.empty()) return std::nullopt;
        return rows_.back().id;
    }
    RunMembers runMembers(const UUID& group) override {
        const auto members = rows_.runMembers(group);
        RunMembers run;
        run.count = members.count;
        if (members.first) run.first = rows_[*members.first];
        return run;
    }
    std::int64_t messageCount(const UUID& id) override {
        const auto t = transaction(id, Contents::head);
        return t ? static_cast<std::int64_t>(t->webSocketMessages->size()) : 0;
    }
    std::vector<WebSocketMessage> messages(const UUID& id, std::int64_t offset, std::int64_t limit) override {
        const auto& all = *transaction(id, Contents::head)->webSocketMessages;
        return {all.begin() + offset, all.begin() + offset + limit};
    }

private:
    Position positionAt(std::size_t index) const {
        return {0, static_cast<std::int64_t>(index)};
    }

    TransactionList rows_;
    const std::size_t batchRows_;
};

}  // namespace vyre::testing
