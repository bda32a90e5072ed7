#include "VyreCoreKit/LiveControl/LiveControlFrame.hpp"

#include "VyreCoreKit/Coordinator/ProxyCoordinator.hpp"
#include "VyreCoreKit/LiveControl/ControlReads.hpp"
#include "VyreFoundation/Spaces/Space.hpp"
#include "VyreMCPProtocol/Preferences/VyrePreferences.hpp"
#include "VyrePersistence/Manager/PersistenceManager.hpp"

namespace vyre {

namespace {

bool allowsEditing(SpaceAccess access) {
    switch (access) {
        case SpaceAccess::personal:
        case SpaceAccess::owner:
        case SpaceAccess::editor:
        case SpaceAccess::setupIncomplete: return true;
        case SpaceAccess::viewer:
        case SpaceAccess::unavailable: return false;
    }
    return false;
}

// A Space's name through the persistence manager; "Space" for an id no Space has.
Task<std::string> spaceName(UUID spaceID, const PersistenceManager& persistence) {
    const std::vector<Space> spaces = co_await persistence.loadSpaces();
    for (const auto& space : spaces) {
        if (space.id == spaceID) co_return space.name;
    }
    co_return std::string("Space");
}

}  // namespace

LiveControlFrame::LiveControlFrame(std::shared_ptr<ProxyCoordinator> coordinator,
                                   std::shared_ptr<MCPActivityLog> activity, Accessors accessors,
                                   std::optional<CoreSpaceAccess> spaceAccess)
    : coordinator_(std::move(coordinator)),
      activity_(std::move(activity)),
      accessors_(std::move(accessors)),
      spaceAccess_(std::move(spaceAccess)) {}

std::string LiveControlFrame::displayName(const ToolClient& client) {
    return client ? clientDisplayName(client->name) : std::string("AI client");
}

void LiveControlFrame::record(const ToolClient& client, std::string action, std::optional<std::string> failure) {
    VYRE_ASSERT_MAIN();
    activity_->append(displayName(client), std::move(action), std::move(failure), Date::now());
}

std::shared_ptr<DatabasePool> LiveControlFrame::database() const {
    return accessors_.database ? accessors_.database() : nullptr;
}

Task<std::shared_ptr<PersistenceManager>> LiveControlFrame::writes() const {
    if (!accessors_.writes) co_return nullptr;
    std::shared_ptr<PersistenceManager> persistence = co_await accessors_.writes();
    co_return persistence;
}

Task<std::shared_ptr<PersistenceManager>> LiveControlFrame::requireWrites() const {
    std::shared_ptr<PersistenceManager> persistence = co_await writes();
    if (!persistence) throw ControlFailure(std::string(needsAppText));
    co_return persistence;
}

Task<LiveControlFrame::SpaceWrite> LiveControlFrame::beginWrite(std::string subject) const {
    std::shared_ptr<PersistenceManager> persistence = co_await requireWrites();
    const UUID spaceID = co_await persistence->loadActiveSpaceId();
    std::string name = co_await spaceName(spaceID, *persistence);
    SpaceAccess access = SpaceAccess::personal;
    if (spaceAccess_) {
        access = co_await spaceAccess_->access(spaceID);
        if (!allowsEditing(access))
            throw ControlFailure("The Space " + curlyQuoted(name) + " is read-only for you, so Vyre can't change its " +
                                 subject + ".");
    }
    co_return SpaceWrite{std::move(persistence), spaceID, access};
}

Task<void> LiveControlFrame::settleWrite(SpaceWrite write) const {
    if (write.access == SpaceAccess::personal || !spaceAccess_) co_return;
    const WorkspaceMutationSettlement settlement = co_await spaceAccess_->settle(write.spaceID);
    const auto* synchronized = std::get_if<WorkspaceMutationSettlement::Synchronized>(&settlement.value);
    if (!synchronized || allowsEditing(synchronized->access)) co_return;
    co_await coordinator_->loadRules(write.spaceID);
    if (synchronized->access == SpaceAccess::viewer)
        throw ControlFailure("The shared Space became read-only for you, so the change wasn't kept.");
    throw ControlFailure("The shared Space is unavailable, so the change wasn't kept.");
}

Task<bool> LiveControlFrame::canEdit(UUID spaceID) const {
    if (!spaceAccess_) co_return true;
    const SpaceAccess access = co_await spaceAccess_->access(spaceID);
    co_return allowsEditing(access);
}

}  // namespace vyre
