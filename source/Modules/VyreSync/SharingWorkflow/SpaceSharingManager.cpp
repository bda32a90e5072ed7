#include "VyreSync/SharingWorkflow/SpaceSharingManager.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "VyreFoundation/Localization/CatalogError.hpp"
#include "VyreFoundation/Localization/StringCatalog.hpp"

namespace vyre {

namespace {

// The manager's own refusals; a text each, nothing else.
class SpaceSharingManagerError : public std::exception, public CatalogError {
public:
    enum class Kind {
        ownerOnlyCleanupFailed,
        defaultSpaceCannotBeShared,
        missingDisclosure,
        onlyOwnerCanManageSharing,
        shareNotFound,
        sharingUnavailable,
        spaceAlreadyShared,
        spaceNotFound,
    };

    explicit SpaceSharingManagerError(Kind kind, std::string detail = {})
        : kind_(kind), detail_(std::move(detail)), english_(message(Locale::english())) {}

    // The one text of a kind without detail, for the current locale.
    static std::string text(Kind kind) { return SpaceSharingManagerError(kind).localizedDescription(); }

    std::string message(const Locale& locale) const override {
        return StringCatalog::localized(key(kind_), locale) + detail_;
    }
    const char* what() const noexcept override { return english_.c_str(); }

private:
    static std::string_view key(Kind kind) {
        switch (kind) {
        // Ends in one blank: the failure's own text follows.
        case Kind::ownerOnlyCleanupFailed: return "Share setup could not be cleaned up. Retry before sharing again. ";
        case Kind::defaultSpaceCannotBeShared: return "The Default Space cannot be shared.";
        case Kind::missingDisclosure: return "Confirm the saved-request credential disclosure before sharing.";
        case Kind::onlyOwnerCanManageSharing: return "Only the owner can manage participants and sharing permissions.";
        case Kind::shareNotFound: return "The CloudKit share is unavailable. Synchronize and try again.";
        case Kind::sharingUnavailable: return "Sharing access could not be verified. Synchronize and try again.";
        case Kind::spaceAlreadyShared: return "This Space is already shared.";
        case Kind::spaceNotFound: return "The Space no longer exists.";
        }
        return {};
    }

    Kind kind_;
    std::string detail_;
    std::string english_;
};

using Kind = SpaceSharingManagerError::Kind;

SpaceSharingStatus fallbackStatus(const UUID& spaceID) {
    return {spaceID == Space::defaultID ? SpaceAccess::personal : SpaceAccess::unavailable, 0};
}

// Only a share the caller takes part in counts its participants.
SpaceSharingStatus statusOf(const SpaceSharingContext& context) {
    const auto access = context.projection.access();
    const bool counts = access == SpaceAccess::owner || access == SpaceAccess::editor ||
                        access == SpaceAccess::viewer || access == SpaceAccess::setupIncomplete;
    return {access, counts ? context.projection.participantCount : 0};
}

}  // namespace

std::shared_ptr<SpaceSharingManager> SpaceSharingManager::make(SpaceSharingClient client,
                                                               CloudSharingPresentationClient presentation) {
    return std::make_shared<SpaceSharingManager>(Passkey{}, std::move(client), std::move(presentation));
}

SpaceSharingManager::SpaceSharingManager(Passkey, SpaceSharingClient client, CloudSharingPresentationClient presentation)
    : client_(std::move(client)), presentation_(std::move(presentation)) {}

bool SpaceSharingManager::hasNonPersonalSpaces() const {
    return std::any_of(statusBySpaceID_.begin(), statusBySpaceID_.end(),
                       [](const auto& entry) { return entry.second.access != SpaceAccess::personal; });
}

void SpaceSharingManager::setShowingDisclosure(bool showing) {
    if (!showing) setPendingDisclosure(std::nullopt);
}

void SpaceSharingManager::setShowingError(bool showing) {
    if (!showing) setLastError(std::nullopt);
}

SpaceAccess SpaceSharingManager::access(const UUID& spaceID) const { return status(spaceID).access; }

SpaceSharingStatus SpaceSharingManager::status(const UUID& spaceID) const {
    const auto found = statusBySpaceID_.find(spaceID);
    return found != statusBySpaceID_.end() ? found->second : fallbackStatus(spaceID);
}

void SpaceSharingManager::personalSpaceCreated(const UUID& spaceID) {
    VYRE_ASSERT_MAIN();
    if (spaceID == Space::defaultID) return;
    takeGeneration();
    setStatus(spaceID, {SpaceAccess::personal, 0});
}

void SpaceSharingManager::shareSpace(const UUID& spaceID) {
    VYRE_ASSERT_MAIN();
    if (spaceID == Space::defaultID) return setLastError(SpaceSharingManagerError::text(Kind::defaultSpaceCannotBeShared));
    const auto current = access(spaceID);
    if (current == SpaceAccess::personal || current == SpaceAccess::setupIncomplete) {
        return setPendingDisclosure(SpaceSharingDisclosure{spaceID, SpaceSharingIntent::create});
    }
    setLastError(SpaceSharingManagerError::text(Kind::sharingUnavailable));
}

void SpaceSharingManager::manageSharing(const UUID& spaceID) {
    VYRE_ASSERT_MAIN();
    if (spaceID == Space::defaultID) return setLastError(SpaceSharingManagerError::text(Kind::defaultSpaceCannotBeShared));
    if (access(spaceID) == SpaceAccess::owner) {
        return setPendingDisclosure(SpaceSharingDisclosure{spaceID, SpaceSharingIntent::manage});
    }
    setLastError(SpaceSharingManagerError::text(Kind::onlyOwnerCanManageSharing));
}

std::optional<SpaceSharingDisclosure> SpaceSharingManager::takePendingDisclosure() {
    VYRE_ASSERT_MAIN();
    if (!pendingDisclosure_) {
        setLastError(SpaceSharingManagerError::text(Kind::missingDisclosure));
        return std::nullopt;
    }
    auto disclosure = pendingDisclosure_;
    setPendingDisclosure(std::nullopt);
    handedOutDisclosure_ = disclosure;
    return disclosure;
}

void SpaceSharingManager::dismissDisclosure() { setPendingDisclosure(std::nullopt); }

void SpaceSharingManager::dismissError() { setLastError(std::nullopt); }

Task<void> SpaceSharingManager::refresh() {
    VYRE_ASSERT_MAIN();
    const auto self = shared_from_this();
    const auto generation = takeGeneration();
    std::exception_ptr failure;
    Statuses statuses;
    try {
        const auto ids = co_await client_.spaceIDs();
        for (const auto& id : ids) {
            const auto context = co_await client_.context(id);
            if (context) statuses[id] = statusOf(*context);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!isCurrent(generation)) co_return;
    if (failure) {
        fallBack(failure);
    } else {
        setStatuses(std::move(statuses));
    }
}

Task<void> SpaceSharingManager::refreshStatus(UUID spaceID) {
    VYRE_ASSERT_MAIN();
    const auto self = shared_from_this();
    const auto generation = takeGeneration();
    std::exception_ptr failure;
    std::optional<SpaceSharingContext> context;
    try {
        context = co_await client_.context(spaceID);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!isCurrent(generation)) co_return;
    if (failure) {
        setLastError(localizedDescription(failure));
        setStatus(spaceID, fallbackStatus(spaceID));
    } else if (!context) {
        removeStatus(spaceID);
    } else {
        setStatus(spaceID, statusOf(*context));
    }
}

Task<void> SpaceSharingManager::confirmDisclosure(SpaceSharingDisclosure disclosure) {
    VYRE_ASSERT_MAIN();
    const auto self = shared_from_this();
    // Only what the user was shown and confirmed runs: a caller cannot skip
    // the consent by making up a disclosure.
    if (handedOutDisclosure_ != disclosure) {
        setLastError(SpaceSharingManagerError::text(Kind::missingDisclosure));
        co_return;
    }
    handedOutDisclosure_.reset();
    setWorking(true);
    setLastError(std::nullopt);
    std::exception_ptr failure;
    try {
        if (disclosure.intent == SpaceSharingIntent::manage) {
            co_await openExistingShare(disclosure.spaceID, true);
        } else {
            co_await startSharing(disclosure.spaceID);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        setLastError(localizedDescription(failure));
        try {
            co_await refreshStatus(disclosure.spaceID);
        } catch (...) {
            // Only a cancelled task gets here: it ends without the refresh.
        }
    }
    setWorking(false);
}

Task<void> SpaceSharingManager::showSharedSpaceDetails(UUID spaceID) {
    VYRE_ASSERT_MAIN();
    const auto self = shared_from_this();
    if (spaceID == Space::defaultID) {
        setLastError(SpaceSharingManagerError::text(Kind::defaultSpaceCannotBeShared));
        co_return;
    }
    setWorking(true);
    setLastError(std::nullopt);
    std::exception_ptr failure;
    try {
        co_await openExistingShare(spaceID, false);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        setLastError(localizedDescription(failure));
        try {
            co_await refreshStatus(spaceID);
        } catch (...) {
            // Only a cancelled task gets here: it ends without the refresh.
        }
    }
    setWorking(false);
}

Task<void> SpaceSharingManager::acceptInvitation(SharedBytes metadata) {
    VYRE_ASSERT_MAIN();
    const auto self = shared_from_this();
    setWorking(true);
    setLastError(std::nullopt);
    std::exception_ptr failure;
    try {
        co_await client_.acceptShare(std::move(metadata));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        setLastError(localizedDescription(failure));
        setWorking(false);
        co_return;
    }
    try {
        co_await refresh();
    } catch (...) {
        // Only a cancelled task gets here: it ends without the refresh.
    }
    setWorking(false);
}

Task<void> SpaceSharingManager::openExistingShare(UUID spaceID, bool requireOwner) {
    const auto context = co_await client_.context(spaceID);
    if (!context) throw SpaceSharingManagerError(Kind::spaceNotFound);
    const auto access = statusOf(*context).access;
    if (requireOwner && access != SpaceAccess::owner) throw SpaceSharingManagerError(Kind::onlyOwnerCanManageSharing);
    if (!requireOwner && access != SpaceAccess::owner && access != SpaceAccess::editor && access != SpaceAccess::viewer) {
        throw SpaceSharingManagerError(Kind::sharingUnavailable);
    }
    co_await presentExistingShare(spaceID);
}

Task<void> SpaceSharingManager::startSharing(UUID spaceID) {
    const auto context = co_await client_.context(spaceID);
    if (!context) throw SpaceSharingManagerError(Kind::spaceNotFound);
    const auto access = statusOf(*context).access;
    if (access != SpaceAccess::personal && access != SpaceAccess::setupIncomplete) {
        throw SpaceSharingManagerError(Kind::spaceAlreadyShared);
    }
    co_await client_.prepareForSharing();
    if (access == SpaceAccess::personal) {
        co_await presentFirstShare(spaceID, context->record);
    } else {
        // A share with the owner alone exists: show it again, never undo it.
        co_await presentExistingShare(spaceID);
    }
}

Task<void> SpaceSharingManager::presentFirstShare(UUID spaceID, SpaceRecord record) {
    // The interface asks for the share when it needs it; the manager's client
    // creates it on the main thread.
    CloudSharingPresentationClient::CreateShare create = [self = shared_from_this(), record] {
        auto creation = self->client_.createShare(record);
        return asio::co_spawn(MainExecutor::shared().executor(), std::move(creation), asio::use_awaitable);
    };
    const auto result = co_await presentation_.presentFirstShare(std::move(create));
    co_await client_.refreshAfterSharing();
    co_await refreshStatus(spaceID);
    if (result.didStopSharing || result.hasNonOwnerParticipant) {
        rethrowError(result);
        co_return;
    }

    // Closed with nobody invited and the share kept: a share with the owner
    // alone is undone, so the Space is personal again.
    const auto fresh = co_await client_.context(spaceID);
    if (!fresh) throw SpaceSharingManagerError(Kind::spaceNotFound);
    if (statusOf(*fresh).access != SpaceAccess::setupIncomplete) {
        rethrowError(result);
        co_return;
    }
    std::exception_ptr stopFailure;
    try {
        co_await client_.stopSharing(fresh->record);
    } catch (...) {
        stopFailure = std::current_exception();
    }
    if (!stopFailure) {
        co_await client_.refreshAfterSharing();
        co_await refreshStatus(spaceID);
        rethrowError(result);
        co_return;
    }
    // The clean-up failure is what the user must act on; the sync after it
    // and the interface's own error are secondary.
    try {
        co_await client_.refreshAfterSharing();
    } catch (...) {
    }
    co_await refreshStatus(spaceID);
    throw SpaceSharingManagerError(Kind::ownerOnlyCleanupFailed, localizedDescription(stopFailure));
}

Task<void> SpaceSharingManager::presentExistingShare(UUID spaceID) {
    const auto share = co_await client_.existingShare(spaceID);
    if (!share) throw SpaceSharingManagerError(Kind::shareNotFound);
    const auto result = co_await presentation_.presentExistingShare(*share);
    co_await client_.refreshAfterSharing();
    co_await refreshStatus(spaceID);
    rethrowError(result);
}

void SpaceSharingManager::rethrowError(const CloudSharingResult& result) {
    if (result.error) std::rethrow_exception(result.error);
}

void SpaceSharingManager::setStatuses(Statuses statuses) {
    assignObserved(registrar_, Property::statusBySpaceID, statusBySpaceID_, std::move(statuses));
}

void SpaceSharingManager::setStatus(const UUID& spaceID, SpaceSharingStatus status) {
    statusBySpaceID_[spaceID] = status;
    registrar_.notify(static_cast<ObservationRegistrar::Property>(Property::statusBySpaceID));
}

void SpaceSharingManager::removeStatus(const UUID& spaceID) {
    statusBySpaceID_.erase(spaceID);
    registrar_.notify(static_cast<ObservationRegistrar::Property>(Property::statusBySpaceID));
}

void SpaceSharingManager::setPendingDisclosure(std::optional<SpaceSharingDisclosure> disclosure) {
    assignObserved(registrar_, Property::pendingDisclosure, pendingDisclosure_, std::move(disclosure));
}

void SpaceSharingManager::setWorking(bool working) {
    assignObserved(registrar_, Property::isWorking, isWorking_, working);
}

void SpaceSharingManager::setLastError(std::optional<std::string> text) {
    assignObserved(registrar_, Property::lastError, lastError_, std::move(text));
}

void SpaceSharingManager::fallBack(const std::exception_ptr& failure) {
    setLastError(localizedDescription(failure));
    Statuses fallbacks;
    for (const auto& [id, status] : statusBySpaceID_) fallbacks[id] = fallbackStatus(id);
    setStatuses(std::move(fallbacks));
}

}  // namespace vyre
