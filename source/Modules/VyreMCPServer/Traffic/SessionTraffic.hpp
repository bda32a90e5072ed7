#pragma once

// A saved session's traffic where it is stored, for the tools that read it:
// a page, a row, a batch at a time, never the whole session. Rows come as
// snapshots in capture order (ascending sequence number; rows stored under
// one number in the order stored); a row whose URL does not read is not part
// of the session. Bodies are read only when asked for, WebSocket messages
// only by range. One object serves one tool call, on the thread it was
// handed to, inside one read of the store (so it sees one state of it);
// failures of the store are thrown as ControlFailure.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "Platform/Foundation/UUID.hpp"
#include "VyreMCPServer/Traffic/TrafficSnapshot.hpp"

namespace vyre {

class SessionTraffic {
public:
    // Where a row stands in capture order.
    struct Position {
        std::int64_t sequenceNumber = 0;
        std::int64_t row = 0;
        friend auto operator<=>(const Position&, const Position&) = default;
    };
    // What a row holds: its columns only (no headers, no modified response,
    // an unknown content type), its head, or its head and bodies.
    enum class Contents { columns, head, bodies };
    struct Batch {
        TransactionList rows;             // capture order
        std::vector<Position> positions;  // of each row
        // Where the next batch of the same walk begins (exclusive): the last
        // row read, whether or not it read back; nothing once the walk's end
        // was reached.
        std::optional<Position> resume;
    };
    // The rows of one N+1 run: how many, and the first of them.
    struct RunMembers {
        std::optional<TransactionSnapshot> first;
        std::int64_t count = 0;
    };

    // The most bytes of bodies one batch holds, past its first row.
    static constexpr std::size_t kBatchBodyBytes = 16u << 20;

    virtual ~SessionTraffic() = default;

    // Rows strictly between `after` and `before` (none: the session's start,
    // its end): up to `limit` of the oldest, or of the newest with
    // `newestFirst`, fewer once their bodies pass kBatchBodyBytes. Empty only
    // when no row is left between the two.
    virtual Batch batch(std::optional<Position> after, std::optional<Position> before, std::size_t limit,
                        bool newestFirst, Contents contents) = 0;
    // Where the row with this id stands; nothing when the session has none.
    virtual std::optional<Position> position(const UUID& id) = 0;
    // The row with this id (without its WebSocket messages); nothing when the session has none.
    virtual std::optional<TransactionSnapshot> transaction(const UUID& id, Contents contents) = 0;
    // The newest row's id.
    virtual std::optional<UUID> latestID() = 0;
    virtual RunMembers runMembers(const UUID& group) = 0;
    // How many WebSocket messages of the row the session holds (none for a
    // row that is no WebSocket), and those from `offset`, at most `limit`.
    virtual std::int64_t messageCount(const UUID& id) = 0;
    virtual std::vector<WebSocketMessage> messages(const UUID& id, std::int64_t offset, std::int64_t limit) = 0;
};

// What a tool does with a saved session's traffic.
using SessionReader = std::function<void(SessionTraffic&)>;

}  // namespace vyre
