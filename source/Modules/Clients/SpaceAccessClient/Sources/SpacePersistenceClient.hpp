#pragma once

// How a front end's features read and change the list of Spaces, their order,
// their themes and the active Space. A front end fills the live client; its
// refusals are SpacePersistenceError values (VyrePersistence). A theme is
// opaque bytes here.

#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include "Platform/Foundation/UUID.hpp"
#include "ProxyEngine/Traffic/SharedBytes.hpp"
#include "VyreFoundation/Spaces/Space.hpp"

namespace vyre {

struct SpacePersistenceClient {
    // The Spaces that remain.
    std::function<std::vector<Space>(UUID space)> deletePersonalSpace;
    std::function<std::vector<Space>()> reloadSpaces;
    std::function<std::unordered_map<UUID, SharedBytes>()> reloadSpaceThemes;
    // The Spaces in the new order.
    std::function<std::vector<Space>(std::vector<UUID> order)> reorderSpacePreferences;
    std::function<void(UUID space)> saveActiveSpaceId;
    std::function<Space(Space space)> saveSpaceMetadata;
    // None clears the theme; answers the stored theme.
    std::function<std::optional<SharedBytes>(std::optional<SharedBytes> theme, UUID space)> saveSpaceTheme;
    std::function<Space(Space space, SharedBytes theme)> createPersonalSpace;

    // Only the default Space, whatever is asked; saves answer what they were
    // given and throw nothing: the value of tests and previews.
    static SpacePersistenceClient defaultSpaceOnly();
};

}  // namespace vyre
