#include "Clients/SpaceAccessClient/Sources/SpaceAccessClient.hpp"

#include <array>

#include "Platform/Cloud/CloudError.hpp"
#include "Platform/Database/DatabaseError.hpp"
#include "Platform/Foundation/MainExecutor.hpp"
#include "VyreFoundation/Localization/StringCatalog.hpp"

namespace vyre {

namespace {

constexpr std::array<std::string_view, 2> kTexts = {
    "This shared Space is read-only. Refresh access before making shared changes.",
    "This shared Space is unavailable. Reconnect it before making shared changes.",
};

// Viewers and unavailable Spaces are the accesses that refuse changes.
std::optional<WorkspaceMutationError> refusalOf(SpaceAccess access) {
    if (access == SpaceAccess::viewer) return WorkspaceMutationError::Case::readOnly;
    if (access == SpaceAccess::unavailable) return WorkspaceMutationError::Case::unavailable;
    return std::nullopt;
}

// The sync engine's refusal of a write the share lets this user only read:
// its permission error as the engine throws it, or the same text carried by
// a database error.
bool isReadOnlyShareRefusal(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const CloudError& cloud) {
        return cloud.isReadOnlyShareRefusal();
    } catch (const DatabaseError& database) {
        return database.message() == CloudError::readOnlyShareMessage;
    } catch (...) {
    }
    return false;
}

// A coroutine of its own: the client is copied into its frame, so a caller
// may drop its client while the settlement is awaited.
Task<WorkspaceMutationCommit> commitIn(SpaceAccessClient client, UUID space) {
    if (client.access(space) == SpaceAccess::personal) co_return WorkspaceMutationCommit::committed();
    const WorkspaceMutationSettlement settlement = co_await client.workspaceMutationCommitted(space);
    if (auto sentence = settlement.message()) co_return WorkspaceMutationCommit::pending(std::move(*sentence));
    const auto refusal = refusalOf(std::get<WorkspaceMutationSettlement::Synchronized>(settlement.value).access);
    if (!refusal) co_return WorkspaceMutationCommit::committed();
    client.requestRefresh(space);
    co_return WorkspaceMutationCommit::rejected(*refusal);
}

Task<WorkspaceMutationSettlement> settledWithAccess(std::function<Task<SpaceAccess>(UUID)> accessAfterCommit,
                                                    UUID space) {
    // Awaited from the main thread, the reader's answer comes back there.
    const SpaceAccess access = co_await accessAfterCommit(space);
    co_return WorkspaceMutationSettlement::synchronized(access);
}

}  // namespace

std::string_view WorkspaceMutationError::englishText() const { return kTexts[static_cast<std::size_t>(case_)]; }

std::string WorkspaceMutationError::message(const Locale& locale) const {
    return StringCatalog::localized(englishText(), locale);
}

std::optional<std::string> WorkspaceMutationCommit::message() const {
    if (const auto* rejected = std::get_if<Rejected>(&value)) return rejected->error.localizedDescription();
    if (const auto* pending = std::get_if<Pending>(&value)) return pending->message;
    return std::nullopt;
}

SpaceAccessClient SpaceAccessClient::withAccessAfterCommit(std::function<SpaceAccess(UUID)> access,
                                                           std::function<bool()> workspaceMutationsAllowed,
                                                           std::function<void(UUID)> personalSpaceCreated,
                                                           std::function<void(UUID)> requestRefresh,
                                                           std::function<Task<SpaceAccess>(UUID)> accessAfterCommit) {
    auto committed = [accessAfterCommit = std::move(accessAfterCommit)](UUID space) {
        return settledWithAccess(accessAfterCommit, space);
    };
    return {std::move(access), std::move(workspaceMutationsAllowed), std::move(personalSpaceCreated),
            std::move(requestRefresh), std::move(committed)};
}

SpaceAccessClient SpaceAccessClient::allowingPersonal() {
    return withAccessAfterCommit([](UUID) { return SpaceAccess::personal; }, [] { return true; }, [](UUID) {},
                                 [](UUID) {}, [](UUID) -> Task<SpaceAccess> { co_return SpaceAccess::personal; });
}

std::optional<WorkspaceMutationError> SpaceAccessClient::mutationRejection(UUID space) const {
    const auto refusal = refusalOf(access(space));
    if (refusal) requestRefresh(space);
    return refusal;
}

std::optional<WorkspaceMutationError> SpaceAccessClient::availabilityRejection(UUID space) const {
    if (access(space) != SpaceAccess::unavailable) return std::nullopt;
    requestRefresh(space);
    return WorkspaceMutationError::Case::unavailable;
}

Task<WorkspaceMutationCommit> SpaceAccessClient::commitWorkspaceMutation(UUID space) const {
    return commitIn(*this, space);
}

std::string SpaceAccessClient::message(const std::exception_ptr& error, UUID space) const {
    if (!isReadOnlyShareRefusal(error)) return localizedDescription(error);
    requestRefresh(space);
    return WorkspaceMutationError(WorkspaceMutationError::Case::readOnly).localizedDescription();
}

namespace {
UUID activeSpace = Space::defaultID;
}  // namespace

UUID ActiveSpaceID::value() {
    VYRE_ASSERT_MAIN();
    return activeSpace;
}

void ActiveSpaceID::set(UUID space) {
    VYRE_ASSERT_MAIN();
    activeSpace = space;
}

}  // namespace vyre
