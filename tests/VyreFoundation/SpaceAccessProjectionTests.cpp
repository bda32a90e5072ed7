#include <gtest/gtest.h>

#include "VyreFoundation/Spaces/SpaceAccessProjection.hpp"

namespace vyre {
namespace {

using Permission = SpaceAccessProjection::ParticipantPermission;

// The facts of one case, named as flags so the table reads as the rule.
struct Facts {
    bool isDefault = false, local = false, metadata = false, deleted = false, mine = false, share = false,
         privateShare = false, others = false, sync = false;
    Permission permission = Permission::unavailable;

    SpaceAccessProjection projection() const {
        return {isDefault, local, metadata, deleted, mine, share, privateShare, permission, others ? 2 : 1, others, sync};
    }
};

TEST(SpaceAccessProjection, AccessFollowsTheFactsInOrder) {
    struct Case {
        const char* what;
        Facts facts;
        SpaceAccess access;
    };
    const Case cases[] = {
        {"nothing known", {}, SpaceAccess::unavailable},
        {"created here", {.local = true}, SpaceAccess::personal},
        {"the default Space", {.isDefault = true}, SpaceAccess::personal},
        {"default, record deleted", {.isDefault = true, .metadata = true, .deleted = true, .mine = true}, SpaceAccess::unavailable},
        {"default, shared", {.isDefault = true, .metadata = true, .mine = true, .share = true, .privateShare = true, .sync = true},
         SpaceAccess::unavailable},
        {"default, someone else's zone", {.isDefault = true, .metadata = true}, SpaceAccess::unavailable},
        {"default, my zone", {.isDefault = true, .metadata = true, .mine = true}, SpaceAccess::personal},
        {"synced, someone else's zone, created here", {.local = true, .metadata = true}, SpaceAccess::unavailable},
        {"synced, my zone", {.metadata = true, .mine = true}, SpaceAccess::personal},
        {"my share without sync", {.metadata = true, .mine = true, .share = true, .privateShare = true}, SpaceAccess::unavailable},
        {"my share, nobody else yet", {.metadata = true, .mine = true, .share = true, .privateShare = true, .sync = true},
         SpaceAccess::setupIncomplete},
        {"my share with others", {.metadata = true, .mine = true, .share = true, .privateShare = true, .others = true, .sync = true},
         SpaceAccess::owner},
        {"my public share", {.metadata = true, .mine = true, .share = true, .others = true, .sync = true}, SpaceAccess::unavailable},
        {"joined read-only", {.metadata = true, .share = true, .privateShare = true, .sync = true, .permission = Permission::readOnly},
         SpaceAccess::viewer},
        {"joined read-write", {.metadata = true, .share = true, .privateShare = true, .sync = true, .permission = Permission::readWrite},
         SpaceAccess::editor},
        {"joined, no permission", {.metadata = true, .share = true, .privateShare = true, .sync = true}, SpaceAccess::unavailable},
        {"joined a public share", {.metadata = true, .share = true, .sync = true, .permission = Permission::readWrite}, SpaceAccess::unavailable},
    };
    for (const auto& c : cases) EXPECT_EQ(c.facts.projection().access(), c.access) << c.what;
}

}  // namespace
}  // namespace vyre
