// The app's sharing client over the real core socket: the app session runs
// each sharing command on the core's sharing client (CoreSync's, over a real
// workspace database with the sync metadatabase and the manager), shares
// come back as archives and an invitation's archive is read in the core.

#include <gtest/gtest.h>

#include <stdlib.h>

#include "CoreUnderTest.hpp"
#include "Platform/Cloud/CloudShareArchive.hpp"
#include "ProxyEngine/Proxy/ProxyTestSupport.hpp"
#include "VyreCoreKit/Host/CoreDatabase.hpp"
#include "VyreCoreKit/Host/CoreSync.hpp"
#include "VyreDatabase/Schema/FileSyncMetadatabase.hpp"
#include "VyreDatabase/Schema/VyreDatabase.hpp"
#include "VyreSync/FakeSyncEngine.hpp"

namespace vyre::testing {
namespace {

std::optional<std::string> awaitedFailureOf(const std::function<Task<void>()>& operation) {
    std::optional<std::string> text;
    runOnMain([&]() -> Task<void> {
        try {
            co_await operation();
        } catch (const std::exception& error) {
            text = error.what();
        }
    });
    return text;
}

TEST(SharingThroughCore, TheAppSharesLooksUpAndHasBadInvitationsRefusedWithTheirTexts) {
    mainExecutor();
    ScratchFolder folder;
    ::setenv("XDG_CONFIG_HOME", (folder.path() / "config").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (folder.path() / "admin").c_str(), 1);

    const auto file = folder.path() / "Vyre.sqlite";
    auto metadatabase = FileSyncMetadatabase::beside(file);
    auto database = std::make_shared<CoreDatabase>([file, metadatabase] {
        return VyreDatabase::openDatabase(file, std::nullopt, metadatabase);
    });
    auto engine = std::make_shared<test::FakeSyncEngine>();
    auto sync = CoreSync::make(
        database,
        [] {
            PersonalSyncManager::Operations operations;
            operations.accountStatusProvider = []() -> Task<CloudAccountStatus> { co_return CloudAccountStatus::available; };
            return PersonalSyncManager::make(PreferenceDomain("com.vyre.SharingThroughCore"), &Date::now, operations);
        },
        [engine](std::shared_ptr<DatabasePool>, std::shared_ptr<PersonalSyncManager>) -> std::shared_ptr<SyncEngine> {
            return engine;
        },
        nullptr, metadatabase);
    // As where an app follows sync, or the core owns the workspace: the manager runs.
    runOnMain([&]() -> Task<void> { co_await sync->setFollowed(true); });
    ASSERT_TRUE(mainExecutor().runUntil([&] { return sync->startedManager() && !sync->startedManager()->isSuspended(); }));

    const SpaceRecord space{*UUID::parse("3C1D2E4F-5A6B-4C7D-8E9F-0A1B2C3D4E5F"), "Team APIs", "#FF9500", 1, 0, false};
    database->writer()->write([&](Database& db) { insertRecord(db, space); });
    {
        CoreUnderTest core;
        core.sessionParts.sharing = sync->sharingClient();
        auto client = core.connectApp();
        std::optional<SpaceSharingClient> sharing;
        runOnMain([&]() -> Task<void> { sharing = co_await client->sharingClient(); });
        ASSERT_TRUE(sharing);

        // Created: the share the engine saved comes back as its archive.
        std::optional<SharedBytes> created;
        runOnMain([&]() -> Task<void> { created = co_await sharing->createShare(space); });
        ASSERT_TRUE(created);
        const auto made = CloudShareArchive::share(created->view());
        EXPECT_EQ(made, *engine->configuredShare);
        EXPECT_EQ(made.title, "Team APIs");
        EXPECT_EQ(made.publicPermission, CloudSharePermission::none);
        EXPECT_TRUE(sync->startedManager()->isEnabled()) << "sharing turned sync on";

        // Looked up: none until the sync metadata keeps one, then that one.
        std::optional<std::optional<SharedBytes>> existing;
        runOnMain([&]() -> Task<void> { existing = co_await sharing->existingShare(space.id); });
        ASSERT_TRUE(existing);
        EXPECT_FALSE(*existing);
        database->writer()->write([&](Database& db) {
            db.execute(R"(UPDATE "vyre_sync"."syncRecordMetadata" SET "share" = ? WHERE "recordType" = 'spaceRecords'
                          AND "recordPrimaryKey" = ?)",
                       Blob(CloudShareArchive::archive(made)), space.id);
        });
        runOnMain([&]() -> Task<void> { existing = co_await sharing->existingShare(space.id); });
        ASSERT_TRUE(existing && *existing);
        EXPECT_EQ(CloudShareArchive::share((*existing)->view()), made);

        const SpaceRecord defaultSpace{Space::defaultID, "Default", "#000000", 0, 0, false};
        EXPECT_EQ(awaitedFailureOf([&]() -> Task<void> { co_await sharing->createShare(defaultSpace); }),
                  "The Default Space cannot be shared.");

        // Invitations the core cannot read, or reads and refuses.
        const auto elsewhere = CloudShareMetadata::of(made, "iCloud.com.example.Other", engine->owner.userRecordName(), false);
        struct Case {
            const char* name;
            std::string bytes;
            std::string failure;
        };
        const std::vector<Case> cases = {
            {"no bytes", "", "The CloudKit share couldn't be read. Synchronize and try again."},
            {"bytes that are no archive", "not an archive",
             "The data couldn't be read because it isn't in the correct format."},
            {"a share instead of an invitation", CloudShareArchive::archive(made),
             "The data couldn't be read because it isn't in the correct format."},
            {"an archive of nothing", R"({"class":"CKShareMetadata","object":null})",
             "The CloudKit share couldn't be read. Synchronize and try again."},
            {"an invitation of another container", CloudShareArchive::archive(elsewhere),
             "This invitation belongs to a different iCloud container."},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const SharedBytes bytes(c.bytes);
            EXPECT_EQ(awaitedFailureOf([&]() -> Task<void> { co_await sharing->acceptShare(bytes); }), c.failure);
        }
        EXPECT_TRUE(engine->acceptedInvitations.empty());
        client->close();
    }
    mainExecutor().drain();
}

}  // namespace
}  // namespace vyre::testing
