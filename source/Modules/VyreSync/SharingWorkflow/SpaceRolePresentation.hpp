#pragma once

// How a Space's sharing role is worded wherever it shows: the badge beside
// the Space, its accessibility label, the role label, and the entry of the
// Space's sharing menu with the action it starts. Everything follows from
// the caller's SpaceAccess, so every view words a role the same way. Texts
// are looked up in the string catalogue for the current locale; the menu
// symbol is a symbol image name and is never translated.
//
//     const SpaceRolePresentation role{manager.access(spaceID)};
//     if (const auto title = role.sharingMenuTitle()) menu.add(*title, *role.sharingMenuSymbol());

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "VyreFoundation/Spaces/Space.hpp"

namespace vyre {

// The sharing fact of one Space that front ends show and the sharing
// manager keeps: the caller's access and how many take part in its share.
struct SpaceSharingStatus {
    SpaceAccess access = SpaceAccess::personal;
    std::int64_t participantCount = 0;

    friend bool operator==(const SpaceSharingStatus&, const SpaceSharingStatus&) = default;
};

struct SpaceRolePresentation {
    // What the Space's sharing menu entry does (SpaceSharingManager runs it:
    // share and retry through shareSpace, manage through manageSharing,
    // details through showSharedSpaceDetails).
    enum class SharingAction : std::uint8_t { share, manage, details, retry };

    SpaceAccess access = SpaceAccess::personal;

    // "Private · synced", "Shared · Owner", ...
    std::string badge() const;
    std::string accessibilityLabel() const;
    // None for a personal Space.
    std::optional<std::string> roleLabel() const;
    // None for an unavailable Space: it has no sharing menu entry, so its
    // title and symbol are none too.
    std::optional<SharingAction> sharingAction() const;
    std::optional<std::string> sharingMenuTitle() const;
    std::optional<std::string_view> sharingMenuSymbol() const;

    friend bool operator==(const SpaceRolePresentation&, const SpaceRolePresentation&) = default;
};

}  // namespace vyre
