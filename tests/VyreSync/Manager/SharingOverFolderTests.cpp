// Two accounts' sync managers over the folder engine and one container
// folder, driven through their live sharing clients as the core's app
// sessions drive them: a share made, looked up, accepted from the invitation
// `vyre-cloud` fetched, accepted again, and stopped.

#include <gtest/gtest.h>

#include <stdlib.h>

#include "FolderEngineDevices.hpp"
#include "VyreSync/Manager/PersonalSyncManager.hpp"
#include "VyreSync/Sharing/SpaceSharingClient.hpp"

namespace vyre {
namespace {

using testing::runOnMain;

struct Sharer {
    Sharer(test::Device& device, std::string domain)
        : manager(PersonalSyncManager::make(PreferenceDomain(std::move(domain)), &Date::now)) {
        manager->attach(device.engine, device.workspace.pool, nullptr, std::nullopt);
        client = SpaceSharingClient::live(device.workspace.pool, device.workspace.metadatabase, manager);
    }
    ~Sharer() {
        client = {};
        manager.reset();
        MainExecutor::shared().drain();
    }
    std::shared_ptr<PersonalSyncManager> manager;
    SpaceSharingClient client;
};

TEST(SharingOverTheFolder, ASpaceSharedAcceptedLookedUpAndStoppedThroughTheManagers) {
    MainExecutor::shared().adoptCurrentThread();
    test::ScratchFolder preferences;
    ::setenv("XDG_CONFIG_HOME", (preferences.path() / "config").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (preferences.path() / "admin").c_str(), 1);
    test::TwoAccounts t;
    {
        Sharer a(t.a, "com.vyre.SharingOverFolderA");
        Sharer b(t.b, "com.vyre.SharingOverFolderB");
        const auto space = t.spaceRecord(t.a, t.space);

        const SharedBytes created = runOnMain(a.client.createShare(space));
        const auto made = CloudShareArchive::share(created.view());
        EXPECT_EQ(made.title, "Checkout team");
        EXPECT_EQ(made.publicPermission, CloudSharePermission::none);
        EXPECT_TRUE(a.manager->isEnabled()) << "sharing turned sync on";
        const auto kept = runOnMain(a.client.existingShare(t.space));
        ASSERT_TRUE(kept);
        EXPECT_EQ(CloudShareArchive::share(kept->view()).shareName, made.shareName);

        t.cloud(t.a, {"share", "invite", t.space.uuidString(), t.bob.userRecordName(), "--permission", "write"});
        const auto file = t.b.workspace.folder.file("invitation");
        t.cloud(t.b, {"share", "open", made.url(PersonalSyncEngine::containerIdentifier()), "--out", file.string()});
        const SharedBytes invitation(readRegularFile(file));
        runOnMain(b.client.acceptShare(invitation));
        EXPECT_TRUE(t.b.hasSpace(t.space));
        EXPECT_EQ(t.b.ruleName(t.rule), "Hold orders");
        EXPECT_EQ(b.manager->lastError(), std::nullopt);
        const auto context = runOnMain(b.client.context(t.space));
        ASSERT_TRUE(context);
        EXPECT_FALSE(context->projection.ownerIsCurrentUser);
        EXPECT_EQ(context->projection.participantPermission, SpaceAccessProjection::ParticipantPermission::readWrite);
        const auto joined = runOnMain(b.client.existingShare(t.space));
        ASSERT_TRUE(joined);
        EXPECT_EQ(CloudShareArchive::share(joined->view()).shareName, made.shareName);

        // The same invitation again: its Space is here, so it is not accepted twice.
        runOnMain(b.client.acceptShare(invitation));
        EXPECT_TRUE(t.b.hasSpace(t.space));

        runOnMain(a.client.stopSharing(space));
        EXPECT_FALSE(runOnMain(a.client.existingShare(t.space)));
        EXPECT_TRUE(t.a.hasSpace(t.space));
        runOnMain(b.client.refreshAfterSharing());
        EXPECT_FALSE(t.b.hasSpace(t.space)) << "a stopped share takes the Space away";
    }
}

TEST(SharingOverTheFolder, ATeammateRemovedAndInvitedAgainAcceptsAndSeesTheSpace) {
    MainExecutor::shared().adoptCurrentThread();
    test::ScratchFolder preferences;
    ::setenv("XDG_CONFIG_HOME", (preferences.path() / "config").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (preferences.path() / "admin").c_str(), 1);
    test::TwoAccounts t;
    {
        Sharer a(t.a, "com.vyre.SharingAgainA");
        Sharer b(t.b, "com.vyre.SharingAgainB");
        const auto made = CloudShareArchive::share(runOnMain(a.client.createShare(t.spaceRecord(t.a, t.space))).view());
        const auto file = t.b.workspace.folder.file("invitation");
        const auto invite = [&] {
            t.cloud(t.a, {"share", "invite", t.space.uuidString(), t.bob.userRecordName(), "--permission", "write"});
            t.cloud(t.b, {"share", "open", made.url(PersonalSyncEngine::containerIdentifier()), "--out", file.string()});
            return SharedBytes(readRegularFile(file));
        };
        runOnMain(b.client.acceptShare(invite()));
        ASSERT_TRUE(t.b.hasSpace(t.space));
        // Bob's sync settles what the Space brought and what its removal takes away.
        EXPECT_TRUE(runOnMain(b.manager->syncNow())) << b.manager->lastError().value_or("");

        t.cloud(t.a, {"share", "remove", t.space.uuidString(), t.bob.userRecordName()});
        runOnMain(b.client.refreshAfterSharing());
        ASSERT_FALSE(t.b.hasSpace(t.space));
        EXPECT_TRUE(runOnMain(b.manager->syncNow())) << b.manager->lastError().value_or("");

        runOnMain(b.client.acceptShare(invite()));
        EXPECT_TRUE(t.b.hasSpace(t.space));
        EXPECT_EQ(t.b.ruleName(t.rule), "Hold orders");
        EXPECT_EQ(b.manager->lastError(), std::nullopt);
    }
}

}  // namespace
}  // namespace vyre
