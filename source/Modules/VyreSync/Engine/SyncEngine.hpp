#pragma once

// The sync engine as the sync manager drives it: the platform's "sync engine
// for SQLite tables". FolderSyncEngine (FolderSyncEngine.hpp) is the one over
// the container folder; tests script their own.
//
// Every member is called on the main thread. `isSynchronizing` is true while
// the engine fetches or sends, whether asked to (fetch, send, synchronise)
// or on its own (after local changes, when the container changed); its
// observers are told of each change on the main thread. Deleting the local
// data works while the engine is stopped.
//
// The delegate hears of account changes (on the main thread, awaited by the
// engine), of the container's storage running full or having room again
// (on any thread), and of the problems the engine meets (on the main thread).

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Cloud/CloudBatch.hpp"
#include "Platform/Cloud/CloudContainer.hpp"
#include "Platform/Cloud/CloudError.hpp"
#include "Platform/Cloud/CloudShare.hpp"
#include "Platform/Foundation/Async.hpp"
#include "Platform/Foundation/Observation.hpp"
#include "VyreDatabase/Records/SpaceRecords.hpp"
#include "VyreSync/Engine/PersonalSyncEngine.hpp"

namespace vyre {

enum class SyncAccountChange { signIn, signOut, switchAccounts };

// A share the engine made: the container that holds it and the share.
struct SyncEngineShare {
    std::string containerIdentifier;
    CloudShare share;
};

class SyncEngineDelegate {
public:
    virtual ~SyncEngineDelegate() = default;
    virtual Task<void> accountChanged(SyncAccountChange change) = 0;
    virtual void storageQuotaChanged(bool exceeded) = 0;
    // What keeps the engine from syncing, in its own work too, as a sentence
    // that says what to do (a journal stuck at a damaged file, a container
    // that cannot be written); none once it passed. Main thread.
    virtual void syncProblemChanged(std::optional<std::string> problem) { (void)problem; }
    // Something the engine mended by itself that the user should know of. Main thread.
    virtual void syncNoticed(std::string notice) { (void)notice; }
};

class SyncEngine {
public:
    enum class Property { isRunning, isSynchronizing };

    virtual ~SyncEngine() = default;

    // Starting a running engine does nothing.
    virtual Task<void> start() = 0;
    // Afterwards the engine does nothing on its own; work already asked for finishes.
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;
    virtual bool isSynchronizing() const = 0;

    // On return every remote change available now is in the local tables and the metadata.
    virtual Task<void> fetchChanges() = 0;
    // On return every pending local change is in the container, and the
    // metadata holds its server version.
    virtual Task<void> sendChanges() = 0;
    // Both, in the engine's order.
    virtual Task<void> synchronizeChanges() = 0;
    // Afterwards no sync state and no rows of the synced tables are left here.
    virtual Task<void> deleteLocalData() = 0;

    virtual void setDelegate(std::weak_ptr<SyncEngineDelegate> delegate) = 0;

    // The account of the container.
    virtual Task<CloudAccountStatus> accountStatus() = 0;
    // Whether an account was signed in where this engine's data is (its
    // local data is an account's, or the engine saw one there last): without
    // one, no account now is no sign-out, only none yet. By default (an
    // account that is the user's rather than a data folder's): true.
    virtual Task<bool> remembersAccount() { co_return true; }
    // Returns when the record exists in the database of `scope`; throws
    // CloudError unknownItem (11) when it does not, zoneNotFound (26) when
    // its zone is not there, and the other container errors.
    virtual Task<void> fetchRecord(CloudRecordID id, PersonalSyncEngine::DatabaseScope scope) = 0;

    // Shares the Space's record hierarchy; `configure` sets the new share up
    // before it is saved. Throws when the engine cannot (not the Space's
    // owner, the container refused).
    virtual Task<SyncEngineShare> share(SpaceRecord space, std::function<void(CloudShare&)> configure) {
        (void)space;
        (void)configure;
        throw CloudError(CloudError::Code::internalError, "This sync engine does not share Spaces.");
    }
    // Stops sharing the Space: its participants lose it.
    virtual Task<void> unshare(SpaceRecord space) {
        (void)space;
        throw CloudError(CloudError::Code::internalError, "This sync engine does not share Spaces.");
    }
    // Joins the share an invitation describes, once it agrees with the share
    // as the container holds it; a later fetch brings the shared Space.
    virtual Task<void> acceptShare(CloudShareMetadata metadata) {
        (void)metadata;
        throw CloudError(CloudError::Code::internalError, "This sync engine does not share Spaces.");
    }

    // Calls `observer` after each change of the property.
    [[nodiscard]] ObservationToken observe(Property property, std::function<void()> observer) {
        return observation_.observe(static_cast<ObservationRegistrar::Property>(property),
                                    [observer = std::move(observer)](ObservationRegistrar::Property) { observer(); });
    }

protected:
    void notify(Property property) const { observation_.notify(static_cast<ObservationRegistrar::Property>(property)); }

private:
    ObservationRegistrar observation_;
};

}  // namespace vyre
