#pragma once

// The workspace reseed after an account change: the rows the sync engine
// knows as records of the previous account become fresh local data of the
// current one. The run keeps what stays on this machine in the reseed
// envelope (WorkspaceReseedEnvelope.hpp), stored before anything is deleted;
// prunes the workspace down to it; lets the engine drop its local data of the
// old account; and writes the envelope back, so the engine sends the retained
// Spaces to the current account as new records. A run that stops anywhere
// resumes from the stored envelope; the apply removes it in the transaction
// that finishes the restore.
//
// What is retained: the default Space; every Space whose metadata is live
// and in the user's own zone; every Space without metadata that was created
// here. Spaces shared in by other people, Spaces whose record is deleted and
// never-synchronised Spaces made elsewhere are dropped with everything that
// hangs off them; their capture runs move to the default Space.
//
// The procedures run inside the caller's write with the sync metadatabase
// attached (the builder reads the Spaces' metadata; without the metadatabase
// it fails rather than drop every synced Space). Inconsistencies throw
// PersonalSyncConfigurationError::invalidReseedEnvelope; the database's
// errors pass unchanged, and the caller's transaction rolls back.

#include <functional>
#include <memory>
#include <unordered_set>
#include <vector>

#include "Platform/Database/Database.hpp"
#include "Platform/Database/DatabasePool.hpp"
#include "Platform/Foundation/Async.hpp"
#include "VyreDatabase/Schema/SyncMetadatabase.hpp"
#include "VyreSync/Engine/SyncEngine.hpp"
#include "VyreSync/Reseed/WorkspaceReseedEnvelope.hpp"

namespace vyre::PersonalSyncEngine {

// The tables the envelope is built from: every row of each, in the table's
// own order, or a legacy snapshot's lists.
struct ReseedSourceRows {
    std::vector<SpaceRecord> spaces;
    std::vector<SpaceThemeRecord> themes;
    std::vector<SavedRequestCollection> savedRequestCollections;
    std::vector<SavedRequest> savedRequests;
    std::vector<BreakpointRuleRecord> breakpointRules;
    std::vector<MapLocalRuleRecord> mapLocalRules;
    std::vector<MapLocalFileBindingRecord> mapLocalFileBindings;
    std::vector<RewriteRuleRecord> rewriteRules;
    std::vector<RuleFolderRecord> ruleFolders;
    std::vector<MutedHostRecord> mutedHosts;  // rows of the private muted-host table
    std::vector<CaptureRunRecord> captureRuns;
};

// The validated envelope of the retained Spaces among `rows`, with what hangs
// off them; preferences, provenance, saved-request captures, request
// variables, schemas and the Spaces' metadata are read from the database.
// Every list keeps its input order; all four optional lists are present.
WorkspaceReseedEnvelope makeReseedEnvelope(Database& db, const ReseedSourceRows& rows);

// The stored envelope (a legacy snapshot converted and stored over itself),
// or, without one, an envelope captured from the workspace and stored. Throws
// what reading the stored plan throws (WorkspaceReseedEnvelope.hpp), leaving
// the row as it was.
WorkspaceReseedEnvelope loadOrCaptureReseedEnvelope(Database& db);

// Empties the legacy clean-up table, deletes every workspace row the envelope
// does not carry (Spaces last; their other capture runs move to the default
// Space first) and checks that nothing outside the envelope is left.
void pruneWorkspaceForReseed(const WorkspaceReseedEnvelope& envelope, Database& db);

// Validates the envelope, writes its rows back (upserts, parents first),
// returns each bound capture run to its Space, makes the default Space active
// when the active one was not retained, verifies the result and deletes the
// stored envelope.
void applyReseedEnvelope(const WorkspaceReseedEnvelope& envelope, Database& db);

// Whether the workspace tables hold exactly the envelope's ids and every
// capture run belongs to one of its Spaces; invalidReseedEnvelope otherwise.
void verifyAppliedReseed(const WorkspaceReseedEnvelope& envelope, Database& db);

// True when every run's Space is in `spaceIDs` (also for no runs).
bool captureRunsStayInSpaces(const std::vector<CaptureRunRecord>& runs, const std::unordered_set<UUID>& spaceIDs);

// The four steps, each started only when the one before succeeded: load or
// capture the envelope (one write), prune (a second write), the engine's
// deletion of its local data (afterwards it holds no sync state and no synced
// rows of the previous account), apply (a third write). Main thread; the
// first error of any step is thrown unchanged and leaves the envelope stored.
Task<void> reseedWorkspace(DatabasePool& database, SyncEngine& syncEngine);

// The same with the engine's step given on its own.
using DeleteLocalData = std::function<Task<void>()>;
Task<void> reseedWorkspace(DatabasePool& database, DeleteLocalData deleteLocalData);

}  // namespace vyre::PersonalSyncEngine
