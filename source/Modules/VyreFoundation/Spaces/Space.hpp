#pragma once

// A workspace of the user: rules, rule folders, collections, saved requests,
// request variables, muted hosts and capture runs each belong to one Space.
// One Space always exists, the default one with the all-zero id. And what
// the user may do with a Space (SpaceAccess).

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "Platform/JSON/JSONReader.hpp"
#include "Platform/JSON/JSONWriter.hpp"
#include "Platform/JSON/RawValueCoding.hpp"

namespace vyre {

struct Space {
    UUID id;
    std::string name;
    std::string colorHex;  // "#RRGGBB" by convention; not checked
    std::int64_t sortOrder = 0;
    Date createdAt;
    bool isShared = false;

    static constexpr UUID defaultID{};
    static constexpr std::string_view defaultColorHex = "#3D5BF2";
    // The default Space as a new value, created now: compare ids with
    // isDefault(), never values with this.
    static Space makeDefault();

    bool isDefault() const { return id == defaultID; }

    friend bool operator==(const Space&, const Space&) = default;
};

// All six keys, in field order, all required; the date in seconds since 2001.
template <>
struct JSONCoding<Space> {
    static void write(JSONWriter& writer, const Space& space);
    static Space read(const JSONReader& reader);
};

enum class SpaceAccess : std::uint8_t { personal, owner, editor, viewer, unavailable, setupIncomplete };

inline constexpr std::array<SpaceAccess, 6> kAllSpaceAccesses = {
    SpaceAccess::personal, SpaceAccess::owner,       SpaceAccess::editor,
    SpaceAccess::viewer,   SpaceAccess::unavailable, SpaceAccess::setupIncomplete,
};

// "personal", "owner", ... "setupIncomplete".
std::string_view rawValue(SpaceAccess access);
template <>
std::optional<SpaceAccess> fromRawValue<SpaceAccess>(std::string_view text);

namespace spaceaccess {
// "Personal", "Owner", "Editor", "Viewer", "Unavailable", "Share setup incomplete".
std::string_view title(SpaceAccess access);
inline bool isShared(SpaceAccess access) { return access != SpaceAccess::personal; }
// A Space whose sharing set-up is incomplete stays editable.
inline bool canEdit(SpaceAccess access) { return access != SpaceAccess::viewer && access != SpaceAccess::unavailable; }
inline bool isOwner(SpaceAccess access) { return access == SpaceAccess::owner; }
}  // namespace spaceaccess

}  // namespace vyre

// All six fields.
template <>
struct std::hash<vyre::Space> {
    std::size_t operator()(const vyre::Space& space) const noexcept;
};
