#pragma once

// Request variables of saved requests that AI clients send through the core:
// the Space's variables filled into the saved request before it is sent, and
// after a completed send the values its capture rules find in the captured
// response stored back as variables of the Space. Main thread between the
// awaits; the database is read on its reader connections.
//
//     auto record = co_await SavedRequestVariables::resolvingVariables(saved, space, database);
//     const bool completed = co_await ReplaySend::run(request, ReplaySend::sender(*coordinator));
//     if (co_await SavedRequestVariables::hasCaptures(request, database)) {
//         auto stored = co_await SavedRequestVariables::captureVariables(request, completed, space, *coordinator,
//                                                                        database, store);
//     }

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Database/DatabasePool.hpp"
#include "Platform/Foundation/Async.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "VyreFoundation/Support/SleepClock.hpp"
#include "VyreFoundation/Variables/VariableCapture.hpp"
#include "VyreFoundation/Variables/VariableSend.hpp"
#include "VyreMCPServer/Control/ReplayValues.hpp"
#include "VyreMCPServer/Control/RequestLibrary.hpp"

namespace vyre {

class CoreClient;

namespace SavedRequestVariables {

// How long a completed send's captured response is waited for.
inline constexpr auto responseWait = std::chrono::seconds(5);

// What the capture of a saved request needs: its name and its capture rules.
struct CaptureContext {
    std::string name;
    std::vector<VariableCapture> captures;
    friend bool operator==(const CaptureContext&, const CaptureContext&) = default;
};

// Stores the outcome's found values as variables of the Space in one
// workspace write (the workspace store client's storeCapturedVariables):
// nothing when stored or when there was nothing to store, else the failure
// text. `makeID` gives the id of each variable the write creates.
using CapturedVariableStore = std::function<Task<std::optional<std::string>>(
    VariableSend::Outcome outcome, std::string requestName, std::optional<UUID> spaceID, double capturedAt,
    std::function<UUID()> makeID)>;

struct CapturedVariables {
    std::vector<std::string> names;            // stored, in ascending order
    std::optional<std::string> storeFailure;   // values were found but could not be stored
    friend bool operator==(const CapturedVariables&, const CapturedVariables&) = default;
};

// The record with the Space's variables in its URL, headers and body; the
// record unchanged (the database not read) when it uses no placeholder.
// Unknown names, and all of them when the variables cannot be read, stay as
// written.
Task<SavedRequestRecord> resolvingVariables(SavedRequestRecord record, UUID spaceID,
                                            std::shared_ptr<DatabasePool> database);

// The values of the Space's secret variables that the saved request's URL,
// headers or body names: what its resolution puts in that must stay hidden.
// Throws the database's errors.
Task<std::vector<std::string>> secretValues(UUID savedRequestID, UUID spaceID, std::shared_ptr<DatabasePool> database);

// Whether the request is a saved request with capture rules; false when
// they cannot be read.
Task<bool> hasCaptures(ReplayRequest request, std::shared_ptr<DatabasePool> database);

// After a completed send of a saved request: waits up to `responseWait` (on
// `clock`) for the captured response of the request's transaction, evaluates
// the saved request's capture rules against it and stores what they found.
// Nothing for other sends, without a store, or when the rules cannot be
// read. A store that fails is logged and reported, and no name is.
Task<CapturedVariables> captureVariables(ReplayRequest request, bool completed, UUID spaceID, CoreClient& client,
                                         std::shared_ptr<DatabasePool> database, CapturedVariableStore store,
                                         std::shared_ptr<SleepClock> clock = SleepClock::continuous());

// The saved request's name and capture rules; nothing when no saved request
// has the id. Inside the caller's read; throws the database's errors.
std::optional<CaptureContext> captureContext(const UUID& savedRequestID, Database& db);

}  // namespace SavedRequestVariables

}  // namespace vyre
