#pragma once

// Personal Space sync in the core: the one sync manager with its engine over
// the core's database writer, made once on first use and kept until the
// process ends. A started manager stays suspended until an app follows sync
// or the core's own workspace writes find changes allowed; where the core owns
// the workspace (no app keeps it), it runs from start-up and an app that
// stops following leaves it running. App sessions reach it through
// `syncClient()` and `sharingClient()`; each operation starts sync first.
//
// Main thread only.

#include <functional>
#include <memory>

#include "Clients/SyncClient/Sources/SyncClient.hpp"
#include "Platform/Database/DatabasePool.hpp"
#include "Platform/Foundation/Async.hpp"
#include "Platform/Preferences/PreferenceDomain.hpp"
#include "VyreDatabase/Schema/FileSyncMetadatabase.hpp"
#include "VyreSync/Manager/PersonalSyncManager.hpp"
#include "VyreSync/Sharing/SpaceSharingClient.hpp"

namespace vyre {

class CoreDatabase;

class CoreSync : public std::enable_shared_from_this<CoreSync> {
public:
    using MakeManager = std::function<std::shared_ptr<PersonalSyncManager>()>;
    // The engine over the opened writer with the manager as its delegate;
    // none without the entitlement; throws the engine's set-up error.
    using MakeEngine = std::function<std::shared_ptr<SyncEngine>(std::shared_ptr<DatabasePool> writer,
                                                                 std::shared_ptr<PersonalSyncManager> manager)>;
    // The reseed over the opened writer; none: the manager has no reseed.
    using MakeReseed = std::function<PersonalSyncManager::ReseedLocalData(std::shared_ptr<DatabasePool> writer)>;

    // `metadatabase`: the one the database opens with, which the sharing reads need.
    static std::shared_ptr<CoreSync> make(std::shared_ptr<CoreDatabase> database, MakeManager makeManager,
                                          MakeEngine makeEngine, MakeReseed makeReseed,
                                          std::shared_ptr<const SyncMetadatabase> metadatabase =
                                              SyncMetadatabase::standard());
    // The manager over `defaults`, the folder engine over `metadatabase` (the
    // one the database opens with), the workspace reseed.
    static std::shared_ptr<CoreSync> live(std::shared_ptr<CoreDatabase> database, PreferenceDomain defaults,
                                          std::shared_ptr<const FileSyncMetadatabase> metadatabase);

    // The manager, made, attached and suspended by the first call; every
    // later call (also while the first still runs) gets the same one.
    Task<std::shared_ptr<PersonalSyncManager>> start();
    // True: starts sync and resumes it (not awaited). False: suspends a
    // started manager, unless the core owns the workspace.
    Task<void> setFollowed(bool follows);
    // The started manager once the account change's clean-up (the reseed)
    // running now, if any, has ended: a question asked meanwhile gets the
    // answer of the workspace the reseed leaves, not of its passing state.
    Task<std::shared_ptr<PersonalSyncManager>> settledManager();
    // Starts sync; true, with the manager resumed (not awaited), when
    // workspace changes are not blocked by an owed reseed (after one running
    // now has ended).
    Task<bool> prepareForWrites();
    // Where the core owns the workspace: sync starts now and keeps running.
    void runsWithoutApp();

    SyncClient syncClient();
    // Each operation gets the live client first (its failure, such as the
    // database's open failure, passed on) and forwards to it.
    SpaceSharingClient sharingClient();
    // The sharing client over the opened writer and the started manager.
    Task<SpaceSharingClient> liveSharingClient();
    // Called on the main thread after every synchronisation.
    void setOnDidSynchronize(std::function<void()> action) { onDidSynchronize_ = std::move(action); }
    // The manager once a start finished; none before.
    std::shared_ptr<PersonalSyncManager> startedManager() const;

private:
    CoreSync(std::shared_ptr<CoreDatabase> database, MakeManager makeManager, MakeEngine makeEngine,
             MakeReseed makeReseed, std::shared_ptr<const SyncMetadatabase> metadatabase);
    Task<void> startManager(std::shared_ptr<struct CoreSyncStart> start);
    void resumeLater(std::shared_ptr<PersonalSyncManager> manager);

    std::shared_ptr<CoreDatabase> database_;
    MakeManager makeManager_;
    MakeEngine makeEngine_;
    MakeReseed makeReseed_;
    std::shared_ptr<const SyncMetadatabase> metadatabase_;
    std::shared_ptr<struct CoreSyncStart> starting_;
    std::function<void()> onDidSynchronize_;
    bool keepsRunning_ = false;
};

}  // namespace vyre
