#include <gtest/gtest.h>

#include "SharingWorkflow/FakeSharing.hpp"
#include "VyreFoundation/MainTaskRunner.hpp"
#include "VyreSync/SharingWorkflow/SpaceSharingManager.hpp"

namespace vyre {
namespace {

using testing::failure;
using testing::SharingWorld;
using Calls = std::vector<std::string>;

constexpr std::string_view kDefaultSpaceRefused = "The Default Space cannot be shared.";
constexpr std::string_view kConfirmFirst = "Confirm the saved-request credential disclosure before sharing.";
constexpr std::string_view kOwnerOnly = "Only the owner can manage participants and sharing permissions.";
constexpr std::string_view kNoShare = "The CloudKit share is unavailable. Synchronize and try again.";
constexpr std::string_view kUnverified = "Sharing access could not be verified. Synchronize and try again.";
constexpr std::string_view kAlreadyShared = "This Space is already shared.";
constexpr std::string_view kSpaceGone = "The Space no longer exists.";
constexpr std::string_view kCleanupFailed = "Share setup could not be cleaned up. Retry before sharing again. ";

std::optional<std::string> text(std::string_view text) { return std::string(text); }

// A world, a manager over it that has read every Space once, and the calls
// made after that.
struct Harness {
    Harness() {
        MainExecutor::shared().adoptCurrentThread();
        MainExecutor::shared().drain();
    }
    void start() {
        run(manager->refresh());
        world.calls.clear();
    }
    void run(Task<void> task) { testing::runOnMain(std::move(task)); }
    // Runs until it waits at a gate.
    TaskHandle begin(Task<void> task) {
        auto handle = spawnOnMain(std::move(task));
        MainExecutor::shared().drain();
        return handle;
    }
    void finish(const TaskHandle& handle) { EXPECT_TRUE(MainExecutor::shared().runUntil([&] { return handle.isFinished(); })); }
    // The user asks to share and confirms the disclosure.
    void shareConfirmed(const UUID& space) {
        manager->shareSpace(space);
        const auto disclosure = manager->takePendingDisclosure();
        ASSERT_TRUE(disclosure);
        run(manager->confirmDisclosure(*disclosure));
    }
    void manageConfirmed(const UUID& space) {
        manager->manageSharing(space);
        const auto disclosure = manager->takePendingDisclosure();
        ASSERT_TRUE(disclosure);
        run(manager->confirmDisclosure(*disclosure));
    }
    std::size_t changesOf(SpaceSharingManager::Property property) const { return changes.at(property); }

    SharingWorld world;
    std::shared_ptr<SpaceSharingManager> manager = SpaceSharingManager::make(world.client(), world.presentation());
    std::map<SpaceSharingManager::Property, std::size_t> changes{};
    std::vector<ObservationToken> tokens = [this] {
        std::vector<ObservationToken> made;
        using P = SpaceSharingManager::Property;
        for (const auto property : {P::statusBySpaceID, P::pendingDisclosure, P::isWorking, P::lastError}) {
            changes[property] = 0;
            made.push_back(manager->observe(property, [this, property](auto) { ++changes[property]; }));
        }
        return made;
    }();
};

TEST(SpaceSharingManager, ASpaceNeverSeenFallsBackToPersonalForTheDefaultSpaceAndUnavailableOtherwise) {
    Harness h;
    EXPECT_EQ(h.manager->status(Space::defaultID), (SpaceSharingStatus{SpaceAccess::personal, 0}));
    EXPECT_EQ(h.manager->access(UUID::random()), SpaceAccess::unavailable);
    EXPECT_EQ(h.manager->status(UUID::random()).participantCount, 0);
    EXPECT_FALSE(h.manager->hasNonPersonalSpaces());
}

TEST(SpaceSharingManager, RefreshReadsEveryListedSpaceCountingParticipantsOnlyWhereTheCallerTakesPart) {
    Harness h;
    const auto mine = h.world.add("Mine", SpaceAccess::personal, 3);
    const auto owned = h.world.add("Owned", SpaceAccess::owner, 3);
    const auto viewed = h.world.add("Viewed", SpaceAccess::viewer, 4);
    const auto lost = h.world.add("Lost", SpaceAccess::unavailable, 5);
    h.run(h.manager->refresh());
    const SpaceSharingManager::Statuses expected{{mine, {SpaceAccess::personal, 0}},
                                                 {owned, {SpaceAccess::owner, 3}},
                                                 {viewed, {SpaceAccess::viewer, 4}},
                                                 {lost, {SpaceAccess::unavailable, 0}}};
    EXPECT_EQ(h.manager->statusBySpaceID(), expected);
    EXPECT_TRUE(h.manager->hasNonPersonalSpaces());
    // The same statuses again notify nobody.
    const auto changes = h.changesOf(SpaceSharingManager::Property::statusBySpaceID);
    h.run(h.manager->refresh());
    EXPECT_EQ(h.changesOf(SpaceSharingManager::Property::statusBySpaceID), changes);
}

TEST(SpaceSharingManager, RefreshDropsSpacesThatAreGoneAndAnEmptyListEmptiesTheStatuses) {
    Harness h;
    const auto kept = h.world.add("Kept", SpaceAccess::personal);
    const auto deleted = h.world.add("Deleted", SpaceAccess::personal);
    h.start();
    h.world.spaces.erase(deleted);  // listed, but without a context
    h.run(h.manager->refresh());
    EXPECT_EQ(h.manager->statusBySpaceID(), (SpaceSharingManager::Statuses{{kept, {SpaceAccess::personal, 0}}}));

    h.world.order.clear();
    h.run(h.manager->refresh());
    EXPECT_TRUE(h.manager->statusBySpaceID().empty());
    EXPECT_EQ(h.world.calls, (Calls{"spaceIDs", "context Kept", "context ?", "spaceIDs"}));
}

TEST(SpaceSharingManager, AFailedRefreshKeepsNothingItReadAndFallsBackForEverySpaceKnownBefore) {
    Harness h;
    const auto known = h.world.add("Known", SpaceAccess::owner, 2);
    h.start();
    const auto fresh = h.world.add("New", SpaceAccess::personal);
    const auto broken = h.world.add("Broken", SpaceAccess::personal);
    h.world.unreadable.insert(broken);
    h.run(h.manager->refresh());
    EXPECT_EQ(h.manager->statusBySpaceID(), (SpaceSharingManager::Statuses{{known, {SpaceAccess::unavailable, 0}}}));
    EXPECT_FALSE(h.manager->statusBySpaceID().contains(fresh));
    EXPECT_EQ(h.manager->lastError(), text("The Space could not be read."));

    // Success later leaves the text in place.
    h.world.unreadable.clear();
    h.run(h.manager->refresh());
    EXPECT_EQ(h.manager->access(known), SpaceAccess::owner);
    EXPECT_EQ(h.manager->lastError(), text("The Space could not be read."));

    h.world.failing["spaceIDs"] = failure("The workspace could not be listed.");
    h.run(h.manager->refresh());
    EXPECT_EQ(h.manager->access(known), SpaceAccess::unavailable);
    EXPECT_EQ(h.manager->access(Space::defaultID), SpaceAccess::personal);
    EXPECT_EQ(h.manager->lastError(), text("The workspace could not be listed."));
}

TEST(SpaceSharingManager, RefreshStatusRereadsOneSpaceRemovesItWhenGoneAndFallsBackOnFailure) {
    Harness h;
    const auto space = h.world.add("A", SpaceAccess::personal);
    h.start();
    h.world.set(space, SpaceAccess::setupIncomplete, 1);
    h.run(h.manager->refreshStatus(space));
    EXPECT_EQ(h.manager->status(space), (SpaceSharingStatus{SpaceAccess::setupIncomplete, 1}));

    h.world.unreadable.insert(space);
    h.run(h.manager->refreshStatus(space));
    EXPECT_EQ(h.manager->status(space), (SpaceSharingStatus{SpaceAccess::unavailable, 0}));
    EXPECT_EQ(h.manager->lastError(), text("The Space could not be read."));

    h.world.unreadable.clear();
    h.world.remove(space);
    const auto changes = h.changesOf(SpaceSharingManager::Property::statusBySpaceID);
    h.run(h.manager->refreshStatus(space));
    EXPECT_FALSE(h.manager->statusBySpaceID().contains(space));
    // Removing an entry notifies, even when it was the last one.
    EXPECT_EQ(h.changesOf(SpaceSharingManager::Property::statusBySpaceID), changes + 1);
}

TEST(SpaceSharingManager, OnlyTheNewestRefreshWritesAnOlderOneFinishingLastWritesNotEvenItsFailure) {
    Harness h;
    const auto space = h.world.add("A", SpaceAccess::personal);
    h.start();
    h.world.gates["spaceIDs"].closed = true;
    auto older = h.begin(h.manager->refresh());
    auto newer = h.begin(h.manager->refresh());
    ASSERT_EQ(h.world.gates["spaceIDs"].waiting(), 2u);
    h.world.set(space, SpaceAccess::owner, 2);
    h.world.gates["spaceIDs"].release(1);
    h.finish(newer);
    EXPECT_EQ(h.manager->access(space), SpaceAccess::owner);

    h.world.unreadable.insert(space);
    h.world.gates["spaceIDs"].release(0);
    h.finish(older);
    EXPECT_EQ(h.manager->access(space), SpaceAccess::owner);
    EXPECT_EQ(h.manager->lastError(), std::nullopt);

    // A single Space's refresh takes a generation too.
    h.world.unreadable.clear();
    h.world.gates["context"].closed = true;
    auto single = h.begin(h.manager->refreshStatus(space));
    h.world.gates["spaceIDs"].closed = false;
    h.world.set(space, SpaceAccess::setupIncomplete, 1);
    auto whole = h.begin(h.manager->refresh());
    h.world.gates["context"].release(1);
    h.finish(whole);
    h.world.set(space, SpaceAccess::owner, 5);
    h.world.gates["context"].open();
    h.finish(single);
    EXPECT_EQ(h.manager->status(space), (SpaceSharingStatus{SpaceAccess::setupIncomplete, 1}));
}

TEST(SpaceSharingManager, ANewPersonalSpaceIsPersonalAtOnceAndARefreshStartedBeforeWritesNothing) {
    Harness h;
    h.world.add("Old", SpaceAccess::owner, 2);
    h.world.gates["spaceIDs"].closed = true;
    auto refresh = h.begin(h.manager->refresh());
    const auto created = UUID::random();
    h.manager->personalSpaceCreated(created);
    EXPECT_EQ(h.manager->status(created), (SpaceSharingStatus{SpaceAccess::personal, 0}));
    h.world.gates["spaceIDs"].open();
    h.finish(refresh);
    EXPECT_EQ(h.manager->statusBySpaceID(),
              (SpaceSharingManager::Statuses{{created, {SpaceAccess::personal, 0}}}));

    // The default Space changes nothing, not even the generation: this
    // refresh still writes.
    h.world.gates["spaceIDs"].closed = true;
    refresh = h.begin(h.manager->refresh());
    h.manager->personalSpaceCreated(Space::defaultID);
    EXPECT_FALSE(h.manager->statusBySpaceID().contains(Space::defaultID));
    h.world.gates["spaceIDs"].open();
    h.finish(refresh);
    EXPECT_FALSE(h.manager->statusBySpaceID().contains(created));
    EXPECT_EQ(h.manager->statusBySpaceID().size(), 1u);
}

TEST(SpaceSharingManager, TheDisclosureGateAsksOnlyForWhatTheAccessAllows) {
    using Intent = SpaceSharingIntent;
    struct Case {
        const char* what;
        std::optional<SpaceAccess> access;  // none: the default Space
        bool manage;
        std::optional<Intent> pending;
        std::optional<std::string_view> error;
    };
    const Case cases[] = {
        {"share a personal Space", SpaceAccess::personal, false, Intent::create, std::nullopt},
        {"retry an unfinished share", SpaceAccess::setupIncomplete, false, Intent::create, std::nullopt},
        {"share a shared Space", SpaceAccess::owner, false, std::nullopt, kUnverified},
        {"share someone else's Space", SpaceAccess::editor, false, std::nullopt, kUnverified},
        {"share an unavailable Space", SpaceAccess::unavailable, false, std::nullopt, kUnverified},
        {"share the default Space", std::nullopt, false, std::nullopt, kDefaultSpaceRefused},
        {"manage as owner", SpaceAccess::owner, true, Intent::manage, std::nullopt},
        {"manage as editor", SpaceAccess::editor, true, std::nullopt, kOwnerOnly},
        {"manage as viewer", SpaceAccess::viewer, true, std::nullopt, kOwnerOnly},
        {"manage an unfinished share", SpaceAccess::setupIncomplete, true, std::nullopt, kOwnerOnly},
        {"manage the default Space", std::nullopt, true, std::nullopt, kDefaultSpaceRefused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        const auto space = c.access ? h.world.add("A", *c.access, 2) : Space::defaultID;
        h.start();
        // A request already pending stays when the new one is refused and is
        // replaced when it passes.
        const auto other = h.world.add("Other", SpaceAccess::personal);
        h.run(h.manager->refreshStatus(other));
        h.manager->shareSpace(other);
        const SpaceSharingDisclosure earlier{other, Intent::create};
        c.manage ? h.manager->manageSharing(space) : h.manager->shareSpace(space);
        if (c.pending) {
            EXPECT_EQ(h.manager->pendingDisclosure(), (SpaceSharingDisclosure{space, *c.pending}));
        } else {
            EXPECT_EQ(h.manager->pendingDisclosure(), earlier);
        }
        EXPECT_EQ(h.manager->lastError(), c.error ? text(*c.error) : std::nullopt);
        EXPECT_FALSE(h.manager->isWorking());
        EXPECT_EQ(h.world.calls, (Calls{"context Other"}));
    }
}

TEST(SpaceSharingManager, TheDisclosureIsHandedOutOnceAndDismissingItHandsNothingOut) {
    Harness h;
    const auto space = h.world.add("A", SpaceAccess::personal);
    h.start();
    h.manager->shareSpace(space);
    EXPECT_TRUE(h.manager->isShowingDisclosure());
    EXPECT_EQ(h.manager->takePendingDisclosure(), (SpaceSharingDisclosure{space, SpaceSharingIntent::create}));
    EXPECT_FALSE(h.manager->isShowingDisclosure());
    EXPECT_EQ(h.manager->lastError(), std::nullopt);
    EXPECT_EQ(h.manager->takePendingDisclosure(), std::nullopt);
    EXPECT_EQ(h.manager->lastError(), text(kConfirmFirst));

    h.manager->setShowingError(true);
    EXPECT_TRUE(h.manager->isShowingError());
    h.manager->setShowingError(false);
    EXPECT_EQ(h.manager->lastError(), std::nullopt);
    h.manager->setShowingError(true);
    EXPECT_EQ(h.manager->lastError(), std::nullopt);

    h.manager->shareSpace(space);
    h.manager->setShowingDisclosure(true);
    EXPECT_TRUE(h.manager->isShowingDisclosure());
    h.manager->setShowingDisclosure(false);
    EXPECT_EQ(h.manager->takePendingDisclosure(), std::nullopt);
    h.manager->shareSpace(space);
    h.manager->dismissDisclosure();
    EXPECT_EQ(h.manager->takePendingDisclosure(), std::nullopt);
}

TEST(SpaceSharingManager, OnlyTheDisclosureHandedOutCanBeConfirmedAndOnlyOnce) {
    Harness h;
    const auto space = h.world.add("A", SpaceAccess::personal);
    h.world.interfaceResult.hasNonOwnerParticipant = true;
    h.start();

    // Made up, never shown to the user: nothing runs.
    h.run(h.manager->confirmDisclosure({space, SpaceSharingIntent::create}));
    EXPECT_EQ(h.manager->lastError(), text(kConfirmFirst));
    EXPECT_TRUE(h.world.calls.empty());
    EXPECT_EQ(h.changesOf(SpaceSharingManager::Property::isWorking), 0u);

    // Pending but not taken, which is the user's confirmation.
    h.manager->shareSpace(space);
    h.run(h.manager->confirmDisclosure({space, SpaceSharingIntent::create}));
    EXPECT_TRUE(h.world.calls.empty());

    const auto disclosure = h.manager->takePendingDisclosure();
    ASSERT_TRUE(disclosure);
    // Another intent for the same Space is another disclosure.
    h.run(h.manager->confirmDisclosure({space, SpaceSharingIntent::manage}));
    EXPECT_TRUE(h.world.calls.empty());
    h.run(h.manager->confirmDisclosure(*disclosure));
    EXPECT_EQ(h.manager->lastError(), std::nullopt);
    EXPECT_EQ(std::count(h.world.calls.begin(), h.world.calls.end(), "createShare A"), 1);

    h.world.calls.clear();
    h.world.set(space, SpaceAccess::personal, 0);
    h.run(h.manager->refreshStatus(space));
    h.world.calls.clear();
    h.run(h.manager->confirmDisclosure(*disclosure));
    EXPECT_EQ(h.manager->lastError(), text(kConfirmFirst));
    EXPECT_TRUE(h.world.calls.empty());
}

TEST(SpaceSharingManager, AFirstShareGoesThroughTheInterfaceAndUndoesAShareNobodyWasInvitedTo) {
    const Calls shown = {"context A", "prepareForSharing", "presentFirstShare", "createShare A", "refreshAfterSharing",
                         "context A"};
    const auto then = [&](Calls more) {
        Calls all = shown;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    const Calls cleanUp = then({"context A", "stopSharing A", "refreshAfterSharing", "context A"});
    const auto invite = [](SharingWorld& world) { world.set(world.order.front(), SpaceAccess::owner, 2); };
    const auto stopInInterface = [](SharingWorld& world) { world.set(world.order.front(), SpaceAccess::personal, 0); };
    struct Case {
        const char* what;
        std::function<void(SharingWorld&)> setUp;
        Calls calls;  // then, after a failure, the Space is read again
        SpaceSharingStatus status;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"someone is invited",
         [&](SharingWorld& w) {
             w.whileShown = invite;
             w.interfaceResult.hasNonOwnerParticipant = true;
         },
         shown, {SpaceAccess::owner, 2}, std::nullopt},
        {"someone is invited and the interface reports an error: no clean-up, the error shown",
         [&](SharingWorld& w) {
             w.whileShown = invite;
             w.interfaceResult = {false, true, failure("The invitation could not be sent.")};
         },
         shown, {SpaceAccess::owner, 2}, "The invitation could not be sent."},
        {"the owner stops sharing in the interface",
         [&](SharingWorld& w) {
             w.whileShown = stopInInterface;
             w.interfaceResult.didStopSharing = true;
         },
         shown, {SpaceAccess::personal, 0}, std::nullopt},
        {"closed with nobody invited: the share with the owner alone is stopped",
         [](SharingWorld&) {}, cleanUp, {SpaceAccess::personal, 0}, std::nullopt},
        {"closed with nobody invited and an error: cleaned up, the error shown",
         [](SharingWorld& w) { w.interfaceResult.error = failure("The interface closed unexpectedly."); }, cleanUp,
         {SpaceAccess::personal, 0}, "The interface closed unexpectedly."},
        {"stopping fails: the clean-up text with the stop's, the interface's error and the sync after it dropped",
         [](SharingWorld& w) {
             w.interfaceResult.error = failure("The interface closed unexpectedly.");
             w.outcomes["stopSharing"] = {failure("The network connection was lost.")};
             w.outcomes["refreshAfterSharing"] = {nullptr, failure("The sync failed.")};
         },
         cleanUp, {SpaceAccess::setupIncomplete, 1},
         std::string(kCleanupFailed) + "The network connection was lost."},
        {"the sync after a successful stop fails",
         [](SharingWorld& w) { w.outcomes["refreshAfterSharing"] = {nullptr, failure("The sync failed.")}; },
         then({"context A", "stopSharing A", "refreshAfterSharing"}), {SpaceAccess::personal, 0}, "The sync failed."},
        {"the share was never created: nothing to undo",
         [](SharingWorld& w) { w.interfaceCreatesShare = false; },
         {"context A", "prepareForSharing", "presentFirstShare", "refreshAfterSharing", "context A", "context A"},
         {SpaceAccess::personal, 0}, std::nullopt},
        {"the interface fails: no sync, the Space is read again",
         [](SharingWorld& w) { w.interfaceThrows = failure("The sharing interface could not open."); },
         {"context A", "prepareForSharing", "presentFirstShare"}, {SpaceAccess::personal, 0},
         "The sharing interface could not open."},
        {"creating the share fails",
         [](SharingWorld& w) { w.failing["createShare"] = failure("The zone could not be saved."); },
         {"context A", "prepareForSharing", "presentFirstShare", "createShare A"}, {SpaceAccess::personal, 0},
         "The zone could not be saved."},
        {"the preparation fails",
         [](SharingWorld& w) { w.failing["prepareForSharing"] = failure("Turn on Personal Space sync first."); },
         {"context A", "prepareForSharing"}, {SpaceAccess::personal, 0}, "Turn on Personal Space sync first."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        const auto space = h.world.add("A", SpaceAccess::personal);
        h.start();
        c.setUp(h.world);
        h.shareConfirmed(space);
        auto calls = c.calls;
        if (c.error) calls.push_back("context A");
        EXPECT_EQ(h.world.calls, calls);
        EXPECT_EQ(h.manager->status(space), c.status);
        EXPECT_EQ(h.manager->lastError(), c.error);
        EXPECT_FALSE(h.manager->isWorking());
        if (h.world.interfaceCreatesShare && !h.world.interfaceThrows && !h.world.failing.contains("createShare") &&
            !h.world.failing.contains("prepareForSharing")) {
            EXPECT_EQ(h.world.sharesShown, (std::vector<SharedBytes>{SharingWorld::shareOf("A")}));
        }
    }
}

TEST(SpaceSharingManager, IsWorkingWhileTheInterfaceIsShown) {
    Harness h;
    const auto space = h.world.add("A", SpaceAccess::personal);
    h.start();
    h.world.gates["presentFirstShare"].closed = true;
    h.manager->shareSpace(space);
    const auto disclosure = h.manager->takePendingDisclosure();
    h.world.failing["presentFirstShare"] = failure("The sharing interface could not open.");
    auto confirming = h.begin(h.manager->confirmDisclosure(*disclosure));
    EXPECT_TRUE(h.manager->isWorking());
    h.world.gates["presentFirstShare"].open();
    h.finish(confirming);
    EXPECT_FALSE(h.manager->isWorking());
    EXPECT_EQ(h.changesOf(SpaceSharingManager::Property::isWorking), 2u);
}

TEST(SpaceSharingManager, ACancelledOperationStillEndsWithoutWorking) {
    Harness h;
    const auto space = h.world.add("A", SpaceAccess::personal);
    h.start();
    h.world.gates["presentFirstShare"].closed = true;
    h.manager->shareSpace(space);
    auto confirming = h.begin(h.manager->confirmDisclosure(*h.manager->takePendingDisclosure()));
    confirming.cancel();
    h.world.gates["presentFirstShare"].open();
    h.finish(confirming);
    EXPECT_FALSE(h.manager->isWorking());
    EXPECT_FALSE(h.manager->lastError()->empty());
}

TEST(SpaceSharingManager, AnUnfinishedShareIsPresentedAgainAndNeverUndone) {
    Harness h;
    const auto space = h.world.add("A", SpaceAccess::setupIncomplete, 1);
    h.start();
    h.shareConfirmed(space);
    EXPECT_EQ(h.world.calls, (Calls{"context A", "prepareForSharing", "existingShare A",
                                    "presentExistingShare share of A", "refreshAfterSharing", "context A"}));
    EXPECT_EQ(h.manager->status(space), (SpaceSharingStatus{SpaceAccess::setupIncomplete, 1}));
    EXPECT_EQ(h.manager->lastError(), std::nullopt);

    h.world.calls.clear();
    h.world.withoutShare.insert(space);
    h.shareConfirmed(space);
    EXPECT_EQ(h.world.calls, (Calls{"context A", "prepareForSharing", "existingShare A", "context A"}));
    EXPECT_EQ(h.manager->lastError(), text(kNoShare));
}

TEST(SpaceSharingManager, ConfirmingAFirstShareOfASpaceSharedMeanwhileRefusesAndRereadsIt) {
    Harness h;
    const auto space = h.world.add("A", SpaceAccess::personal);
    h.start();
    h.manager->shareSpace(space);
    h.world.set(space, SpaceAccess::owner, 2);
    h.run(h.manager->confirmDisclosure(*h.manager->takePendingDisclosure()));
    EXPECT_EQ(h.manager->lastError(), text(kAlreadyShared));
    EXPECT_EQ(h.manager->status(space), (SpaceSharingStatus{SpaceAccess::owner, 2}));
    EXPECT_EQ(h.world.calls, (Calls{"context A", "context A"}));
}

TEST(SpaceSharingManager, ManagingOpensTheExistingShareOnlyForItsOwner) {
    struct Case {
        const char* what;
        std::function<void(SharingWorld&, const UUID&)> meanwhile;  // after the request, before the confirmation
        Calls calls;
        std::optional<SpaceSharingStatus> status;  // none: no entry any more
        std::optional<std::string> error;
    };
    const Calls opened = {"context A", "existingShare A", "presentExistingShare share of A", "refreshAfterSharing",
                          "context A"};
    const auto then = [](Calls calls, std::string more) {
        calls.push_back(std::move(more));
        return calls;
    };
    const Case cases[] = {
        {"the owner manages", [](SharingWorld&, const UUID&) {}, opened, SpaceSharingStatus{SpaceAccess::owner, 3},
         std::nullopt},
        {"the interface reports an error after the sync",
         [](SharingWorld& w, const UUID&) { w.interfaceResult.error = failure("A participant could not be removed."); },
         then(opened, "context A"), SpaceSharingStatus{SpaceAccess::owner, 3}, "A participant could not be removed."},
        {"the owner left meanwhile and edits now",
         [](SharingWorld& w, const UUID& id) { w.set(id, SpaceAccess::editor, 3); }, {"context A", "context A"},
         SpaceSharingStatus{SpaceAccess::editor, 3}, std::string(kOwnerOnly)},
        {"the Space is gone", [](SharingWorld& w, const UUID& id) { w.remove(id); }, {"context ?", "context ?"},
         std::nullopt, std::string(kSpaceGone)},
        {"the share cannot be found", [](SharingWorld& w, const UUID& id) { w.withoutShare.insert(id); },
         {"context A", "existingShare A", "context A"}, SpaceSharingStatus{SpaceAccess::owner, 3}, std::string(kNoShare)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        const auto space = h.world.add("A", SpaceAccess::owner, 3);
        h.start();
        h.manager->manageSharing(space);
        c.meanwhile(h.world, space);
        h.run(h.manager->confirmDisclosure(*h.manager->takePendingDisclosure()));
        EXPECT_EQ(h.world.calls, c.calls);
        if (c.status) {
            EXPECT_EQ(h.manager->status(space), *c.status);
        } else {
            EXPECT_FALSE(h.manager->statusBySpaceID().contains(space));
        }
        EXPECT_EQ(h.manager->lastError(), c.error);
        EXPECT_FALSE(h.manager->isWorking());
    }
}

TEST(SpaceSharingManager, DetailsOpenTheShareForEveryMemberWithoutADisclosure) {
    struct Case {
        std::optional<SpaceAccess> access;  // none: the default Space
        bool opens;
        std::optional<std::string_view> error;
    };
    const Case cases[] = {
        {SpaceAccess::owner, true, std::nullopt},     {SpaceAccess::editor, true, std::nullopt},
        {SpaceAccess::viewer, true, std::nullopt},    {SpaceAccess::setupIncomplete, false, kUnverified},
        {SpaceAccess::personal, false, kUnverified},  {SpaceAccess::unavailable, false, kUnverified},
        {std::nullopt, false, kDefaultSpaceRefused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.access ? std::string(rawValue(*c.access)) : "default");
        Harness h;
        const auto space = c.access ? h.world.add("A", *c.access, 2) : Space::defaultID;
        h.start();
        h.run(h.manager->showSharedSpaceDetails(space));
        EXPECT_EQ(std::count(h.world.calls.begin(), h.world.calls.end(), "presentExistingShare share of A"),
                  c.opens ? 1 : 0);
        EXPECT_EQ(h.manager->lastError(), c.error ? text(*c.error) : std::nullopt);
        EXPECT_FALSE(h.manager->pendingDisclosure());
        EXPECT_FALSE(h.manager->isWorking());
        // The default Space is refused before any work starts.
        EXPECT_EQ(h.changesOf(SpaceSharingManager::Property::isWorking), c.access ? 2u : 0u);
    }
}

TEST(SpaceSharingManager, AnAcceptedInvitationBringsTheSharedSpaceInAFailedOneChangesNoStatus) {
    Harness h;
    const auto mine = h.world.add("Mine", SpaceAccess::personal);
    h.start();
    const auto theirs = UUID::random();
    h.world.invitation = {theirs, {"Theirs", SpaceAccess::editor, 2}};
    h.world.gates["acceptShare"].closed = true;
    auto accepting = h.begin(h.manager->acceptInvitation(SharedBytes("invitation to Theirs")));
    EXPECT_TRUE(h.manager->isWorking());
    h.world.gates["acceptShare"].open();
    h.finish(accepting);
    EXPECT_FALSE(h.manager->isWorking());
    EXPECT_EQ(h.world.calls, (Calls{"acceptShare invitation to Theirs", "spaceIDs", "context Mine", "context Theirs"}));
    EXPECT_EQ(h.manager->status(theirs), (SpaceSharingStatus{SpaceAccess::editor, 2}));

    h.world.calls.clear();
    h.world.failing["acceptShare"] = failure("The invitation has expired.");
    h.world.set(mine, SpaceAccess::owner, 2);
    const auto changes = h.changesOf(SpaceSharingManager::Property::statusBySpaceID);
    h.run(h.manager->acceptInvitation(SharedBytes("invitation to Expired")));
    EXPECT_EQ(h.manager->lastError(), text("The invitation has expired."));
    EXPECT_EQ(h.world.calls, (Calls{"acceptShare invitation to Expired"}));
    EXPECT_EQ(h.manager->access(mine), SpaceAccess::personal);
    EXPECT_EQ(h.changesOf(SpaceSharingManager::Property::statusBySpaceID), changes);
    EXPECT_FALSE(h.manager->isWorking());
}

TEST(SpaceSharingManager, ARunningOperationKeepsTheManagerAlive) {
    Harness h;
    const auto space = h.world.add("A", SpaceAccess::owner, 2);
    h.start();
    h.world.gates["presentExistingShare"].closed = true;
    std::weak_ptr<SpaceSharingManager> weak = h.manager;
    auto details = h.begin(h.manager->showSharedSpaceDetails(space));
    h.manager.reset();
    EXPECT_FALSE(weak.expired());
    h.world.gates["presentExistingShare"].open();
    h.finish(details);
    MainExecutor::shared().drain();
    EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace vyre
