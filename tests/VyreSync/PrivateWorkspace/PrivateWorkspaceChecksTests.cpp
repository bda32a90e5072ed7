#include <gtest/gtest.h>

#include <functional>

#include "PrivateWorkspace/MetadataWorkspace.hpp"
#include "VyreDatabase/Records/MutedHostRecords.hpp"
#include "VyreDatabase/Records/SharingMigrationRecords.hpp"
#include "VyreSync/Engine/PersonalSyncConfigurationError.hpp"
#include "VyreSync/PrivateWorkspace/PrivateWorkspaceChecks.hpp"

namespace vyre {
namespace {

using test::Metadata;
using Case_ = PersonalSyncConfigurationError::Kind;
using PersonalSyncEngine::InvitationAction;

using test::kAlice;
using test::kGone;
using test::kMe;
using test::kMine;
using test::kSynced;
using test::kTheirs;
using test::kZone;

// Mine, synced, and Alice's Space shared in, each with its metadata.
void addSpaces(test::MetadataWorkspace& w) {
    w.workspace.addSpace(kMine, true);
    w.workspace.addSpace(kSynced, false);
    w.workspace.addSpace(kTheirs, false);
    w.add(test::confirmed("spaceRecords", kSynced));
    w.add({"spaceRecords", kTheirs, kAlice, kZone, false, Metadata::Server::confirmed});
}

LegacyMutedHostRecord legacyHost(const UUID& spaceID, std::string host) {
    return {UUID::nameBased(spaceID.uuidString() + host), spaceID, std::move(host)};
}

template <class R>
void insert(test::MetadataWorkspace& w, const R& record) {
    w.write([&](Database& db) { insertRecord(db, record); });
}

TEST(PrivateWorkspaceChecks, CompletenessOfTheMigration) {
    const MutedHostRecord mine = MutedHostRecord::fromHost("noise.test", kMine);
    const MutedHostRecord orphan = MutedHostRecord::fromHost("noise.test", kGone);
    struct Case {
        const char* what;
        std::function<void(test::MetadataWorkspace&)> arrange;
        bool toleratingOrphans;
        bool strict;
    };
    const Case cases[] = {
        {"nothing to move", [](auto&) {}, true, true},
        {"a clean-up row, whatever else", [&](auto& w) {
             insert(w, LegacyMutedHostCleanupRecord::forRecord("x:mutedHostRecords", kZone, kMe));
             insert(w, mine);
             w.add(test::confirmed("privateMutedHostRecords", mine.id));
         }, false, false},
        {"a settled private row", [&](auto& w) {
             insert(w, mine);
             w.add(test::confirmed("privateMutedHostRecords", mine.id));
         }, true, true},
        {"a private row never sent", [&](auto& w) { insert(w, mine); }, false, false},
        {"a private row of a deleted Space", [&](auto& w) { insert(w, orphan); }, true, false},
        {"a legacy row of Alice's Space", [](auto& w) {
             const auto legacy = legacyHost(kTheirs, "noise.test");
             insert(w, legacy);
             w.add({"mutedHostRecords", legacy.id, kAlice, kZone, false, Metadata::Server::confirmed});
         }, true, true},
        {"a legacy row of my Space with its copy confirmed", [](auto& w) {
             const auto legacy = legacyHost(kSynced, "noise.test");
             insert(w, legacy);
             insert(w, legacy.privateRecord());
             w.add(test::confirmed("privateMutedHostRecords", legacy.privateRecord().id));
         }, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::MetadataWorkspace w;
        addSpaces(w);
        c.arrange(w);
        EXPECT_EQ(w.read([&](Database& db) { return PersonalSyncEngine::isPrivateWorkspaceComplete(db, true); }),
                  c.toleratingOrphans);
        EXPECT_EQ(w.read([&](Database& db) { return PersonalSyncEngine::isPrivateWorkspaceComplete(db, false); }),
                  c.strict);
    }
}

TEST(PrivateWorkspaceChecks, AsyncFormsAndADetachedMetadatabase) {
    test::MetadataWorkspace w;
    addSpaces(w);
    insert(w, MutedHostRecord::fromHost("noise.test", kMine));
    bool done = false;
    std::optional<bool> complete;
    spawnOnMain([&]() -> Task<void> {
        complete = co_await PersonalSyncEngine::isPrivateWorkspaceComplete(*w.workspace.pool, true);
        done = true;
    });
    ASSERT_TRUE(MainExecutor::shared().runUntil([&] { return done; }));
    EXPECT_EQ(complete, false);

    test::WorkspaceDatabase detached;  // nothing attached
    detached.pool->write([](Database& db) { insertRecord(db, MutedHostRecord::fromHost("noise.test", Space::defaultID)); });
    EXPECT_THROW(detached.pool->read([](Database& db) {
        return PersonalSyncEngine::isPrivateWorkspaceComplete(db, true);
    }),
                 DatabaseError);
}

TEST(PrivateWorkspaceChecks, AnInvitedSpaceIsPresentOnlyAsPartOfTheSameShare) {
    const UUID invited = UUID::nameBased("invited");
    const CloudRecordID aliceRoot{invited.lowercaseString() + ":spaceRecords", {kAlice, kZone}};
    struct Case {
        const char* what;
        std::function<void(test::MetadataWorkspace&)> arrange;
        CloudRecordID root;
        std::optional<bool> expected;  // nothing: refused
        Case_ refusal = Case_::sharedSpaceCollision;
    };
    const auto joined = [&](std::string owner, std::string zone, bool deleted) {
        return [=](test::MetadataWorkspace& w) {
            w.workspace.addSpace(invited, false);
            w.add({"spaceRecords", invited, owner, zone, deleted, Metadata::Server::confirmed});
        };
    };
    const Case cases[] = {
        {"already joined from this share", joined(kAlice, kZone, false), aliceRoot, true},
        {"the same id in a zone of another owner", joined("_bob", kZone, false), aliceRoot, std::nullopt},
        {"the same id in another zone of Alice", joined(kAlice, "OtherZone", false), aliceRoot, std::nullopt},
        {"the joined Space's record deleted", joined(kAlice, kZone, true), aliceRoot, std::nullopt},
        {"a local Space without metadata", [&](auto& w) {
             w.workspace.addSpace(invited, false);
             w.forget("spaceRecords", invited);
         }, aliceRoot, std::nullopt},
        {"a Space made here, even in the same zone", [&](auto& w) {
             joined(kAlice, kZone, false)(w);
             insert(w, LocalSpaceProvenanceRecord{invited});
         }, aliceRoot, std::nullopt},
        {"metadata without its Space", [&](auto& w) { w.add({"spaceRecords", invited, kAlice, kZone}); }, aliceRoot,
         std::nullopt},
        {"never held here", [](auto&) {}, aliceRoot, false},
        {"a preference row left", [&](auto& w) { insert(w, SpacePreferenceRecord::forSpace(invited, 4)); }, aliceRoot,
         std::nullopt, Case_::privateWorkspaceMigrationIncomplete},
        {"the preference's metadata left", [&](auto& w) { w.add({"spacePreferenceRecords", invited}); }, aliceRoot,
         std::nullopt, Case_::privateWorkspaceMigrationIncomplete},
        {"muted hosts of a Space that is gone", [&](auto& w) { insert(w, MutedHostRecord::fromHost("a.test", kGone)); },
         aliceRoot, std::nullopt, Case_::privateWorkspaceMigrationIncomplete},
        {"a private muted host's deletion pending", [&](auto& w) {
             w.add({"privateMutedHostRecords", UUID::nameBased("deleted host"), kMe, kZone, true});
         }, aliceRoot, std::nullopt, Case_::privateWorkspaceMigrationIncomplete},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::MetadataWorkspace w;
        c.arrange(w);
        const auto changes = w.workspace.changes();
        try {
            const bool present = w.read([&](Database& db) {
                return PersonalSyncEngine::isInvitationSpacePresent(db, invited, c.root);
            });
            EXPECT_EQ(std::optional(present), c.expected);
        } catch (const PersonalSyncConfigurationError& error) {
            EXPECT_FALSE(c.expected.has_value()) << error.what();
            EXPECT_EQ(error.kind(), c.refusal) << error.what();
        }
        EXPECT_EQ(w.workspace.changes(), changes);
    }
}

TEST(PrivateWorkspaceChecks, InvitationActionFromTheParticipantFacts) {
    struct Case {
        std::int64_t status, role, permission, publicPermission;
        bool present;
        std::optional<InvitationAction> expected;  // nothing: invalidSharedSpace
    };
    const Case cases[] = {
        {2, 3, 3, 1, false, InvitationAction::fetchOnly},  // accepted: whatever the Space
        {2, 3, 2, 1, true, InvitationAction::fetchOnly},
        {1, 3, 3, 1, false, InvitationAction::accept},     // pending
        {1, 3, 2, 1, true, InvitationAction::fetchOnly},
        {3, 3, 3, 1, false, std::nullopt},                 // removed
        {0, 3, 3, 1, false, std::nullopt},                 // unknown status
        {1, 3, 3, 2, false, std::nullopt},                 // a public share
        {1, 3, 3, 3, false, std::nullopt},
        {1, 3, 3, 0, false, std::nullopt},
        {2, 1, 3, 1, false, std::nullopt},                 // the owner
        {2, 4, 3, 1, false, std::nullopt},                 // a public user
        {2, 3, 1, 1, false, std::nullopt},                 // no permission
        {2, 3, 0, 1, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.status << " " << c.role << " " << c.permission << " "
                                          << c.publicPermission << " " << c.present);
        try {
            EXPECT_EQ(std::optional(PersonalSyncEngine::invitationAction(c.status, c.role, c.permission,
                                                                         c.publicPermission, c.present)),
                      c.expected);
        } catch (const PersonalSyncConfigurationError& error) {
            EXPECT_FALSE(c.expected.has_value());
            EXPECT_EQ(error.kind(), Case_::invalidSharedSpace);
            EXPECT_STREQ(error.what(), "This invitation does not contain a valid Vyre Space.");
        }
    }
}

}  // namespace
}  // namespace vyre
