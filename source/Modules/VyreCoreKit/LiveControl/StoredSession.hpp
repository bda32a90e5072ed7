#pragma once

// A saved session's traffic read from the capture store a page, a row or a
// batch at a time, inside the read (and on the thread) that was handed its
// connection. Each row is rebuilt as the whole-run rebuild makes it and
// answered as the live capture's snapshot of it would be, then let go.

#include "Platform/Database/Database.hpp"
#include "VyreMCPServer/Traffic/SessionTraffic.hpp"

namespace vyre {

class StoredSession final : public SessionTraffic {
public:
    StoredSession(Database& db, const UUID& run) : db_(db), run_(run) {}

    Batch batch(std::optional<Position> after, std::optional<Position> before, std::size_t limit, bool newestFirst,
                Contents contents) override;
    std::optional<Position> position(const UUID& id) override;
    std::optional<TransactionSnapshot> transaction(const UUID& id, Contents contents) override;
    std::optional<UUID> latestID() override;
    RunMembers runMembers(const UUID& group) override;
    std::int64_t messageCount(const UUID& id) override;
    std::vector<WebSocketMessage> messages(const UUID& id, std::int64_t offset, std::int64_t limit) override;

    // What a failed read of the store is answered with.
    static std::string failureText(const std::exception& error);

private:
    Database& db_;
    const UUID run_;
};

}  // namespace vyre
