#pragma once

// The one owner of Personal Space sync in a process: the account status, the
// user's switch, the last successful sync, the account-change notice and the
// last error text, over a SyncEngine and the workspace database it works on.
// Main thread only; observable (the tracked properties below notify only
// when their value changes).
//
// Every operation that drives the engine or changes synchronised data runs as
// a serialised sync operation: one at a time, later ones waiting in arrival
// order, the running one handing its turn straight to the oldest waiter. A
// pass keeps the account epoch of its start and stops with
// iCloudAccountUnavailable once the epoch moved (a sign-out or an account
// switch), sync was turned off or the synchronised Spaces became unusable.
//
// After a sign-out or an account switch the manager turns sync off, marks the
// local workspace for a reseed and runs the reseed (one clean-up at a time,
// the newest pending one next); workspace changes are blocked until it is
// done. The manager can instead follow another process's manager through a
// SyncClient: it then forwards its operations and mirrors the published
// states.
//
//     auto manager = PersonalSyncManager::make(PreferenceDomain("com.vyre.Vyre"), &Date::now);
//     manager->attach(engine, database, reseed, std::nullopt);
//     co_await manager->resume();      // prepares: account check, owed reseed, first pass
//     bool ok = co_await manager->syncNow();

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Clients/SyncClient/Sources/SyncClient.hpp"
#include "Platform/Cloud/CloudBatch.hpp"
#include "Platform/Cloud/CloudContainer.hpp"
#include "Platform/Database/DatabasePool.hpp"
#include "Platform/Foundation/Async.hpp"
#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/Logger.hpp"
#include "Platform/Foundation/Observation.hpp"
#include "Platform/Preferences/PreferenceDomain.hpp"
#include "VyreSync/Engine/PersonalSyncConfigurationError.hpp"
#include "VyreSync/Engine/RemoteChangeProbe.hpp"
#include "VyreSync/Engine/SyncEngine.hpp"
#include "VyreSync/Manager/PersonalSyncWorkspace.hpp"

namespace vyre {

// The account status as the manager shows it; the published state carries it case for case.
using PersonalSyncAccountStatus = SpacesSync::AccountStatus;

// The notice after the account under the sync went away or changed; stored by its raw value.
enum class PersonalSyncAccountChangeNotice : std::uint8_t { signedOut, switchedAccounts };
std::string_view rawValue(PersonalSyncAccountChangeNotice notice);
std::optional<PersonalSyncAccountChangeNotice> accountChangeNotice(std::string_view rawValue);

// The container's answer, as shown: an unknown raw value counts as couldNotDetermine.
PersonalSyncAccountStatus accountStatusOf(CloudAccountStatus status);

class PersonalSyncManager final : public SyncEngineDelegate,
                                  public std::enable_shared_from_this<PersonalSyncManager> {
public:
    // The tracked properties.
    enum class Property {
        accountStatus,
        isEnabled,
        lastSyncActivityDate,
        accountChangeNotice,
        lastError,
        remoteState,
        isFetchingQuietly
    };

    // The persisted keys, in the shared preferences domain.
    static constexpr std::string_view enabledKey = "personalSpaceSyncEnabled";
    static constexpr std::string_view lastSuccessfulDateKey = "personalSpaceSyncLastSuccessfulDate";
    static constexpr std::string_view requiresAccountReseedKey = "personalSpaceSyncRequiresAccountReseed";
    static constexpr std::string_view accountChangeNoticeKey = "personalSpaceSyncAccountChangeNotice";
    // Set once every owned record was sent again.
    static constexpr std::string_view ownedRecordsResentKey = "personalSpaceSyncOwnedRecordsResent";

    static constexpr std::string_view sharedSpacesRefusal =
        "Leave or stop sharing every shared Space before turning off iCloud sync.";
    static constexpr std::string_view turnOnFirst = "Turn on Personal Space sync first.";
    static constexpr std::string_view signInFirst = "Sign in to iCloud before synchronizing Personal Spaces.";
    static constexpr std::string_view storageFull = "iCloud storage is full. Vyre will sync again once there's space.";

    // The replaceable operations; an absent one gets its default, which works
    // on the attached engine (the account query and both record checks fail
    // with missingCloudKitEntitlement without the entitlement, with
    // missingSyncEngine without an engine).
    struct Operations {
        std::function<Task<CloudAccountStatus>()> accountStatusProvider;
        std::function<Task<void>(SyncEngine&)> synchronizeChanges;
        std::function<Task<void>(SyncEngine&)> fetchChanges;
        std::function<Task<void>(SyncEngine&)> sendChanges;
        // In the private database for the user's own zones, else the shared one.
        std::function<Task<bool>(CloudRecordID)> legacySharedRecordExists;
        std::function<Task<bool>(CloudRecordID)> privateRecordExists;
    };

    // Rebuilds the local workspace for the current account with the engine (the reseed run).
    using ReseedLocalData = std::function<Task<void>(SyncEngine&)>;

    // Reads the four keys; starts nothing.
    static std::shared_ptr<PersonalSyncManager> make(PreferenceDomain userDefaults, std::function<Date()> now,
                                                     Operations operations = {},
                                                     PersonalSyncWorkspace workspace = PersonalSyncWorkspace::live());

    PersonalSyncManager(const PersonalSyncManager&) = delete;
    PersonalSyncManager& operator=(const PersonalSyncManager&) = delete;
    ~PersonalSyncManager() override;

    // Replaces the engine, database and reseed, sets `lastError` to the text
    // and starts following the engine's synchronising flag. The manager
    // becomes the engine's delegate.
    void attach(std::shared_ptr<SyncEngine> engine, std::shared_ptr<DatabasePool> database,
                ReseedLocalData reseedLocalData, std::optional<std::string> lastError);
    void setSynchronizationHandlers(std::function<void()> onWillSynchronize, std::function<void()> onDidSynchronize);

    // Tracked state.
    const PersonalSyncAccountStatus& accountStatus() const { return accountStatus_; }
    bool isEnabled() const { return isEnabled_; }
    const std::optional<Date>& lastSyncActivityDate() const { return lastSyncActivityDate_; }
    const std::optional<PersonalSyncAccountChangeNotice>& accountChangeNotice() const { return accountChangeNotice_; }
    const std::optional<std::string>& lastError() const { return lastError_; }
    const std::optional<SpacesSync>& remoteState() const { return remoteState_; }
    bool isFetchingQuietly() const { return isFetchingQuietly_; }

    // Derived state (from the remote state while following one).
    bool isConfigured() const;
    bool isRunning() const;
    bool isSynchronizing() const;
    bool canUseSynchronizedSpaces() const;
    bool workspaceMutationsAreBlocked() const;
    bool canSyncNow() const;
    bool isFollowingRemote() const { return remote_.has_value(); }

    // Plain state.
    bool requiresAccountReseed() const { return requiresAccountReseed_; }
    bool isPerformingAccountReseed() const { return isPerformingAccountReseed_; }
    bool isSuspended() const { return isSuspended_; }
    bool hasFreshSharingPreparation() const { return hasFreshSharingPreparation_; }
    bool accountAvailabilityWasConfirmed() const { return accountAvailabilityWasConfirmed_; }
    std::uint64_t accountEpoch() const { return accountEpoch_; }
    std::int64_t accountStatusRequestID() const { return accountStatusRequestID_; }
    bool syncOperationIsRunning() const { return syncOperationIsRunning_; }
    std::size_t syncOperationWaiterCount() const { return syncOperationWaiters_.size(); }
    std::int64_t explicitSyncOperationDepth() const { return explicitSyncOperationDepth_; }
    bool hasAccountChangeCleanup() const { return accountChangeCleanupTask_.has_value(); }
    bool hasBackgroundReconciliation() const { return backgroundReconciliationTask_.has_value(); }
    const std::shared_ptr<SyncEngine>& syncEngine() const { return syncEngine_; }
    const std::shared_ptr<DatabasePool>& database() const { return database_; }

    [[nodiscard]] ObservationToken observe(Property property, std::function<void()> observer);
    // After each change of any tracked property.
    [[nodiscard]] ObservationToken observeAny(std::function<void()> observer);

    // The account check: true when its outcome was applied (or forwarded),
    // false when a newer check or an account change overtook it.
    Task<bool> refreshAccountStatus();
    // Checks until an outcome is applied. A check that lost to a newer one
    // waits for that one's outcome and counts it, so two callers cannot keep
    // overtaking each other.
    Task<void> settleAccountStatus();

    Task<void> setEnabled(bool enabled);
    Task<bool> syncNow();
    // Quiet: gives up at once when the manager is busy, sends nothing, shows no synchronisation.
    Task<bool> fetchRemoteChanges();
    void recordSuccessfulSync();
    void dismissAccountChange();
    void dismissError();

    Task<void> prepare();
    void suspend();
    Task<void> resume();
    void handleAccountChange(PersonalSyncAccountChangeNotice notice, std::shared_ptr<SyncEngine> engine);
    Task<void> handleEngineAccountChange(std::shared_ptr<SyncEngine> engine, SyncAccountChange change);
    void setStorageQuotaExceeded(bool exceeded);

    Task<void> waitForAccountChangeCleanup();
    Task<void> waitForBackgroundReconciliation();

    // The serialised frame: a body never acquires again (asserted).
    Task<void> acquireSyncOperation();
    void releaseSyncOperation();
    template <class Body>
    auto withSyncOperation(Body body) -> decltype(body());

    // The pass of sync now, turning sync on, start-up and sign-in; never fails, reports through `lastError`.
    Task<bool> synchronizeIfPossible();
    // Readies the workspace for shared Spaces: fetches, reconciles and marks
    // the preparation fresh. Runs inside the caller's serialised frame; its
    // failures go to the caller and leave `lastError` as it was.
    Task<void> prepareWorkspaceForSharing();
    // One preparation at a time, after any account-change clean-up and in its
    // own serialised frame, announced (will and did, on failure too);
    // concurrent callers share it and its failure.
    Task<void> prepareForSharing();
    // A synchronisation in its own frame, started after any running
    // account-change clean-up; announced, and its failure goes to the caller.
    Task<void> synchronizeExplicitly();
    bool hasSharingPreparation() const { return sharingPreparationTask_.has_value(); }

    // Share operations. Each runs, after any account-change clean-up, as a
    // serialised operation that readies the engine (turning sync on) and is
    // announced to the will/did actions once the pass check held; account
    // changes between steps end it with iCloudAccountUnavailable. Failures go
    // to the caller; a share change ends with a recorded fetch pass.
    //
    // Shares a Space: refuses the Default Space, prepares the workspace
    // unless a fresh preparation waits, then runs performCreateShare.
    Task<SyncEngineShare> createShare(SpaceRecord space);
    // Consumes the preparation, synchronises, reconciles the private
    // workspace and has the engine share the Space (a private share titled
    // with the Space's name). Runs inside the caller's serialised frame.
    Task<SyncEngineShare> performCreateShare(SpaceRecord space);
    // The share the sync metadata keeps for the Space; none when the Space,
    // or its metadata row, is missing or deleted, or holds none. Two plain
    // reads: no frame, no engine, no account check.
    Task<std::optional<CloudShare>> existingShare(UUID spaceID);
    Task<void> stopSharing(SpaceRecord space);
    Task<void> refreshAfterSharing();
    // Joins another user's shared Space, once the invitation suits a personal
    // Space (checked before the engine is touched), the user's own changes
    // are synchronised and the local workspace can take the Space. An
    // invitation whose Space is already here is not accepted again; one
    // accepted before whose Space is not here (this account was removed from
    // the share and invited again) is.
    Task<void> acceptShare(CloudShareMetadata metadata);

    // The Space an invitation names: a root record "<UUID>:spaceRecords" of
    // this program's container, other than the Default Space.
    struct Invitation {
        UUID spaceID;
        CloudRecordID rootRecordID;
    };
    static Invitation validateInvitation(const CloudShareMetadata& metadata);
    // The private workspace brought to rest: migration passes, legacy
    // clean-up, sends and fetches (at most 8 cycles), then the completeness check.
    Task<void> preparePrivateWorkspace(std::shared_ptr<SyncEngine> engine, std::shared_ptr<DatabasePool> database,
                                       std::uint64_t epoch, bool removingOrphans);
    Task<void> reseedIfRequired(std::shared_ptr<SyncEngine> engine);

    // The engine started for the current account (sync switched on when it was off).
    struct ReadyEngine {
        std::shared_ptr<SyncEngine> engine;
        std::shared_ptr<DatabasePool> database;
    };
    Task<ReadyEngine> readySyncEngine();
    Task<void> fetchChangesAndRecord(std::shared_ptr<SyncEngine> engine, std::uint64_t epoch);
    Task<void> synchronizeChangesAndRecord(std::shared_ptr<SyncEngine> engine, std::uint64_t epoch);

    // Follows another process's manager (a client), or stops following (none).
    Task<void> follow(std::optional<SyncClient> remote, std::function<void()> remoteDatabaseChanged);
    void applyRemoteState(const SpacesSync& state);

    // SyncEngineDelegate
    Task<void> accountChanged(SyncAccountChange change) override;
    void storageQuotaChanged(bool exceeded) override;
    // The engine's problem shows as `lastError` while it lasts, whatever
    // else clears it, and goes with it; its notice shows until dismissed.
    void syncProblemChanged(std::optional<std::string> problem) override;
    void syncNoticed(std::string notice) override;

private:
    PersonalSyncManager(PreferenceDomain userDefaults, std::function<Date()> now, Operations operations,
                        PersonalSyncWorkspace workspace);

    void readPersistedKeys();
    void persist(std::string_view key, std::optional<JSONValue> value);
    void setLastError(std::optional<std::string> text);
    void setAccountStatus(PersonalSyncAccountStatus status);
    void setEnabledValue(bool enabled);
    void setNotice(std::optional<PersonalSyncAccountChangeNotice> notice);
    void setRequiresAccountReseed(bool required);
    void wakeAccountStatusWaiters();

    // Whether the engine's data had an account: only then is a missing account a sign-out.
    Task<bool> engineRemembersAccount(std::shared_ptr<SyncEngine> engine);
    // Sync switched on and no account ever signed in here: off in this process, the stored switch and
    // notice left to the data folder they belong to.
    void holdOffWithoutAccount();

    bool passIsValid(std::uint64_t epoch) const;
    void checkPass(std::uint64_t epoch) const;
    Task<bool> explicitSynchronisationPass();
    // Waits for any account-change clean-up, then runs `body` serialised.
    template <class Body>
    auto shareOperation(Body body) -> decltype(body());
    // A share operation's body around `steps`: the engine readied, the pass
    // checked, then `steps` between the will and did actions (did on every exit).
    Task<void> announcedShareSteps(std::uint64_t epoch, std::function<Task<void>(ReadyEngine)> steps);
    Task<void> acceptShareBody(CloudShareMetadata metadata);
    Task<void> announcedExplicitSync();
    Task<void> announcedSharingPreparation();
    Task<bool> startAndSynchronize(std::shared_ptr<SyncEngine> engine, std::uint64_t epoch);
    Task<bool> synchronizeWorkspace(std::shared_ptr<SyncEngine> engine, std::uint64_t epoch);
    Task<void> restoreMissingSpaceRecords(std::shared_ptr<SyncEngine> engine, std::shared_ptr<DatabasePool> database);
    Task<void> resendOwnedRecordsOnce(std::shared_ptr<SyncEngine> engine, std::shared_ptr<DatabasePool> database);
    Task<bool> quietFetchBody();
    Task<void> performAccountReseed(std::shared_ptr<SyncEngine> engine);
    void startAccountChangeCleanupIfNeeded();
    Task<void> cleanUpAfterAccountChange(std::shared_ptr<SyncEngine> engine, std::uint64_t epoch);

    void observeSyncEngineActivity();
    void syncEngineActivityChanged(bool synchronizing);
    void startBackgroundReconciliation();
    Task<void> reconcileAfterBackgroundSync(std::shared_ptr<SyncEngine> engine);

    // A task that ends: the waiters it resumes when done.
    struct TaskSlot {
        std::shared_ptr<std::deque<Resumer<void>>> waiters = std::make_shared<std::deque<Resumer<void>>>();
        bool finished = false;
        std::exception_ptr failure;  // what its waiters pass on, when it failed
    };
    static Task<void> waitFor(std::shared_ptr<TaskSlot> slot);
    static void finish(const std::shared_ptr<TaskSlot>& slot);

    ObservationRegistrar observation_;
    Logger logger_{"PersonalSync"};

    PersonalSyncAccountStatus accountStatus_ = PersonalSyncAccountStatus::checking();
    bool isEnabled_ = false;
    std::optional<Date> lastSyncActivityDate_;
    std::optional<PersonalSyncAccountChangeNotice> accountChangeNotice_;
    std::optional<std::string> lastError_;
    std::optional<SpacesSync> remoteState_;
    std::optional<SyncClient> remote_;
    TaskHandle followTask_;
    std::uint64_t followGeneration_ = 0;
    bool isFetchingQuietly_ = false;
    std::optional<RemoteChangeProbe> remoteChangeProbe_;
    bool isSuspended_ = false;
    std::function<void()> remoteDatabaseChanged_;
    std::shared_ptr<SyncEngine> syncEngine_;
    std::shared_ptr<DatabasePool> database_;
    ReseedLocalData reseedLocalData_;
    PreferenceDomain userDefaults_;
    std::function<Date()> now_;
    Operations operations_;
    PersonalSyncWorkspace workspace_;
    std::optional<std::shared_ptr<TaskSlot>> accountChangeCleanupTask_;
    std::int64_t accountChangeCleanupGeneration_ = 0;
    std::uint64_t accountEpoch_ = 0;
    bool isPerformingAccountReseed_ = false;
    struct PendingCleanup {
        std::uint64_t epoch;
        std::shared_ptr<SyncEngine> engine;
    };
    std::optional<PendingCleanup> pendingAccountChangeCleanup_;
    std::optional<std::shared_ptr<TaskSlot>> backgroundReconciliationTask_;
    std::optional<std::shared_ptr<TaskSlot>> sharingPreparationTask_;
    bool hasFreshSharingPreparation_ = false;
    bool accountAvailabilityWasConfirmed_ = false;
    bool hasPrepared_ = false;
    std::int64_t accountStatusRequestID_ = 0;
    std::int64_t accountStatusRequestsInFlight_ = 0;
    std::deque<Resumer<void>> accountStatusWaiters_;
    std::int64_t explicitSyncOperationDepth_ = 0;
    bool syncOperationIsRunning_ = false;
    std::deque<Resumer<void>> syncOperationWaiters_;
    bool requiresAccountReseed_ = false;
    bool wasSynchronizing_ = false;
    std::function<void()> onWillSynchronize_;
    std::function<void()> onDidSynchronize_;
    ObservationToken engineActivity_;
    std::optional<std::string> engineProblem_;
    std::optional<std::string> engineNotice_;  // until dismissed
    // The task holding the serialised operation (its cancellation slot), to
    // catch a body that asks again; disconnected while none or a hand-over.
    asio::cancellation_slot holder_;
};

template <class Body>
auto PersonalSyncManager::withSyncOperation(Body body) -> decltype(body()) {
    co_await acquireSyncOperation();
    explicitSyncOperationDepth_ += 1;
    std::exception_ptr failure;
    if constexpr (std::is_void_v<typename decltype(body())::value_type>) {
        try {
            co_await body();
        } catch (...) {
            failure = std::current_exception();
        }
        explicitSyncOperationDepth_ -= 1;
        releaseSyncOperation();
        if (failure) std::rethrow_exception(failure);
    } else {
        std::optional<typename decltype(body())::value_type> result;
        try {
            result = co_await body();
        } catch (...) {
            failure = std::current_exception();
        }
        explicitSyncOperationDepth_ -= 1;
        releaseSyncOperation();
        if (failure) std::rethrow_exception(failure);
        co_return std::move(*result);
    }
}

}  // namespace vyre
