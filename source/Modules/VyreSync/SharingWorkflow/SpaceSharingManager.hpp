#pragma once

// The user-facing sharing workflow of a front end: the last known sharing
// status of every Space, the credential disclosure every share creation and
// every management of a share waits for, the first share through the sharing
// interface (with the clean-up of a share nobody was invited to), opening an
// existing share, and accepting invitations. CloudKit is reached only
// through the SpaceSharingClient, the sharing interface only through the
// CloudSharingPresentationClient; no share is kept beyond the operation that
// uses it. Nothing in the core creates one.
//
// Main thread only. Every failure ends as a text in lastError(); no
// operation throws. Operations may interleave at their awaits: each status
// refresh takes a generation, and only the newest one writes, so a slower
// refresh never overwrites a newer one; isWorking() is a plain flag the first
// finishing operation clears. A running operation keeps the manager alive.
//
//     auto manager = SpaceSharingManager::make(client, presentation);
//     manager->shareSpace(spaceID);               // pendingDisclosure() is set: show it
//     if (auto disclosure = manager->takePendingDisclosure())   // the user confirmed
//         co_await manager->confirmDisclosure(*disclosure);

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Foundation/Async.hpp"
#include "Platform/Foundation/Observation.hpp"
#include "VyreSync/Sharing/SpaceSharingClient.hpp"
#include "VyreSync/SharingWorkflow/CloudSharingPresentationClient.hpp"
#include "VyreSync/SharingWorkflow/SpaceRolePresentation.hpp"
#include "VyreSync/SharingWorkflow/SpaceSharingDisclosure.hpp"

namespace vyre {

class SpaceSharingManager : public std::enable_shared_from_this<SpaceSharingManager> {
public:
    enum class Property { statusBySpaceID, pendingDisclosure, isWorking, lastError };
    using Statuses = std::map<UUID, SpaceSharingStatus>;

    static std::shared_ptr<SpaceSharingManager> make(SpaceSharingClient client,
                                                     CloudSharingPresentationClient presentation);
    SpaceSharingManager(const SpaceSharingManager&) = delete;
    SpaceSharingManager& operator=(const SpaceSharingManager&) = delete;

    // Observers run when a property changes: a whole new value only when it
    // differs, a single status entry set or removed always.
    [[nodiscard]] ObservationToken observe(Property property, ObservationRegistrar::Callback callback) const {
        return registrar_.observe(static_cast<ObservationRegistrar::Property>(property), std::move(callback));
    }

    const Statuses& statusBySpaceID() const { return statusBySpaceID_; }
    const std::optional<SpaceSharingDisclosure>& pendingDisclosure() const { return pendingDisclosure_; }
    // A user-started operation runs (details, a confirmed disclosure, an
    // invitation).
    bool isWorking() const { return isWorking_; }
    const std::optional<std::string>& lastError() const { return lastError_; }

    // Any Space known as shared or unavailable.
    bool hasNonPersonalSpaces() const;
    bool isShowingDisclosure() const { return pendingDisclosure_.has_value(); }
    // False clears the pending disclosure; true changes nothing.
    void setShowingDisclosure(bool showing);
    bool isShowingError() const { return lastError_.has_value(); }
    // False clears lastError; true changes nothing.
    void setShowingError(bool showing);

    // The known status, else the fallback: personal for the default Space,
    // unavailable for any other, with no participants.
    SpaceAccess access(const UUID& spaceID) const;
    SpaceSharingStatus status(const UUID& spaceID) const;

    // A Space the user just created: personal with no participants, and no
    // refresh started before writes any more. Nothing for the default Space.
    void personalSpaceCreated(const UUID& spaceID);

    // Ask for the disclosure before a first share (or before resuming one
    // that was left unfinished): a personal or set-up-incomplete Space gets a
    // pending disclosure, replacing any other; else lastError says why not.
    void shareSpace(const UUID& spaceID);
    // The same before the owner manages an existing share.
    void manageSharing(const UUID& spaceID);
    // The disclosure the user confirmed, taken off pending; with none pending
    // lastError asks for it and nothing is returned.
    std::optional<SpaceSharingDisclosure> takePendingDisclosure();
    void dismissDisclosure();
    void dismissError();

    // Rebuilds the status of every Space the client lists (a Space without a
    // context disappears). On failure lastError holds it and every known
    // Space falls back. Success never clears lastError.
    Task<void> refresh();
    // Re-reads one Space: its status, none when it is gone, its fallback on
    // failure (with lastError).
    Task<void> refreshStatus(UUID spaceID);
    // Runs what a disclosure was asked for: the first share (or the resumed
    // set-up) or managing the existing share. Only the disclosure
    // takePendingDisclosure() last handed out is run, once; any other sets
    // the disclosure text in lastError.
    Task<void> confirmDisclosure(SpaceSharingDisclosure disclosure);
    // Opens the existing share of a Space the user owns, edits or views; no
    // disclosure needed.
    Task<void> showSharedSpaceDetails(UUID spaceID);
    // Accepts an invitation (its share metadata archive), then refreshes
    // every status; a failure refreshes nothing.
    Task<void> acceptInvitation(SharedBytes metadata);

private:
    struct Passkey {};

public:
    SpaceSharingManager(Passkey, SpaceSharingClient client, CloudSharingPresentationClient presentation);

private:
    using Generation = std::int64_t;

    Generation takeGeneration() { return ++accessRefreshID_; }
    bool isCurrent(Generation generation) const { return generation == accessRefreshID_; }

    Task<void> openExistingShare(UUID spaceID, bool requireOwner);
    Task<void> startSharing(UUID spaceID);
    Task<void> presentFirstShare(UUID spaceID, SpaceRecord record);
    // Shows the Space's share, synchronises and re-reads the Space.
    Task<void> presentExistingShare(UUID spaceID);
    // The result's error, after the steps that follow the interface.
    static void rethrowError(const CloudSharingResult& result);

    void setStatuses(Statuses statuses);
    void setStatus(const UUID& spaceID, SpaceSharingStatus status);
    void removeStatus(const UUID& spaceID);
    void setPendingDisclosure(std::optional<SpaceSharingDisclosure> disclosure);
    void setWorking(bool working);
    void setLastError(std::optional<std::string> text);
    // A failed refresh: its text, and the fallback for every known Space.
    void fallBack(const std::exception_ptr& failure);

    mutable ObservationRegistrar registrar_;
    Statuses statusBySpaceID_;
    std::optional<SpaceSharingDisclosure> pendingDisclosure_;
    bool isWorking_ = false;
    std::optional<std::string> lastError_;
    SpaceSharingClient client_;
    CloudSharingPresentationClient presentation_;
    Generation accessRefreshID_ = 0;
    // What takePendingDisclosure() handed out and confirmDisclosure() has not
    // run yet.
    std::optional<SpaceSharingDisclosure> handedOutDisclosure_;
};

}  // namespace vyre
