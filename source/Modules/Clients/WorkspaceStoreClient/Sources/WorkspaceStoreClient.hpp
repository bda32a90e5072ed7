#pragma once

// The seam through which the core's code sends workspace writes without
// knowing where they are applied: a value holding one operation, `write`.
// live(database) applies each write in one write transaction of that
// database (all clients over one database share its writer, so their writes
// run one after another); the placeholder made without an operation only
// fails. The app does not use this client: its writes arrive as the storage
// command `workspace`.
//
// Also the request-variable steps around a send: reading a Space's
// variables, and storing what a send's captures found as one
// `storeCapturedVariables` write.
//
// Every operation runs on the caller's executor and awaits; none blocks a
// thread. Copies share what the operation holds.
//
//     auto client = WorkspaceStoreClient::live(pool);
//     WorkspaceWrite deletion{WorkspaceWrite::DeleteCaptureRun{runID}};
//     auto result = co_await client.write(std::move(deletion));

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "Platform/Database/DatabasePool.hpp"
#include "Platform/Foundation/Async.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "VyreFoundation/Requests/RepeatableRequest.hpp"
#include "VyreFoundation/Variables/RequestVariables.hpp"
#include "VyreFoundation/Variables/VariableSend.hpp"
#include "VyrePersistence/Workspace/WorkspaceWrite.hpp"

namespace vyre {

// The failure of a client operation that was never given an implementation.
class UnimplementedOperation : public std::runtime_error {
public:
    explicit UnimplementedOperation(const std::string& name)
        : std::runtime_error("Unimplemented: '" + name + "'"), name_(name) {}
    const std::string& name() const { return name_; }

private:
    std::string name_;
};

class WorkspaceStoreClient {
public:
    using Write = std::function<Task<WorkspaceWriteResult>(WorkspaceWrite)>;
    // Yields a new id at every call.
    using MakeID = std::function<UUID()>;

    // The placeholder: every write reports "Unimplemented:
    // 'WorkspaceStoreClient.write'" in the log and fails with
    // UnimplementedOperation; nothing is written.
    WorkspaceStoreClient();
    explicit WorkspaceStoreClient(Write write) : write_(std::move(write)) {}

    // Applies each write with WorkspaceWrites::apply in one write transaction
    // of `database`, which the client keeps; a failure is rolled back and
    // passed on unchanged.
    static WorkspaceStoreClient live(std::shared_ptr<DatabasePool> database);

    Task<WorkspaceWriteResult> write(WorkspaceWrite write) const;

    // Stores the values the captures found (names in code-point order, each
    // with a new id from `makeID`, the first name taking the first id) as the
    // Space's variables. Nothing is sent without a Space or without values.
    // Answers the failure's text, or nothing.
    Task<std::optional<std::string>> storeCapturedVariables(const VariableSend::Outcome& outcome, std::string requestName,
                                                            std::optional<UUID> spaceID, double capturedAt,
                                                            MakeID makeID) const;

    // The whole send for a front end: the Space's variables, the send with
    // its captures, then storing what they found; the outcome carries the
    // store's failure text as `storeFailure`.
    Task<VariableSend::Outcome> sendCapturingVariables(RepeatableRequest request, std::optional<UUID> spaceID,
                                                       double capturedAt, std::shared_ptr<DatabasePool> database,
                                                       MakeID makeID, VariableSend::Send send,
                                                       VariableSend::Response response) const;

private:
    Write write_;
};

// The Space's variables by name; empty without a Space (the database is not
// touched) and when the read fails.
Task<RequestVariableValues> loadRequestVariables(std::optional<UUID> spaceID, std::shared_ptr<DatabasePool> database);

}  // namespace vyre
