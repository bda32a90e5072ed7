#pragma once

#include <optional>
#include <string>
#include <string_view>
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

    // What a pending change's sentence starts with; its reason follows.
    static constexpr std::string_view pendingPrefix = "The change was saved on this Mac but has not synchronized yet. ";
    // The sentence to show: none once synchronized.
    std::optional<std::string> message() const {
        if (const auto* pending = std::get_if<Pending>(&value)) return std::string(pendingPrefix) + pending->message;
        return std::nullopt;
    }
    friend bool operator==(const WorkspaceMutationSettlement&, const WorkspaceMutationSettlement&) = default;
};

}  // namespace vyre
