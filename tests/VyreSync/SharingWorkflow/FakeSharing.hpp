#pragma once

// A sharing world for the sharing workflow's tests: Spaces with the access
// the caller has to each, a sharing client whose operations act on them as
// the core's would (creating a share leaves the owner alone on it, stopping
// it makes the Space personal again), a sharing interface that does what the
// test says, a log of every call in order, failures per operation, and gates
// that hold an operation's calls until the test lets them go.

#include <deque>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "Gate.hpp"
#include "Platform/Foundation/Async.hpp"
#include "VyreSync/Sharing/SpaceSharingClient.hpp"
#include "VyreSync/SharingWorkflow/CloudSharingPresentationClient.hpp"
#include "VyreSync/SharingWorkflow/SpaceRolePresentation.hpp"

namespace vyre::testing {

struct SharingFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline std::exception_ptr failure(const std::string& text) { return std::make_exception_ptr(SharingFailure(text)); }

// The sharing facts that give `access`.
inline SpaceAccessProjection projectionFor(SpaceAccess access, std::int64_t participants) {
    using P = SpaceAccessProjection::ParticipantPermission;
    SpaceAccessProjection p;
    p.hasMetadata = true;
    p.syncIsAvailable = true;
    p.participantCount = participants;
    switch (access) {
    case SpaceAccess::personal:
        p.ownerIsCurrentUser = true;
        break;
    case SpaceAccess::owner:
    case SpaceAccess::setupIncomplete:
        p.ownerIsCurrentUser = true;
        p.hasShare = p.isPrivateShare = true;
        p.hasNonOwnerParticipant = access == SpaceAccess::owner;
        break;
    case SpaceAccess::editor:
    case SpaceAccess::viewer:
        p.hasShare = p.isPrivateShare = true;
        p.participantPermission = access == SpaceAccess::editor ? P::readWrite : P::readOnly;
        break;
    case SpaceAccess::unavailable:
        p.metadataIsDeleted = true;
        break;
    }
    return p;
}

class SharingWorld {
public:
    struct Entry {
        std::string name;
        SpaceAccess access;
        std::int64_t participants;
    };

    // The order in which spaceIDs lists them.
    std::vector<UUID> order;
    std::map<UUID, Entry> spaces;
    std::vector<std::string> calls;
    // An operation named here throws this error at every call.
    std::map<std::string, std::exception_ptr> failing;
    // Or call by call: each call takes the next entry (none: it succeeds).
    std::map<std::string, std::deque<std::exception_ptr>> outcomes;
    std::set<UUID> unreadable;  // context throws for these
    std::map<std::string, Gate> gates;
    // existingShare answers nothing for these.
    std::set<UUID> withoutShare;
    // What acceptShare brings in.
    std::optional<std::pair<UUID, Entry>> invitation;

    // What the sharing interface does when shown: its result, after
    // `whileShown` had the user act on the world.
    CloudSharingResult interfaceResult;
    std::function<void(SharingWorld&)> whileShown;
    bool interfaceCreatesShare = true;
    std::exception_ptr interfaceThrows;
    std::vector<SharedBytes> sharesShown;

    UUID add(std::string name, SpaceAccess access, std::int64_t participants = 0, UUID id = UUID::random()) {
        order.push_back(id);
        spaces[id] = {std::move(name), access, participants};
        return id;
    }
    void set(const UUID& id, SpaceAccess access, std::int64_t participants) {
        spaces.at(id).access = access;
        spaces.at(id).participants = participants;
    }
    void remove(const UUID& id) {
        spaces.erase(id);
        std::erase(order, id);
    }
    std::string nameOf(const UUID& id) const {
        const auto found = spaces.find(id);
        return found != spaces.end() ? found->second.name : "?";
    }
    static SharedBytes shareOf(const std::string& name) { return SharedBytes("share of " + name); }

    SpaceSharingClient client() {
        return {
            [this] { return spaceIDs(); },
            [this](UUID id) { return context(id); },
            [this] { return simple("prepareForSharing"); },
            [this](SpaceRecord record) { return createShare(std::move(record)); },
            [this](UUID id) { return existingShare(id); },
            [this](SharedBytes metadata) { return acceptShare(std::move(metadata)); },
            [this](SpaceRecord record) { return stopSharing(std::move(record)); },
            [this] { return simple("refreshAfterSharing"); },
        };
    }

    CloudSharingPresentationClient presentation() {
        return {
            [this](CloudSharingPresentationClient::CreateShare create) { return presentFirstShare(std::move(create)); },
            [this](SharedBytes share) { return presentExistingShare(std::move(share)); },
        };
    }

private:
    // Logs the call, waits at its gate, then throws its failure, if any.
    Task<void> enter(std::string call, std::string operation) {
        calls.push_back(std::move(call));
        co_await gates[operation].pass();
        if (const auto found = failing.find(operation); found != failing.end()) std::rethrow_exception(found->second);
        auto& next = outcomes[operation];
        if (next.empty()) co_return;
        const auto outcome = next.front();
        next.pop_front();
        if (outcome) std::rethrow_exception(outcome);
    }

    Task<void> simple(std::string operation) { co_await enter(operation, operation); }

    Task<std::vector<UUID>> spaceIDs() {
        co_await enter("spaceIDs", "spaceIDs");
        co_return order;
    }

    Task<std::optional<SpaceSharingContext>> context(UUID id) {
        co_await enter("context " + nameOf(id), "context");
        if (unreadable.contains(id)) throw SharingFailure("The Space could not be read.");
        const auto found = spaces.find(id);
        if (found == spaces.end()) co_return std::nullopt;
        SpaceRecord record;
        record.id = id;
        record.name = found->second.name;
        co_return SpaceSharingContext{record, projectionFor(found->second.access, found->second.participants)};
    }

    Task<SharedBytes> createShare(SpaceRecord record) {
        co_await enter("createShare " + record.name, "createShare");
        set(record.id, SpaceAccess::setupIncomplete, 1);
        co_return shareOf(record.name);
    }

    Task<std::optional<SharedBytes>> existingShare(UUID id) {
        co_await enter("existingShare " + nameOf(id), "existingShare");
        if (withoutShare.contains(id)) co_return std::nullopt;
        co_return shareOf(nameOf(id));
    }

    Task<void> acceptShare(SharedBytes metadata) {
        co_await enter("acceptShare " + std::string(metadata.view()), "acceptShare");
        if (invitation) {
            order.push_back(invitation->first);
            spaces[invitation->first] = invitation->second;
        }
    }

    Task<void> stopSharing(SpaceRecord record) {
        co_await enter("stopSharing " + record.name, "stopSharing");
        set(record.id, SpaceAccess::personal, 0);
    }

    Task<CloudSharingResult> presentFirstShare(CloudSharingPresentationClient::CreateShare create) {
        co_await enter("presentFirstShare", "presentFirstShare");
        if (interfaceThrows) std::rethrow_exception(interfaceThrows);
        if (interfaceCreatesShare) {
            auto share = co_await create();
            sharesShown.push_back(std::move(share));
        }
        co_return shown();
    }

    Task<CloudSharingResult> presentExistingShare(SharedBytes share) {
        co_await enter("presentExistingShare " + std::string(share.view()), "presentExistingShare");
        if (interfaceThrows) std::rethrow_exception(interfaceThrows);
        sharesShown.push_back(std::move(share));
        co_return shown();
    }

    CloudSharingResult shown() {
        if (whileShown) whileShown(*this);
        return interfaceResult;
    }
};

}  // namespace vyre::testing
