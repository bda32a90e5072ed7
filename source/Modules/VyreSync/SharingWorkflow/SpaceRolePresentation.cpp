#include "VyreSync/SharingWorkflow/SpaceRolePresentation.hpp"

#include <array>

#include "VyreFoundation/Localization/StringCatalog.hpp"

namespace vyre {

namespace {

using Action = SpaceRolePresentation::SharingAction;

struct Role {
    std::string_view badge;
    std::string_view accessibilityLabel;
    std::string_view roleLabel;  // empty: none
    std::optional<Action> action;
    std::string_view menuTitle;   // empty: none
    std::string_view menuSymbol;  // empty: none
};

// In SpaceAccess order. The badges' middle dot is U+00B7, the titles'
// ellipsis U+2026.
constexpr std::array<Role, 6> kRoles = {{
    {"Private \u00B7 synced", "Personal Space", "", Action::share, "Share Space\u2026", "person.badge.plus"},
    {"Shared \u00B7 Owner", "Shared Space, Owner", "Owner", Action::manage, "Manage Sharing\u2026", "person.2"},
    {"Shared \u00B7 Editor", "Shared Space, Editor", "Editor", Action::details, "Shared Space Details\u2026", "person.2"},
    {"Shared \u00B7 Viewer \u00B7 Read only", "Shared Space, Viewer, read only", "Viewer", Action::details,
     "Shared Space Details\u2026", "person.2"},
    {"Shared \u00B7 Access unavailable", "Shared Space, access unavailable", "Unavailable", std::nullopt, "", ""},
    {"Shared \u00B7 Setup incomplete", "Shared Space, share setup incomplete", "Setup incomplete", Action::retry,
     "Retry Share Setup\u2026", "arrow.clockwise"},
}};

const Role& roleOf(SpaceAccess access) { return kRoles[static_cast<std::size_t>(access)]; }

std::string localized(std::string_view key) { return StringCatalog::localized(key, Locale::current()); }

std::optional<std::string> localizedIfAny(std::string_view key) {
    if (key.empty()) return std::nullopt;
    return localized(key);
}

}  // namespace

std::string SpaceRolePresentation::badge() const { return localized(roleOf(access).badge); }

std::string SpaceRolePresentation::accessibilityLabel() const { return localized(roleOf(access).accessibilityLabel); }

std::optional<std::string> SpaceRolePresentation::roleLabel() const { return localizedIfAny(roleOf(access).roleLabel); }

std::optional<SpaceRolePresentation::SharingAction> SpaceRolePresentation::sharingAction() const {
    return roleOf(access).action;
}

std::optional<std::string> SpaceRolePresentation::sharingMenuTitle() const {
    return localizedIfAny(roleOf(access).menuTitle);
}

std::optional<std::string_view> SpaceRolePresentation::sharingMenuSymbol() const {
    const auto symbol = roleOf(access).menuSymbol;
    if (symbol.empty()) return std::nullopt;
    return symbol;
}

}  // namespace vyre
