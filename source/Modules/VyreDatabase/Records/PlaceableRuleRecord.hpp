#pragma once

#include <concepts>
#include <cstdint>
#include <optional>

#include "Platform/Foundation/UUID.hpp"

namespace vyre {

// A rule record the rule store can place in a Space's rule tree: the folder
// that holds it (absent at the top level) and its position there. The
// breakpoint, map local and rewrite rule records are placeable.
template <class R>
concept PlaceableRuleRecord = requires(R& record) {
    { record.folderId } -> std::same_as<std::optional<UUID>&>;
    { record.sortOrder } -> std::same_as<std::int64_t&>;
};

}  // namespace vyre
