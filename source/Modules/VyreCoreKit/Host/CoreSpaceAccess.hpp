#pragma once

// What the core may do with a Space when it writes the workspace itself: the
// access it has now, and, after a change was committed, whether that change
// is settled with sync. Asked on the main thread by the live control before
// and after each workspace write, and by the usage counter to learn whether
// a Space is shared.

#include <functional>
#include <string>
#include <variant>

#include "Platform/Foundation/Async.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "VyreFoundation/Spaces/Space.hpp"

namespace vyre {

// What became of a committed workspace change.
struct WorkspaceMutationSettlement {
    struct Synchronized {
        SpaceAccess access;
        friend bool operator==(const Synchronized&, const Synchronized&) = default;
    };
    // Not yet settled; the text says why.
    struct Pending {
        std::string message;
        friend bool operator==(const Pending&, const Pending&) = default;
    };

    std::variant<Synchronized, Pending> value;

    static WorkspaceMutationSettlement synchronized(SpaceAccess access) { return {Synchronized{access}}; }
    static WorkspaceMutationSettlement pending(std::string message) { return {Pending{std::move(message)}}; }
    friend bool operator==(const WorkspaceMutationSettlement&, const WorkspaceMutationSettlement&) = default;
};

struct CoreSpaceAccess {
    std::function<Task<SpaceAccess>(UUID spaceID)> access;
    std::function<Task<WorkspaceMutationSettlement>(UUID spaceID)> settle;
};

}  // namespace vyre
