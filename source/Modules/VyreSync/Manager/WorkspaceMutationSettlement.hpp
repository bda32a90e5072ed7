#pragma once

#include <string>
#include <variant>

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

}  // namespace vyre
