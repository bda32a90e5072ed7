#pragma once

// Runs storage commands in this process: one store of each kind over one
// database, and the staging table of paged capture saves. The core's storage
// service runs every command the app sends through one executor; the
// persistence manager runs its own commands through another whenever its
// route has no handler. Either way a command has the same effect.
//
// execute() blocks until the command's transactions have ended (call it off
// the main executor). Each command commits in its own write transaction
// (order upkeep and some capture commands in several in a row); the executor
// adds none around a command, so what an earlier command or an earlier
// transaction of the same command committed stays when a later one fails.
// Errors leave execute() unchanged; reply() turns them into `failed`.
//
// The best-effort commands (saveConfiguration, saveActiveSpaceId, the
// order upkeep, the rule and muted-host saves) log a failure and answer
// `done`. saveSpace, saveSpaceTheme, deleteSpace and ensureDefaultSpace log
// theirs and answer `failed`, so the app learns that nothing was written.

#include <functional>
#include <memory>

#include "Platform/Database/DatabasePool.hpp"
#include "Platform/Foundation/Async.hpp"
#include "VyreDatabase/Schema/SyncMetadatabase.hpp"
#include "VyreFoundation/Support/SleepClock.hpp"
#include "VyrePersistence/Capture/CaptureStore.hpp"
#include "VyrePersistence/Capture/StagedSnapshots.hpp"
#include "VyrePersistence/Commands/StoreCommand.hpp"
#include "VyrePersistence/Commands/StoreReply.hpp"
#include "VyrePersistence/Commands/StoreRoute.hpp"
#include "VyrePersistence/Configuration/ConfigurationStore.hpp"
#include "VyrePersistence/Rules/RuleStore.hpp"
#include "VyrePersistence/Spaces/SpaceStore.hpp"
#include "VyrePersistence/Workspace/WorkspaceWrite.hpp"

namespace vyre {

class StoreExecutor {
public:
    // Copies share the staging table.
    explicit StoreExecutor(std::shared_ptr<DatabasePool> database,
                           std::shared_ptr<StagedSnapshots> staged = StagedSnapshots::make(),
                           std::shared_ptr<const SyncMetadatabase> sync = SyncMetadatabase::standard());

    // The command's reply; throws the error of its operation unchanged.
    StoreReply execute(const StoreCommand& command) const;
    // The same, with an error answered as `failed`; never throws.
    StoreReply reply(const StoreCommand& command) const;

    const ConfigurationStore& configurationStore() const { return configurationStore_; }
    const RuleStore& ruleStore() const { return ruleStore_; }
    const SpaceStore& spaceStore() const { return spaceStore_; }
    const CaptureStore& captureStore() const { return captureStore_; }
    const std::shared_ptr<DatabasePool>& database() const { return database_; }
    const std::shared_ptr<StagedSnapshots>& stagedSnapshots() const { return staged_; }

private:
    ConfigurationStore configurationStore_;
    RuleStore ruleStore_;
    SpaceStore spaceStore_;
    CaptureStore captureStore_;  // never routed: it always writes here
    std::shared_ptr<DatabasePool> database_;
    std::shared_ptr<StagedSnapshots> staged_;
};

// Applies one workspace write: through the route's handler when it holds
// one (as the command `workspace`; a `failed` reply is thrown as its error,
// any reply but `workspace` as StoreUnavailable "Vyre's core answered a
// write with something else."), else in one write transaction of
// `database`. The handler's wait runs on a worker thread, never on the
// caller's.
using WorkspaceWriter = std::function<Task<WorkspaceWriteResult>(WorkspaceWrite)>;
WorkspaceWriter workspaceWriter(std::shared_ptr<DatabasePool> database, std::shared_ptr<StoreRoute> route);

}  // namespace vyre
