#include "Clients/SpaceAccessClient/Sources/SpacePersistenceClient.hpp"

namespace vyre {

SpacePersistenceClient SpacePersistenceClient::defaultSpaceOnly() {
    const auto defaultSpace = [] { return std::vector<Space>{Space::makeDefault()}; };
    return {
        .deletePersonalSpace = [defaultSpace](UUID) { return defaultSpace(); },
        .reloadSpaces = defaultSpace,
        .reloadSpaceThemes = [] { return std::unordered_map<UUID, SharedBytes>(); },
        .reorderSpacePreferences = [defaultSpace](std::vector<UUID>) { return defaultSpace(); },
        .saveActiveSpaceId = [](UUID) {},
        .saveSpaceMetadata = [](Space space) { return space; },
        .saveSpaceTheme = [](std::optional<SharedBytes> theme, UUID) { return theme; },
        .createPersonalSpace = [](Space space, SharedBytes) { return space; },
    };
}

}  // namespace vyre
