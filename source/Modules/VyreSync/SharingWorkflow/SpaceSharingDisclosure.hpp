#pragma once

// The consent a share waits for: before a Space's saved requests are shared,
// the user confirms that the credentials in them go along. The sharing
// manager holds one while the front end shows the disclosure.

#include <cstdint>

#include "Platform/Foundation/UUID.hpp"

namespace vyre {

enum class SpaceSharingIntent : std::uint8_t { create, manage };

struct SpaceSharingDisclosure {
    UUID spaceID;
    SpaceSharingIntent intent = SpaceSharingIntent::create;

    // One disclosure per Space on screen: the same Space with another intent
    // is the same item, yet not an equal value.
    const UUID& id() const { return spaceID; }

    friend bool operator==(const SpaceSharingDisclosure&, const SpaceSharingDisclosure&) = default;
};

}  // namespace vyre
