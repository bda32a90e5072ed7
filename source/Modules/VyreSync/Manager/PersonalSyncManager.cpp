#include "VyreSync/Manager/PersonalSyncManager.hpp"

#include <cassert>

#include "Platform/Cloud/CloudShareArchive.hpp"
#include "Platform/Database/TableRecord.hpp"
#include "VyreFoundation/Spaces/Space.hpp"
#include "VyreSync/Engine/PersonalSyncDefaults.hpp"
#include "VyreSync/Manager/SyncService.hpp"
#include "VyreSync/PrivateWorkspace/PrivateWorkspaceChecks.hpp"
#include "VyreSync/PrivateWorkspace/SyncMetadataRows.hpp"

namespace vyre {

namespace {

using ConfigurationErrorKind = PersonalSyncConfigurationError::Kind;

std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown error";
    }
}

std::string text(ConfigurationErrorKind kind) { return std::string(PersonalSyncConfigurationError::description(kind)); }

void call(const std::function<void()>& action) {
    if (action) {
        auto copy = action;  // the action may replace itself
        copy();
    }
}

}  // namespace

std::string_view rawValue(PersonalSyncAccountChangeNotice notice) {
    return notice == PersonalSyncAccountChangeNotice::signedOut ? "signedOut" : "switchedAccounts";
}

std::optional<PersonalSyncAccountChangeNotice> accountChangeNotice(std::string_view rawValue) {
    if (rawValue == "signedOut") return PersonalSyncAccountChangeNotice::signedOut;
    if (rawValue == "switchedAccounts") return PersonalSyncAccountChangeNotice::switchedAccounts;
    return std::nullopt;
}

PersonalSyncAccountStatus accountStatusOf(CloudAccountStatus status) {
    switch (status) {
    case CloudAccountStatus::available: return PersonalSyncAccountStatus::available();
    case CloudAccountStatus::restricted: return PersonalSyncAccountStatus::restricted();
    case CloudAccountStatus::noAccount: return PersonalSyncAccountStatus::noAccount();
    case CloudAccountStatus::temporarilyUnavailable: return PersonalSyncAccountStatus::temporarilyUnavailable();
    default: return PersonalSyncAccountStatus::couldNotDetermine();
    }
}

// MARK: - Construction

std::shared_ptr<PersonalSyncManager> PersonalSyncManager::make(PreferenceDomain userDefaults, std::function<Date()> now,
                                                               Operations operations, PersonalSyncWorkspace workspace) {
    return std::shared_ptr<PersonalSyncManager>(
        new PersonalSyncManager(std::move(userDefaults), std::move(now), std::move(operations), std::move(workspace)));
}

PersonalSyncManager::PersonalSyncManager(PreferenceDomain userDefaults, std::function<Date()> now,
                                         Operations operations, PersonalSyncWorkspace workspace)
    : userDefaults_(std::move(userDefaults)),
      now_(std::move(now)),
      operations_(std::move(operations)),
      workspace_(std::move(workspace)) {
    // The defaults work on whatever engine is attached when they run.
    const auto engineForAccount = [this]() -> std::shared_ptr<SyncEngine> {
        if (!PersonalSyncEngine::hasCloudKitEntitlement()) {
            throw PersonalSyncConfigurationError(ConfigurationErrorKind::missingCloudKitEntitlement);
        }
        if (!syncEngine_) throw PersonalSyncConfigurationError(ConfigurationErrorKind::missingSyncEngine);
        return syncEngine_;
    };
    if (!operations_.accountStatusProvider) {
        operations_.accountStatusProvider = [engineForAccount]() -> Task<CloudAccountStatus> {
            return [](std::shared_ptr<SyncEngine> engine) -> Task<CloudAccountStatus> {
                co_return co_await PersonalSyncEngine::accountStatus(*engine);
            }(engineForAccount());
        };
    }
    if (!operations_.privateRecordExists) {
        operations_.privateRecordExists = [engineForAccount](CloudRecordID id) -> Task<bool> {
            return [](std::shared_ptr<SyncEngine> engine, CloudRecordID id) -> Task<bool> {
                co_return co_await PersonalSyncEngine::privateRecordExists(*engine, std::move(id));
            }(engineForAccount(), std::move(id));
        };
    }
    if (!operations_.legacySharedRecordExists) {
        operations_.legacySharedRecordExists = [engineForAccount](CloudRecordID id) -> Task<bool> {
            return [](std::shared_ptr<SyncEngine> engine, CloudRecordID id) -> Task<bool> {
                co_return co_await PersonalSyncEngine::legacySharedRecordExists(*engine, std::move(id));
            }(engineForAccount(), std::move(id));
        };
    }
    if (!operations_.synchronizeChanges) operations_.synchronizeChanges = &PersonalSyncEngine::synchronizeChanges;
    if (!operations_.fetchChanges) operations_.fetchChanges = &PersonalSyncEngine::fetchChanges;
    if (!operations_.sendChanges) operations_.sendChanges = &PersonalSyncEngine::sendChanges;
    readPersistedKeys();
}

PersonalSyncManager::~PersonalSyncManager() { followTask_.cancel(); }

void PersonalSyncManager::readPersistedKeys() {
    const auto flag = [this](std::string_view key) {
        return userDefaults_.value(key).value_or(JSONValue()).boolValue().value_or(false);
    };
    setEnabledValue(flag(enabledKey));
    std::optional<Date> date;
    if (const auto stored = userDefaults_.value(lastSuccessfulDateKey)) {
        if (const auto seconds = stored->doubleValue()) date = Date{*seconds};
    }
    assignObserved(observation_, Property::lastSyncActivityDate, lastSyncActivityDate_, date);
    requiresAccountReseed_ = flag(requiresAccountReseedKey);
    std::optional<PersonalSyncAccountChangeNotice> notice;
    if (const auto stored = userDefaults_.value(accountChangeNoticeKey)) {
        if (const auto* raw = stored->stringValue()) notice = vyre::accountChangeNotice(*raw);
    }
    setNotice(notice);
}

void PersonalSyncManager::attach(std::shared_ptr<SyncEngine> engine, std::shared_ptr<DatabasePool> database,
                                 ReseedLocalData reseedLocalData, std::optional<std::string> lastError) {
    VYRE_ASSERT_MAIN();
    syncEngine_ = std::move(engine);
    database_ = std::move(database);
    reseedLocalData_ = std::move(reseedLocalData);
    setLastError(std::move(lastError));
    wasSynchronizing_ = syncEngine_ && syncEngine_->isSynchronizing();
    engineActivity_ = {};
    if (!syncEngine_) return;
    syncEngine_->setDelegate(weak_from_this());
    std::weak_ptr<PersonalSyncManager> weak = weak_from_this();
    // The engine tells on the main thread; every edge is taken as it comes.
    engineActivity_ = syncEngine_->observe(SyncEngine::Property::isSynchronizing, [weak] {
        if (const auto self = weak.lock()) self->observeSyncEngineActivity();
    });
}

void PersonalSyncManager::setSynchronizationHandlers(std::function<void()> onWillSynchronize,
                                                     std::function<void()> onDidSynchronize) {
    onWillSynchronize_ = std::move(onWillSynchronize);
    onDidSynchronize_ = std::move(onDidSynchronize);
}

ObservationToken PersonalSyncManager::observe(Property property, std::function<void()> observer) {
    return observation_.observe(static_cast<ObservationRegistrar::Property>(property),
                                [observer = std::move(observer)](ObservationRegistrar::Property) { observer(); });
}

ObservationToken PersonalSyncManager::observeAny(std::function<void()> observer) {
    return observation_.observe(ObservationRegistrar::kAnyProperty,
                                [observer = std::move(observer)](ObservationRegistrar::Property) { observer(); });
}

// MARK: - Stored and derived state

void PersonalSyncManager::persist(std::string_view key, std::optional<JSONValue> value) {
    try {
        userDefaults_.setValue(key, std::move(value));
    } catch (const std::exception& e) {
        logger_.error("Couldn't store " + std::string(key) + ": " + e.what());
    }
}

void PersonalSyncManager::setLastError(std::optional<std::string> text) {
    // What keeps the engine from syncing stays in view while it lasts, and what it mended until dismissed.
    if (!text && !remote_) text = engineProblem_ ? engineProblem_ : engineNotice_;
    assignObserved(observation_, Property::lastError, lastError_, std::move(text));
}

void PersonalSyncManager::setAccountStatus(PersonalSyncAccountStatus status) {
    assignObserved(observation_, Property::accountStatus, accountStatus_, std::move(status));
}

void PersonalSyncManager::setEnabledValue(bool enabled) {
    assignObserved(observation_, Property::isEnabled, isEnabled_, enabled);
}

void PersonalSyncManager::setNotice(std::optional<PersonalSyncAccountChangeNotice> notice) {
    assignObserved(observation_, Property::accountChangeNotice, accountChangeNotice_, notice);
}

void PersonalSyncManager::setRequiresAccountReseed(bool required) {
    requiresAccountReseed_ = required;
    persist(requiresAccountReseedKey, JSONValue(required));
}

bool PersonalSyncManager::isConfigured() const { return remoteState_ ? remoteState_->isConfigured : syncEngine_ != nullptr; }

bool PersonalSyncManager::isRunning() const {
    if (remoteState_) return remoteState_->isRunning;
    return syncEngine_ && syncEngine_->isRunning();
}

bool PersonalSyncManager::isSynchronizing() const {
    if (remoteState_) return remoteState_->isSynchronizing;
    if (isFetchingQuietly_) return false;
    return syncEngine_ && syncEngine_->isSynchronizing();
}

bool PersonalSyncManager::canUseSynchronizedSpaces() const {
    if (remoteState_) return remoteState_->canUseSynchronizedSpaces;
    using StatusKind = PersonalSyncAccountStatus::Kind;
    return isEnabled_ && (accountStatus_.kind() == StatusKind::available ||
                          (accountStatus_.kind() == StatusKind::checking && accountAvailabilityWasConfirmed_));
}

bool PersonalSyncManager::workspaceMutationsAreBlocked() const {
    if (remoteState_) return remoteState_->workspaceMutationsAreBlocked;
    return requiresAccountReseed_ || isPerformingAccountReseed_;
}

bool PersonalSyncManager::canSyncNow() const { return isConfigured() && canUseSynchronizedSpaces() && !isSynchronizing(); }

bool PersonalSyncManager::passIsValid(std::uint64_t epoch) const {
    return epoch == accountEpoch_ && isEnabled_ && canUseSynchronizedSpaces();
}

void PersonalSyncManager::checkPass(std::uint64_t epoch) const {
    if (!passIsValid(epoch)) throw PersonalSyncConfigurationError(ConfigurationErrorKind::iCloudAccountUnavailable);
}

// MARK: - Serialised operations

Task<void> PersonalSyncManager::acquireSyncOperation() {
    VYRE_ASSERT_MAIN();
    const auto state = co_await asio::this_coro::cancellation_state;
    const auto slot = state.slot();
    // A body that asks again would wait for itself for ever.
    assert(!(syncOperationIsRunning_ && slot.is_connected() && slot == holder_) &&
           "a serialised sync operation asked for the sync operation again");
    if (!syncOperationIsRunning_) {
        syncOperationIsRunning_ = true;
        holder_ = slot;
        co_return;
    }
    co_await suspendUntilResumed<void>([this](Resumer<void> resumer) { syncOperationWaiters_.push_back(std::move(resumer)); });
    holder_ = slot;
}

void PersonalSyncManager::releaseSyncOperation() {
    VYRE_ASSERT_MAIN();
    holder_ = {};
    if (syncOperationWaiters_.empty()) {
        syncOperationIsRunning_ = false;
        return;
    }
    // The flag stays set: the waiter holds the manager from here, and nobody can get in between.
    auto next = std::move(syncOperationWaiters_.front());
    syncOperationWaiters_.pop_front();
    next.resume();
}

Task<void> PersonalSyncManager::waitFor(std::shared_ptr<TaskSlot> slot) {
    if (slot->finished) co_return;
    auto wait = [waiters = slot->waiters](Resumer<void> resumer) { waiters->push_back(std::move(resumer)); };
    co_await suspendUntilResumed<void>(std::move(wait));
}

void PersonalSyncManager::finish(const std::shared_ptr<TaskSlot>& slot) {
    slot->finished = true;
    while (!slot->waiters->empty()) {
        auto waiter = std::move(slot->waiters->front());
        slot->waiters->pop_front();
        waiter.resume();
    }
}

Task<void> PersonalSyncManager::waitForAccountChangeCleanup() {
    while (accountChangeCleanupTask_) {
        const auto slot = *accountChangeCleanupTask_;
        co_await waitFor(slot);
    }
}

Task<void> PersonalSyncManager::waitForBackgroundReconciliation() {
    while (backgroundReconciliationTask_) {
        const auto slot = *backgroundReconciliationTask_;
        co_await waitFor(slot);
    }
}

// MARK: - Account status

Task<bool> PersonalSyncManager::refreshAccountStatus() {
    VYRE_ASSERT_MAIN();
    if (remote_) {
        const auto remote = *remote_;
        co_await remote.refreshAccountStatus();
        co_return true;
    }
    const auto request = ++accountStatusRequestID_;
    accountStatusRequestsInFlight_ = request;
    setAccountStatus(PersonalSyncAccountStatus::checking());
    const auto provider = operations_.accountStatusProvider;
    std::optional<CloudAccountStatus> answer;
    std::exception_ptr failure;
    try {
        answer = co_await provider();
    } catch (...) {
        failure = std::current_exception();
    }
    if (request != accountStatusRequestID_) co_return false;
    if (failure) {
        auto description = describe(failure);
        setAccountStatus(PersonalSyncAccountStatus::failed(description));
        accountAvailabilityWasConfirmed_ = false;
        setLastError(std::move(description));
    } else {
        const auto status = accountStatusOf(*answer);
        setAccountStatus(status);
        accountAvailabilityWasConfirmed_ = status.kind() == PersonalSyncAccountStatus::Kind::available;
        if (accountAvailabilityWasConfirmed_) setLastError(std::nullopt);
    }
    wakeAccountStatusWaiters();
    co_return true;
}

void PersonalSyncManager::wakeAccountStatusWaiters() {
    accountStatusRequestsInFlight_ = 0;
    while (!accountStatusWaiters_.empty()) {
        auto waiter = std::move(accountStatusWaiters_.front());
        accountStatusWaiters_.pop_front();
        waiter.resume();
    }
}

Task<void> PersonalSyncManager::settleAccountStatus() {
    const bool applied = co_await refreshAccountStatus();
    if (applied) co_return;
    // Overtaken. A newer check still waiting for its answer settles the status
    // for us too; an account change already did.
    if (accountStatusRequestsInFlight_ == accountStatusRequestID_ && accountStatusRequestsInFlight_ != 0) {
        co_await suspendUntilResumed<void>([this](Resumer<void> resumer) { accountStatusWaiters_.push_back(std::move(resumer)); });
    }
}

// MARK: - Switch, sync now, quiet fetch

Task<void> PersonalSyncManager::setEnabled(bool enabled) {
    VYRE_ASSERT_MAIN();
    if (remote_) {
        const auto remote = *remote_;
        co_await remote.setEnabled(enabled);
        co_return;
    }
    if (enabled == isEnabled_) co_return;
    if (!enabled) {
        if (const auto database = database_) {
            bool shared = true;
            try {
                shared = co_await workspace_.containsSharedSpaceRecords(*database);
            } catch (...) {
                setLastError(describe(std::current_exception()));
            }
            if (shared) {
                setLastError(std::string(sharedSpacesRefusal));
                co_return;
            }
        }
        setEnabledValue(false);
        persist(enabledKey, JSONValue(false));
        if (syncEngine_) syncEngine_->stop();
        setLastError(std::nullopt);
        co_return;
    }
    setEnabledValue(true);
    persist(enabledKey, JSONValue(true));
    co_await settleAccountStatus();
    // Switched on for an account that is not there: the account is what to mend (a failed check said why).
    if (isEnabled_ && !canUseSynchronizedSpaces() && accountStatus_.kind() != PersonalSyncAccountStatus::Kind::failed) {
        setLastError(std::string(signInFirst));
    }
    if (isEnabled_) co_await explicitSynchronisationPass();
}

Task<bool> PersonalSyncManager::explicitSynchronisationPass() {
    co_await waitForAccountChangeCleanup();
    co_return co_await withSyncOperation([this] { return synchronizeIfPossible(); });
}

Task<bool> PersonalSyncManager::syncNow() {
    VYRE_ASSERT_MAIN();
    if (remote_) {
        const auto remote = *remote_;
        co_return co_await remote.syncNow();
    }
    if (!syncEngine_) {
        if (!lastError_) setLastError(text(ConfigurationErrorKind::missingSyncEngine));
        co_return false;
    }
    if (!isEnabled_) {
        // Sync that went off for want of an account comes back with one: the account is what to mend.
        const bool noAccount = accountStatus_.kind() == PersonalSyncAccountStatus::Kind::noAccount;
        setLastError(std::string(noAccount ? signInFirst : turnOnFirst));
        co_return false;
    }
    if (!canUseSynchronizedSpaces()) {
        setLastError(std::string(signInFirst));
        co_return false;
    }
    co_return co_await explicitSynchronisationPass();
}

void PersonalSyncManager::recordSuccessfulSync() {
    const Date date = now_();
    assignObserved(observation_, Property::lastSyncActivityDate, lastSyncActivityDate_, std::optional<Date>(date));
    persist(lastSuccessfulDateKey, JSONValue(date.timeIntervalSinceReferenceDate));
    dismissAccountChange();
}

void PersonalSyncManager::dismissAccountChange() {
    setNotice(std::nullopt);
    if (remote_) {
        remote_->dismissAccountChange();
    } else {
        persist(accountChangeNoticeKey, std::nullopt);
    }
}

void PersonalSyncManager::dismissError() {
    engineNotice_.reset();
    setLastError(std::nullopt);
    if (remote_) remote_->dismissError();
}

Task<bool> PersonalSyncManager::fetchRemoteChanges() {
    VYRE_ASSERT_MAIN();
    if (remote_) {
        const auto remote = *remote_;
        const bool changed = co_await remote.fetchRemoteChanges();
        if (!changed || !remote_) co_return false;
        call(remoteDatabaseChanged_);
        call(onDidSynchronize_);
        co_return true;
    }
    if (isSuspended_ || !isEnabled_ || !canUseSynchronizedSpaces() || workspaceMutationsAreBlocked()) co_return false;
    if (!syncEngine_ || !syncEngine_->isRunning() || !database_) co_return false;
    // Never queues behind another operation: a busy manager answers at once.
    if (syncOperationIsRunning_) co_return false;
    if (syncEngine_->isSynchronizing() || wasSynchronizing_) co_return false;
    co_return co_await withSyncOperation([this] { return quietFetchBody(); });
}

Task<bool> PersonalSyncManager::quietFetchBody() {
    const auto epoch = accountEpoch_;
    const auto engine = syncEngine_;
    const auto database = database_;
    if (!engine || !database) co_return false;
    assignObserved(observation_, Property::isFetchingQuietly, isFetchingQuietly_, true);
    bool result = false;
    std::optional<RemoteChangeProbe> before;
    try {
        before = co_await workspace_.probe(*database, remoteChangeProbe_);
    } catch (const std::exception& e) {
        logger_.warning(std::string("Couldn't probe the workspace: ") + e.what());
    }
    if (before) {
        try {
            co_await operations_.fetchChanges(*engine);
        } catch (const std::exception& e) {
            // The probes tell whether anything arrived anyway.
            logger_.info(std::string("Quiet fetch failed: ") + e.what());
        }
        std::optional<RemoteChangeProbe> after;
        try {
            after = co_await workspace_.probe(*database, before);
        } catch (const std::exception& e) {
            logger_.warning(std::string("Couldn't probe the workspace: ") + e.what());
        }
        if (after) {
            remoteChangeProbe_ = after;
            result = after->digest != before->digest;
        }
    }
    if (result) {
        if (!passIsValid(epoch)) {
            setLastError(text(ConfigurationErrorKind::iCloudAccountUnavailable));
        } else {
            try {
                co_await preparePrivateWorkspace(engine, database, epoch, false);
                if (passIsValid(epoch)) {
                    recordSuccessfulSync();
                    setLastError(std::nullopt);
                } else {
                    setLastError(text(ConfigurationErrorKind::iCloudAccountUnavailable));
                }
            } catch (...) {
                setLastError(describe(std::current_exception()));
            }
        }
        call(onDidSynchronize_);
    }
    assignObserved(observation_, Property::isFetchingQuietly, isFetchingQuietly_, false);
    wasSynchronizing_ = engine->isSynchronizing();
    co_return result;
}

// MARK: - Passes

Task<bool> PersonalSyncManager::synchronizeIfPossible() {
    if (remote_ || isSuspended_ || !isEnabled_ || !canUseSynchronizedSpaces()) co_return false;
    if (!syncEngine_) {
        if (!lastError_) setLastError(text(ConfigurationErrorKind::missingSyncEngine));
        co_return false;
    }
    const auto epoch = accountEpoch_;
    const auto engine = syncEngine_;
    call(onWillSynchronize_);
    const bool result = co_await startAndSynchronize(engine, epoch);
    call(onDidSynchronize_);
    co_return result;
}

Task<bool> PersonalSyncManager::startAndSynchronize(std::shared_ptr<SyncEngine> engine, std::uint64_t epoch) {
    try {
        co_await reseedIfRequired(engine);
    } catch (...) {
        setLastError(describe(std::current_exception()));
        co_return false;
    }
    if (!passIsValid(epoch)) {
        engine->stop();
        co_return false;
    }
    if (remote_ || isSuspended_) co_return false;
    try {
        co_await engine->start();
    } catch (...) {
        setLastError(describe(std::current_exception()));
        co_return false;
    }
    if (!passIsValid(epoch) || remote_ || isSuspended_) {
        engine->stop();
        co_return false;
    }
    co_return co_await synchronizeWorkspace(std::move(engine), epoch);
}

Task<bool> PersonalSyncManager::synchronizeWorkspace(std::shared_ptr<SyncEngine> engine, std::uint64_t epoch) {
    std::exception_ptr failure;
    try {
        checkPass(epoch);
        co_await engine->start();
        checkPass(epoch);
        co_await operations_.synchronizeChanges(*engine);
        checkPass(epoch);
        if (const auto database = database_) {
            co_await preparePrivateWorkspace(engine, database, epoch, true);
            checkPass(epoch);
            co_await restoreMissingSpaceRecords(engine, database);
            checkPass(epoch);
            co_await resendOwnedRecordsOnce(engine, database);
            checkPass(epoch);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    wasSynchronizing_ = engine->isSynchronizing();
    if (failure) {
        setLastError(describe(failure));
        co_return false;
    }
    recordSuccessfulSync();
    setLastError(std::nullopt);
    co_return true;
}

Task<void> PersonalSyncManager::preparePrivateWorkspace(std::shared_ptr<SyncEngine> engine,
                                                        std::shared_ptr<DatabasePool> database, std::uint64_t epoch,
                                                        bool removingOrphans) {
    int cycles = 0;
    checkPass(epoch);
    while (true) {
        const bool migrated = co_await workspace_.migratePrivateWorkspace(*database, removingOrphans);
        const auto recordExists = operations_.legacySharedRecordExists;
        const bool legacyRemains = co_await workspace_.cleanUpLegacyRecords(*database, recordExists);
        checkPass(epoch);
        if (!migrated && !legacyRemains) break;
        hasFreshSharingPreparation_ = false;
        co_await operations_.sendChanges(*engine);
        checkPass(epoch);
        co_await operations_.fetchChanges(*engine);
        checkPass(epoch);
        cycles += 1;
        if (cycles == 8) {
            hasFreshSharingPreparation_ = false;
            throw PersonalSyncConfigurationError(ConfigurationErrorKind::privateWorkspaceMigrationIncomplete);
        }
        checkPass(epoch);
    }
    const bool complete = co_await workspace_.isPrivateWorkspaceComplete(*database, !removingOrphans);
    if (!complete) {
        hasFreshSharingPreparation_ = false;
        throw PersonalSyncConfigurationError(ConfigurationErrorKind::privateWorkspaceMigrationIncomplete);
    }
}

Task<void> PersonalSyncManager::restoreMissingSpaceRecords(std::shared_ptr<SyncEngine> engine,
                                                           std::shared_ptr<DatabasePool> database) {
    try {
        const auto candidates = co_await workspace_.ownedSpaceServerRecordIDs(*database);
        std::vector<PersonalSyncEngine::RecordKey> missing;
        for (const auto& candidate : candidates) {
            const bool exists = co_await operations_.privateRecordExists(candidate.second);
            if (!exists) missing.push_back(candidate.first);
        }
        if (missing.empty()) co_return;
        logger_.notice("Restoring " + std::to_string(missing.size()) + " Space record(s) iCloud no longer has");
        co_await workspace_.forgetServerRecords(*database, missing);
        co_await operations_.sendChanges(*engine);
        auto parents = PersonalSyncEngine::recordKeySet(missing);
        // Each level goes up only after its parents' level was sent; 8 levels at most.
        for (int level = 0; level < 8; ++level) {
            const auto children = co_await workspace_.childRecordKeys(*database, parents);
            co_await workspace_.forgetServerRecords(*database, children);
            if (children.empty()) co_return;
            co_await operations_.sendChanges(*engine);
            co_await operations_.sendChanges(*engine);
            parents = PersonalSyncEngine::recordKeySet(children);
        }
    } catch (const std::exception& e) {
        logger_.error(std::string("Couldn't check the Spaces in iCloud: ") + e.what());
    }
}

Task<void> PersonalSyncManager::resendOwnedRecordsOnce(std::shared_ptr<SyncEngine> engine,
                                                       std::shared_ptr<DatabasePool> database) {
    const auto done = userDefaults_.value(ownedRecordsResentKey).value_or(JSONValue()).boolValue().value_or(false);
    if (done) co_return;
    std::optional<PersonalSyncEngine::RecordKeySet> parents;
    for (int level = 0; level < 8; ++level) {
        const auto keys = co_await workspace_.touchOwnedRecords(*database, parents);
        if (keys.empty()) break;
        co_await operations_.sendChanges(*engine);
        co_await operations_.sendChanges(*engine);
        parents = PersonalSyncEngine::recordKeySet(keys);
    }
    persist(ownedRecordsResentKey, JSONValue(true));
}

Task<PersonalSyncManager::ReadyEngine> PersonalSyncManager::readySyncEngine() {
    if (!syncEngine_) throw PersonalSyncConfigurationError(ConfigurationErrorKind::missingSyncEngine);
    if (!database_) throw PersonalSyncConfigurationError(ConfigurationErrorKind::missingDatabase);
    if (remote_ || isSuspended_) throw PersonalSyncConfigurationError(ConfigurationErrorKind::syncRunsElsewhere);
    ReadyEngine ready{syncEngine_, database_};
    if (!isEnabled_) {
        setEnabledValue(true);
        persist(enabledKey, JSONValue(true));
    }
    co_await settleAccountStatus();
    const auto usable = [this] {
        return isEnabled_ && accountStatus_.kind() == PersonalSyncAccountStatus::Kind::available;
    };
    if (!usable()) throw PersonalSyncConfigurationError(ConfigurationErrorKind::iCloudAccountUnavailable);
    co_await reseedIfRequired(ready.engine);
    if (!usable()) {
        ready.engine->stop();
        throw PersonalSyncConfigurationError(ConfigurationErrorKind::iCloudAccountUnavailable);
    }
    co_await ready.engine->start();
    co_return ready;
}

Task<void> PersonalSyncManager::fetchChangesAndRecord(std::shared_ptr<SyncEngine> engine, std::uint64_t epoch) {
    const auto database = database_;
    if (!database) throw PersonalSyncConfigurationError(ConfigurationErrorKind::missingDatabase);
    hasFreshSharingPreparation_ = false;
    checkPass(epoch);
    co_await operations_.fetchChanges(*engine);
    checkPass(epoch);
    co_await preparePrivateWorkspace(engine, database, epoch, true);
    checkPass(epoch);
    recordSuccessfulSync();
    setLastError(std::nullopt);
}

Task<void> PersonalSyncManager::synchronizeChangesAndRecord(std::shared_ptr<SyncEngine> engine, std::uint64_t epoch) {
    const auto database = database_;
    if (!database) throw PersonalSyncConfigurationError(ConfigurationErrorKind::missingDatabase);
    std::exception_ptr failure;
    try {
        checkPass(epoch);
        co_await operations_.synchronizeChanges(*engine);
        checkPass(epoch);
        co_await preparePrivateWorkspace(engine, database, epoch, true);
        checkPass(epoch);
        recordSuccessfulSync();
        setLastError(std::nullopt);
    } catch (...) {
        failure = std::current_exception();
        setLastError(describe(failure));
    }
    wasSynchronizing_ = engine->isSynchronizing();
    if (failure) std::rethrow_exception(failure);
}

// MARK: - Sharing preparation and explicit synchronisation

Task<void> PersonalSyncManager::prepareWorkspaceForSharing() {
    const auto epoch = accountEpoch_;
    const auto ready = co_await readySyncEngine();
    checkPass(epoch);
    co_await workspace_.recordSharingMigration(*ready.database, "preparing");
    // From here a failure leaves the row saying "preparing".
    co_await operations_.fetchChanges(*ready.engine);
    checkPass(epoch);
    co_await preparePrivateWorkspace(ready.engine, ready.database, epoch, true);
    checkPass(epoch);
    co_await workspace_.recordSharingMigration(*ready.database, "complete");
    checkPass(epoch);
    recordSuccessfulSync();
    setLastError(std::nullopt);
    hasFreshSharingPreparation_ = true;
}

Task<void> PersonalSyncManager::prepareForSharing() {
    VYRE_ASSERT_MAIN();
    if (sharingPreparationTask_) {
        const auto slot = *sharingPreparationTask_;
        co_await waitFor(slot);
        if (slot->failure) std::rethrow_exception(slot->failure);
        co_return;
    }
    const auto slot = std::make_shared<TaskSlot>();
    sharingPreparationTask_ = slot;
    std::weak_ptr<PersonalSyncManager> weak = weak_from_this();
    spawnOnMain([weak, slot]() -> Task<void> {
        if (const auto self = weak.lock()) {
            try {
                co_await self->waitForAccountChangeCleanup();
                auto body = [self] { return self->announcedSharingPreparation(); };
                co_await self->withSyncOperation(std::move(body));
            } catch (...) {
                slot->failure = std::current_exception();
            }
            // Cleared here too, so a caller that stopped waiting leaves no stale preparation behind.
            if (self->sharingPreparationTask_ == slot) self->sharingPreparationTask_.reset();
        }
        finish(slot);
    });
    co_await waitFor(slot);
    if (sharingPreparationTask_ == slot) sharingPreparationTask_.reset();
    if (slot->failure) std::rethrow_exception(slot->failure);
}

Task<void> PersonalSyncManager::synchronizeExplicitly() {
    VYRE_ASSERT_MAIN();
    co_await waitForAccountChangeCleanup();
    co_await withSyncOperation([this] { return announcedExplicitSync(); });
}

Task<void> PersonalSyncManager::announcedSharingPreparation() {
    // Announced like every synchronisation, so what it fetched reaches the proxy's rules at once.
    call(onWillSynchronize_);
    std::exception_ptr failure;
    try {
        co_await prepareWorkspaceForSharing();
    } catch (...) {
        failure = std::current_exception();
    }
    call(onDidSynchronize_);
    if (failure) std::rethrow_exception(failure);
}

Task<void> PersonalSyncManager::announcedExplicitSync() {
    const auto ready = co_await readySyncEngine();
    const auto epoch = accountEpoch_;
    call(onWillSynchronize_);
    std::exception_ptr failure;
    try {
        co_await synchronizeChangesAndRecord(ready.engine, epoch);
    } catch (...) {
        failure = std::current_exception();
    }
    call(onDidSynchronize_);
    if (failure) std::rethrow_exception(failure);
}

// MARK: - Share operations

template <class Body>
auto PersonalSyncManager::shareOperation(Body body) -> decltype(body()) {
    VYRE_ASSERT_MAIN();
    co_await waitForAccountChangeCleanup();
    if constexpr (std::is_void_v<typename decltype(body())::value_type>) {
        co_await withSyncOperation(std::move(body));
    } else {
        auto result = co_await withSyncOperation(std::move(body));
        co_return result;
    }
}

Task<void> PersonalSyncManager::announcedShareSteps(std::uint64_t epoch,
                                                    std::function<Task<void>(ReadyEngine)> steps) {
    auto ready = co_await readySyncEngine();
    checkPass(epoch);
    call(onWillSynchronize_);
    std::exception_ptr failure;
    try {
        co_await steps(std::move(ready));
    } catch (...) {
        failure = std::current_exception();
    }
    call(onDidSynchronize_);
    if (failure) std::rethrow_exception(failure);
}

Task<SyncEngineShare> PersonalSyncManager::createShare(SpaceRecord space) {
    VYRE_ASSERT_MAIN();
    if (space.id == Space::defaultID) throw PersonalSyncConfigurationError(ConfigurationErrorKind::defaultSpaceCannotBeShared);
    if (!hasFreshSharingPreparation_) co_await prepareForSharing();
    auto body = [this, space = std::move(space)] { return performCreateShare(space); };
    auto made = co_await shareOperation(std::move(body));
    co_return made;
}

Task<SyncEngineShare> PersonalSyncManager::performCreateShare(SpaceRecord space) {
    const auto epoch = accountEpoch_;
    hasFreshSharingPreparation_ = false;
    std::optional<SyncEngineShare> made;
    auto steps = [this, &space, &made, epoch](ReadyEngine ready) -> Task<void> {
        co_await operations_.synchronizeChanges(*ready.engine);
        checkPass(epoch);
        co_await preparePrivateWorkspace(ready.engine, ready.database, epoch, true);
        checkPass(epoch);
        auto configure = [title = space.name](CloudShare& share) {
            share.publicPermission = CloudSharePermission::none;
            share.title = title;
        };
        auto share = co_await ready.engine->share(space, std::move(configure));
        // A share made while the account went away is not handed out.
        checkPass(epoch);
        made = std::move(share);
        co_await fetchChangesAndRecord(ready.engine, epoch);
    };
    co_await announcedShareSteps(epoch, std::move(steps));
    co_return std::move(*made);
}

Task<std::optional<CloudShare>> PersonalSyncManager::existingShare(UUID spaceID) {
    VYRE_ASSERT_MAIN();
    const auto database = database_;
    if (!database) throw PersonalSyncConfigurationError(ConfigurationErrorKind::missingDatabase);
    auto findSpace = [spaceID](Database& db) {
        return Query<SpaceRecord>().filter(SpaceRecord::TableColumns::id.equals(spaceID)).fetchOne(db).has_value();
    };
    const bool exists = co_await database->asyncRead(std::move(findSpace));
    if (!exists) co_return std::nullopt;
    auto readShare = [spaceID](Database& db) {
        return PersonalSyncEngine::liveShareArchive(db, SpaceRecord::tableName, spaceID);
    };
    const auto archive = co_await database->asyncRead(std::move(readShare));
    if (!archive) co_return std::nullopt;
    co_return CloudShareArchive::share(*archive);
}

Task<void> PersonalSyncManager::stopSharing(SpaceRecord space) {
    auto body = [this, space = std::move(space)]() -> Task<void> {
        const auto epoch = accountEpoch_;
        auto steps = [this, &space, epoch](ReadyEngine ready) -> Task<void> {
            co_await ready.engine->unshare(space);
            checkPass(epoch);
            co_await fetchChangesAndRecord(ready.engine, epoch);
        };
        co_await announcedShareSteps(epoch, std::move(steps));
    };
    co_await shareOperation(std::move(body));
}

Task<void> PersonalSyncManager::refreshAfterSharing() {
    auto body = [this]() -> Task<void> {
        const auto epoch = accountEpoch_;
        auto steps = [this, epoch](ReadyEngine ready) -> Task<void> {
            co_await fetchChangesAndRecord(ready.engine, epoch);
        };
        co_await announcedShareSteps(epoch, std::move(steps));
    };
    co_await shareOperation(std::move(body));
}

PersonalSyncManager::Invitation PersonalSyncManager::validateInvitation(const CloudShareMetadata& metadata) {
    static constexpr std::string_view suffix = ":spaceRecords";
    if (metadata.containerIdentifier != PersonalSyncEngine::containerIdentifier()) {
        throw PersonalSyncConfigurationError(ConfigurationErrorKind::wrongShareContainer);
    }
    if (!metadata.hierarchicalRootRecordID) throw PersonalSyncConfigurationError(ConfigurationErrorKind::invalidSharedSpace);
    const std::string_view name = metadata.hierarchicalRootRecordID->recordName;
    if (!name.ends_with(suffix)) throw PersonalSyncConfigurationError(ConfigurationErrorKind::invalidSharedSpace);
    const auto spaceID = UUID::parse(name.substr(0, name.size() - suffix.size()));
    if (!spaceID || *spaceID == Space::defaultID) throw PersonalSyncConfigurationError(ConfigurationErrorKind::invalidSharedSpace);
    return {*spaceID, *metadata.hierarchicalRootRecordID};
}

namespace {

// What the invitation's participant facts call for; throws invalidSharedSpace when they do not suit a personal Space.
PersonalSyncEngine::InvitationAction invitationAction(const CloudShareMetadata& metadata, bool spaceIsPresent) {
    return PersonalSyncEngine::invitationAction(static_cast<std::int64_t>(metadata.participantStatus),
                                                static_cast<std::int64_t>(metadata.participantRole),
                                                static_cast<std::int64_t>(metadata.participantPermission),
                                                static_cast<std::int64_t>(metadata.share.publicPermission),
                                                spaceIsPresent);
}

}  // namespace

Task<void> PersonalSyncManager::acceptShare(CloudShareMetadata metadata) {
    auto body = [this, metadata = std::move(metadata)] { return acceptShareBody(metadata); };
    co_await shareOperation(std::move(body));
}

Task<void> PersonalSyncManager::acceptShareBody(CloudShareMetadata metadata) {
    const auto epoch = accountEpoch_;
    if (!database_) throw PersonalSyncConfigurationError(ConfigurationErrorKind::missingDatabase);
    const auto invitation = validateInvitation(metadata);
    // Refused before the engine is touched.
    invitationAction(metadata, false);
    auto steps = [this, &metadata, &invitation, epoch](ReadyEngine ready) -> Task<void> {
        co_await synchronizeChangesAndRecord(ready.engine, epoch);
        checkPass(epoch);
        const bool present =
            co_await workspace_.isInvitationSpacePresent(*ready.database, invitation.spaceID, invitation.rootRecordID);
        checkPass(epoch);
        // Accepted, yet its Space is not here: the engine left the share's zone (this account was removed
        // from it, then invited again) and joins it anew.
        const bool rejoining = !present && metadata.participantStatus == CloudShareAcceptance::accepted;
        if (invitationAction(metadata, present) != PersonalSyncEngine::InvitationAction::accept && !rejoining) {
            co_return;
        }
        co_await ready.engine->acceptShare(metadata);
        checkPass(epoch);
        co_await fetchChangesAndRecord(ready.engine, epoch);
    };
    co_await announcedShareSteps(epoch, std::move(steps));
}

// MARK: - Start-up, suspension, account changes

Task<void> PersonalSyncManager::prepare() {
    VYRE_ASSERT_MAIN();
    if (remote_ || isSuspended_ || hasPrepared_) co_return;
    hasPrepared_ = true;
    co_await settleAccountStatus();
    if (requiresAccountReseed_ && syncEngine_) {
        pendingAccountChangeCleanup_ = PendingCleanup{accountEpoch_, syncEngine_};
        startAccountChangeCleanupIfNeeded();
        co_await waitForAccountChangeCleanup();
    }
    if (!isEnabled_) co_return;
    if (accountStatus_.kind() == PersonalSyncAccountStatus::Kind::noAccount && syncEngine_) {
        if (!co_await engineRemembersAccount(syncEngine_)) {
            holdOffWithoutAccount();
            co_return;
        }
        handleAccountChange(PersonalSyncAccountChangeNotice::signedOut, syncEngine_);
        co_await waitForAccountChangeCleanup();
        co_return;
    }
    co_await explicitSynchronisationPass();
}

Task<bool> PersonalSyncManager::engineRemembersAccount(std::shared_ptr<SyncEngine> engine) {
    try {
        co_return co_await engine->remembersAccount();
    } catch (const std::exception& error) {
        // Taken as a sign-out, as before anything was remembered.
        logger_.error(std::string("Couldn't read which account the local data belongs to: ") + error.what());
        co_return true;
    }
}

void PersonalSyncManager::holdOffWithoutAccount() {
    // The switch and the notice are the data folder's whose account went; this one never had one, and
    // another data folder of the user may sync with the same stored switch. So sync is off here only.
    logger_.notice("Personal Space sync switched off: no account is signed in (vyre-cloud account show says why). "
                   "Sign in, then switch it on again.");
    setEnabledValue(false);
}

void PersonalSyncManager::suspend() {
    VYRE_ASSERT_MAIN();
    isSuspended_ = true;
    if (syncEngine_) syncEngine_->stop();
}

Task<void> PersonalSyncManager::resume() {
    VYRE_ASSERT_MAIN();
    if (!isSuspended_) co_return;
    isSuspended_ = false;
    hasPrepared_ = false;
    co_await prepare();
}

void PersonalSyncManager::handleAccountChange(PersonalSyncAccountChangeNotice notice, std::shared_ptr<SyncEngine> engine) {
    VYRE_ASSERT_MAIN();
    accountStatusRequestID_ += 1;
    accountEpoch_ += 1;
    hasFreshSharingPreparation_ = false;
    if (engine) engine->stop();
    if (isEnabled_) {
        // Also a switch set by hand before any account existed: whoever set it learns why it is off.
        logger_.notice(std::string("Personal Space sync switched off: ") +
                       (notice == PersonalSyncAccountChangeNotice::signedOut
                            ? "no account is signed in (vyre-cloud account show says why). Sign in, then switch it on again."
                            : "the signed-in account changed. Switch it on again to sync this account's Spaces."));
    }
    setEnabledValue(false);
    persist(enabledKey, JSONValue(false));
    setRequiresAccountReseed(true);
    setAccountStatus(notice == PersonalSyncAccountChangeNotice::signedOut ? PersonalSyncAccountStatus::noAccount()
                                                                          : PersonalSyncAccountStatus::couldNotDetermine());
    accountAvailabilityWasConfirmed_ = false;
    setNotice(notice);
    persist(accountChangeNoticeKey, JSONValue(rawValue(notice)));
    setLastError(std::nullopt);
    call(onDidSynchronize_);
    wakeAccountStatusWaiters();
    if (engine) {
        pendingAccountChangeCleanup_ = PendingCleanup{accountEpoch_, std::move(engine)};
        startAccountChangeCleanupIfNeeded();
    }
}

Task<void> PersonalSyncManager::handleEngineAccountChange(std::shared_ptr<SyncEngine> engine, SyncAccountChange change) {
    VYRE_ASSERT_MAIN();
    switch (change) {
    case SyncAccountChange::signIn: {
        accountStatusRequestID_ += 1;
        hasFreshSharingPreparation_ = false;
        setAccountStatus(PersonalSyncAccountStatus::available());
        accountAvailabilityWasConfirmed_ = true;
        wakeAccountStatusWaiters();
        if (requiresAccountReseed_ && !isPerformingAccountReseed_ && !accountChangeCleanupTask_ && engine) {
            pendingAccountChangeCleanup_ = PendingCleanup{accountEpoch_, engine};
            startAccountChangeCleanupIfNeeded();
        }
        if (isEnabled_) {
            std::weak_ptr<PersonalSyncManager> weak = weak_from_this();
            spawnOnMain([weak]() -> Task<void> {
                if (const auto self = weak.lock()) co_await self->explicitSynchronisationPass();
            });
        }
        break;
    }
    case SyncAccountChange::signOut: handleAccountChange(PersonalSyncAccountChangeNotice::signedOut, engine); break;
    case SyncAccountChange::switchAccounts:
        handleAccountChange(PersonalSyncAccountChangeNotice::switchedAccounts, engine);
        break;
    }
    co_return;
}

Task<void> PersonalSyncManager::accountChanged(SyncAccountChange change) {
    co_await handleEngineAccountChange(syncEngine_, change);
}

void PersonalSyncManager::storageQuotaChanged(bool exceeded) {
    std::weak_ptr<PersonalSyncManager> weak = weak_from_this();
    MainExecutor::shared().post([weak, exceeded] {
        if (const auto self = weak.lock()) self->setStorageQuotaExceeded(exceeded);
    });
}

void PersonalSyncManager::syncProblemChanged(std::optional<std::string> problem) {
    VYRE_ASSERT_MAIN();
    const auto previous = std::exchange(engineProblem_, problem);
    if (remote_) return;
    if (problem) {
        setLastError(std::move(problem));
    } else if (previous && lastError_ == previous) {
        setLastError(std::nullopt);
    }
}

void PersonalSyncManager::syncNoticed(std::string notice) {
    VYRE_ASSERT_MAIN();
    engineNotice_ = notice;
    if (!remote_) setLastError(std::move(notice));
}

void PersonalSyncManager::setStorageQuotaExceeded(bool exceeded) {
    if (exceeded) {
        setLastError(std::string(storageFull));
    } else if (lastError_ == storageFull) {
        setLastError(std::nullopt);
    }
}

// MARK: - Account-change clean-up

Task<void> PersonalSyncManager::reseedIfRequired(std::shared_ptr<SyncEngine> engine) {
    if (!requiresAccountReseed_) co_return;
    const auto epoch = accountEpoch_;
    co_await performAccountReseed(std::move(engine));
    // A reseed counts only for the account it ran for.
    if (accountEpoch_ == epoch) setRequiresAccountReseed(false);
}

Task<void> PersonalSyncManager::performAccountReseed(std::shared_ptr<SyncEngine> engine) {
    if (!reseedLocalData_) throw PersonalSyncConfigurationError(ConfigurationErrorKind::missingReseedOperation);
    const auto reseed = reseedLocalData_;
    isPerformingAccountReseed_ = true;
    std::exception_ptr failure;
    try {
        co_await reseed(*engine);
    } catch (...) {
        failure = std::current_exception();
    }
    isPerformingAccountReseed_ = false;
    if (failure) std::rethrow_exception(failure);
}

void PersonalSyncManager::startAccountChangeCleanupIfNeeded() {
    if (accountChangeCleanupTask_ || !pendingAccountChangeCleanup_) return;
    auto pending = std::move(*pendingAccountChangeCleanup_);
    pendingAccountChangeCleanup_.reset();
    const auto generation = ++accountChangeCleanupGeneration_;
    auto slot = std::make_shared<TaskSlot>();
    accountChangeCleanupTask_ = slot;
    std::weak_ptr<PersonalSyncManager> weak = weak_from_this();
    spawnOnMain([weak, pending = std::move(pending), generation, slot]() -> Task<void> {
        auto self = weak.lock();
        if (!self) {
            finish(slot);
            co_return;
        }
        co_await self->acquireSyncOperation();
        self->explicitSyncOperationDepth_ += 1;
        co_await self->cleanUpAfterAccountChange(pending.engine, pending.epoch);
        self->explicitSyncOperationDepth_ -= 1;
        self->releaseSyncOperation();
        if (self->accountChangeCleanupGeneration_ == generation) {
            self->accountChangeCleanupTask_.reset();
            self->startAccountChangeCleanupIfNeeded();
        }
        finish(slot);
    });
}

Task<void> PersonalSyncManager::cleanUpAfterAccountChange(std::shared_ptr<SyncEngine> engine, std::uint64_t epoch) {
    call(onWillSynchronize_);
    try {
        co_await performAccountReseed(engine);
        if (accountEpoch_ == epoch) {
            setRequiresAccountReseed(false);
            setLastError(std::nullopt);
        }
    } catch (...) {
        setLastError(describe(std::current_exception()));
    }
    call(onDidSynchronize_);
    engine->stop();
}

// MARK: - Engine activity

void PersonalSyncManager::observeSyncEngineActivity() {
    if (remote_) return;
    syncEngineActivityChanged(syncEngine_ && syncEngine_->isSynchronizing());
}

void PersonalSyncManager::syncEngineActivityChanged(bool synchronizing) {
    if (synchronizing && !wasSynchronizing_) {
        // The engine's own activity is announced; a serialised operation's is its own business.
        if (explicitSyncOperationDepth_ > 0 || !onWillSynchronize_) {
            wasSynchronizing_ = synchronizing;
            return;
        }
        call(onWillSynchronize_);
    }
    if (!synchronizing && wasSynchronizing_ && explicitSyncOperationDepth_ <= 0) startBackgroundReconciliation();
    wasSynchronizing_ = synchronizing;
}

void PersonalSyncManager::startBackgroundReconciliation() {
    if (backgroundReconciliationTask_ || !syncEngine_) return;
    auto slot = std::make_shared<TaskSlot>();
    backgroundReconciliationTask_ = slot;
    std::weak_ptr<PersonalSyncManager> weak = weak_from_this();
    spawnOnMain([weak, engine = syncEngine_, slot]() -> Task<void> {
        auto self = weak.lock();
        if (!self) {
            finish(slot);
            co_return;
        }
        co_await self->acquireSyncOperation();
        self->explicitSyncOperationDepth_ += 1;
        co_await self->reconcileAfterBackgroundSync(engine);
        self->explicitSyncOperationDepth_ -= 1;
        self->releaseSyncOperation();
        finish(slot);
    });
}

Task<void> PersonalSyncManager::reconcileAfterBackgroundSync(std::shared_ptr<SyncEngine> engine) {
    const auto epoch = accountEpoch_;
    if (!isEnabled_ || !canUseSynchronizedSpaces()) {
        call(onDidSynchronize_);
    } else {
        bool failed = false;
        if (const auto database = database_) {
            try {
                co_await preparePrivateWorkspace(engine, database, epoch, false);
            } catch (...) {
                failed = true;
                call(onDidSynchronize_);
                setLastError(describe(std::current_exception()));
            }
        }
        if (!failed && passIsValid(epoch)) {
            recordSuccessfulSync();
            call(onDidSynchronize_);
            setLastError(std::nullopt);
        } else if (!failed) {
            call(onDidSynchronize_);
            setLastError(text(ConfigurationErrorKind::iCloudAccountUnavailable));
        }
    }
    wasSynchronizing_ = engine->isSynchronizing();
    backgroundReconciliationTask_.reset();
}

// MARK: - Following another process's manager

Task<void> PersonalSyncManager::follow(std::optional<SyncClient> remote, std::function<void()> remoteDatabaseChanged) {
    VYRE_ASSERT_MAIN();
    followTask_.cancel();
    followTask_ = {};
    const auto generation = ++followGeneration_;
    remote_ = std::move(remote);
    remoteDatabaseChanged_ = remote_ ? std::move(remoteDatabaseChanged) : nullptr;
    if (!remote_) {
        if (!remoteState_) co_return;
        assignObserved(observation_, Property::remoteState, remoteState_, std::optional<SpacesSync>());
        readPersistedKeys();
        setLastError(std::nullopt);
        wasSynchronizing_ = syncEngine_ && syncEngine_->isSynchronizing();
        hasPrepared_ = false;
        co_await prepare();
        co_return;
    }
    if (syncEngine_) syncEngine_->stop();
    wasSynchronizing_ = false;
    assignObserved(observation_, Property::remoteState, remoteState_,
                   std::optional<SpacesSync>(spacesSync(*this, false)));
    std::weak_ptr<PersonalSyncManager> weak = weak_from_this();
    followTask_ = spawnOnMain([weak, client = *remote_, generation]() -> Task<void> {
        auto states = co_await client.states();
        while (true) {
            auto next = co_await states.next();
            if (!next) co_return;
            const auto self = weak.lock();
            if (!self) continue;
            if (self->followGeneration_ != generation) co_return;
            self->applyRemoteState(*next);
        }
    });
}

void PersonalSyncManager::applyRemoteState(const SpacesSync& state) {
    if (!remote_) return;
    setAccountStatus(state.accountStatus);
    setEnabledValue(state.isEnabled);
    assignObserved(observation_, Property::lastSyncActivityDate, lastSyncActivityDate_, state.lastSyncActivityDate);
    std::optional<PersonalSyncAccountChangeNotice> notice;
    if (state.accountChange) {
        notice = *state.accountChange == SpacesSync::AccountChange::signedOut
                     ? PersonalSyncAccountChangeNotice::signedOut
                     : PersonalSyncAccountChangeNotice::switchedAccounts;
    }
    setNotice(notice);
    setLastError(state.lastError);
    assignObserved(observation_, Property::remoteState, remoteState_, std::optional<SpacesSync>(state));
    const bool was = wasSynchronizing_;
    const bool now = state.isSynchronizing;
    if (was || now) {
        call(remoteDatabaseChanged_);
        if (!was && now) call(onWillSynchronize_);
        if (was && !now) call(onDidSynchronize_);
    }
    wasSynchronizing_ = now;
}

}  // namespace vyre
