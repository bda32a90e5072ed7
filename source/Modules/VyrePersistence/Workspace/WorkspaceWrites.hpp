#pragma once

// Applies one workspace write inside the caller's write transaction: the
// caller (the store executor, the workspace store client) commits it or,
// when anything here throws, rolls every change of the write back. No state,
// no locks, no logging.
//
// Writes on collections and saved requests first check that what they name
// lies in the write's Space (a row of another Space counts as missing) and
// fail with WorkspaceWriteError; changing the collection tree's shape, the
// request variables and capture runs is the collection, request-variable
// and capture-run stores' work, whose errors (CollectionsError,
// RequestVariableError) pass unchanged, as do JSON and database errors.
// Request-variable and capture-run writes carry no Space check; their ids
// alone name the rows.
//
//     co_await pool->asyncWrite([write](Database& db) { return WorkspaceWrites::apply(write, db); });

#include <optional>

#include "Platform/Database/Database.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "VyreDatabase/Records/SavedRequestRecords.hpp"
#include "VyrePersistence/Workspace/WorkspaceWrite.hpp"

namespace vyre::WorkspaceWrites {

WorkspaceWriteResult apply(const WorkspaceWrite& write, Database& db);

// Saves the request as a new saved request at the end of the receiving
// collection (an existing one of the Space, or the new one), and answers
// that collection's id. With `wasWritten` the write is a retry: the request
// and a new collection are replaced in place, and the new collection is
// removed when the request now lies elsewhere and it holds nothing. A retry
// whose earlier collection or saved request lies in another Space fails
// (unknownCollection, unknownRequest) instead of taking them over.
UUID saveRequest(const SaveRequestWrite& write, Database& db);

// Creates or replaces the saved request with the stored values given; its
// place is kept within its own collection. The header bytes must be the
// stored header form (a JSON array of name/value objects); anything else
// fails with the JSON reader's error and writes nothing.
void putSavedRequest(const SavedRequestPut& put, Database& db);

// The collection when it lies in the Space; nothing otherwise.
std::optional<SavedRequestCollection> collection(const UUID& id, const UUID& spaceID, Database& db);

}  // namespace vyre::WorkspaceWrites
