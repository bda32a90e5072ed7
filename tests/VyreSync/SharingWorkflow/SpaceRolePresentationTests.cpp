#include <gtest/gtest.h>

#include <set>

#include "SharingWorkflow/FakeSharing.hpp"
#include "VyreFoundation/MainTaskRunner.hpp"
#include "VyreSync/SharingWorkflow/SpaceSharingManager.hpp"

namespace vyre {
namespace {

using Action = SpaceRolePresentation::SharingAction;

TEST(SpaceRolePresentation, TheSharingMenuOffersOnlyWhatTheManagerLetsThatRoleDo) {
    for (const auto access : kAllSpaceAccesses) {
        SCOPED_TRACE(rawValue(access));
        MainExecutor::shared().adoptCurrentThread();
        testing::SharingWorld world;
        const auto space = world.add("A", access, 2);
        const auto manager = SpaceSharingManager::make(world.client(), world.presentation());
        testing::runOnMain(manager->refresh());
        const SpaceRolePresentation role{manager->access(space)};
        const auto action = role.sharingAction();
        // The entry is there exactly when there is an action.
        EXPECT_EQ(role.sharingMenuTitle().has_value(), action.has_value());
        EXPECT_EQ(role.sharingMenuSymbol().has_value(), action.has_value());
        if (!action) {
            EXPECT_EQ(access, SpaceAccess::unavailable);
            continue;
        }
        switch (*action) {
        case Action::share:
        case Action::retry:
            manager->shareSpace(space);
            EXPECT_EQ(manager->pendingDisclosure(), (SpaceSharingDisclosure{space, SpaceSharingIntent::create}));
            break;
        case Action::manage:
            manager->manageSharing(space);
            EXPECT_EQ(manager->pendingDisclosure(), (SpaceSharingDisclosure{space, SpaceSharingIntent::manage}));
            break;
        case Action::details:
            testing::runOnMain(manager->showSharedSpaceDetails(space));
            EXPECT_EQ(world.sharesShown, (std::vector<SharedBytes>{testing::SharingWorld::shareOf("A")}));
            break;
        }
        EXPECT_EQ(manager->lastError(), std::nullopt);
    }
}

TEST(SpaceRolePresentation, OnlyAViewerIsToldTheSpaceIsReadOnly) {
    for (const auto access : kAllSpaceAccesses) {
        SCOPED_TRACE(rawValue(access));
        const SpaceRolePresentation role{access};
        const bool readOnly = access == SpaceAccess::viewer;
        EXPECT_EQ(role.badge().find("Read only") != std::string::npos, readOnly);
        EXPECT_EQ(role.accessibilityLabel().find("read only") != std::string::npos, readOnly);
    }
    EXPECT_EQ(SpaceRolePresentation{SpaceAccess::viewer}.badge(), "Shared \u00B7 Viewer \u00B7 Read only");
}

TEST(SpaceRolePresentation, EditorsAndViewersShareTheDetailsEntryButNotTheirBadges) {
    const SpaceRolePresentation editor{SpaceAccess::editor};
    const SpaceRolePresentation viewer{SpaceAccess::viewer};
    EXPECT_EQ(editor.sharingAction(), Action::details);
    EXPECT_EQ(editor.sharingAction(), viewer.sharingAction());
    EXPECT_EQ(editor.sharingMenuTitle(), viewer.sharingMenuTitle());
    EXPECT_EQ(editor.sharingMenuSymbol(), viewer.sharingMenuSymbol());
    EXPECT_NE(editor.badge(), viewer.badge());
    EXPECT_NE(editor.accessibilityLabel(), viewer.accessibilityLabel());
    EXPECT_NE(editor.roleLabel(), viewer.roleLabel());
}

TEST(SpaceRolePresentation, EveryRoleLooksDifferentAndOnlyAPersonalSpaceHasNoRoleLabel) {
    std::set<std::string> badges;
    std::set<std::string> labels;
    for (const auto access : kAllSpaceAccesses) {
        SCOPED_TRACE(rawValue(access));
        const SpaceRolePresentation role{access};
        badges.insert(role.badge());
        labels.insert(role.accessibilityLabel());
        EXPECT_EQ(role.roleLabel().has_value(), access != SpaceAccess::personal);
        // Menu titles end in the one-character ellipsis.
        if (const auto title = role.sharingMenuTitle()) {
            EXPECT_TRUE(title->ends_with("\u2026")) << *title;
        }
    }
    EXPECT_EQ(badges.size(), kAllSpaceAccesses.size());
    EXPECT_EQ(labels.size(), kAllSpaceAccesses.size());
    EXPECT_EQ(SpaceRolePresentation{SpaceAccess::personal}.badge(), "Private \u00B7 synced");
    EXPECT_EQ(SpaceRolePresentation{SpaceAccess::setupIncomplete}.sharingMenuSymbol(), "arrow.clockwise");
}

}  // namespace
}  // namespace vyre
