#include "Clients/WorkspaceStoreClient/Sources/WorkspaceStoreClient.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include "Platform/Foundation/Logger.hpp"
#include "VyreDatabase/Stores/RequestVariableStore.hpp"
#include "VyreFoundation/Localization/CatalogError.hpp"
#include "VyrePersistence/Workspace/WorkspaceWrites.hpp"

namespace vyre {

namespace {

const Logger& logger() {
    static const Logger instance("WorkspaceStoreClient");
    return instance;
}

Task<WorkspaceWriteResult> unimplemented(WorkspaceWrite) {
    const UnimplementedOperation error("WorkspaceStoreClient.write");
    logger().error(error.what());
    throw error;
    co_return WorkspaceWriteResult{};
}

Task<WorkspaceWriteResult> applyLive(std::shared_ptr<DatabasePool> database, WorkspaceWrite write) {
    auto apply = [write = std::move(write)](Database& db) { return WorkspaceWrites::apply(write, db); };
    co_return co_await database->asyncWrite(std::move(apply));
}

}  // namespace

WorkspaceStoreClient::WorkspaceStoreClient() : write_(unimplemented) {}

WorkspaceStoreClient WorkspaceStoreClient::live(std::shared_ptr<DatabasePool> database) {
    return WorkspaceStoreClient([database = std::move(database)](WorkspaceWrite write) {
        return applyLive(database, std::move(write));
    });
}

Task<WorkspaceWriteResult> WorkspaceStoreClient::write(WorkspaceWrite write) const {
    return write_(std::move(write));
}

Task<std::optional<std::string>> WorkspaceStoreClient::storeCapturedVariables(const VariableSend::Outcome& outcome,
                                                                              std::string requestName,
                                                                              std::optional<UUID> spaceID,
                                                                              double capturedAt, MakeID makeID) const {
    if (!spaceID || outcome.found.empty()) co_return std::nullopt;
    std::vector<std::string> names;
    for (const auto& [name, value] : outcome.found) names.push_back(name);
    std::sort(names.begin(), names.end());  // bytewise: UTF-8 in code-point order
    CapturedVariablesWrite captured;
    captured.values = std::map<std::string, std::string>(outcome.found.begin(), outcome.found.end());
    captured.requestName = std::move(requestName);
    captured.spaceID = *spaceID;
    captured.capturedAt = capturedAt;
    for (const auto& name : names) captured.newIDs.emplace(name, makeID());

    WorkspaceWrite store{WorkspaceWrite::StoreCapturedVariables{std::move(captured)}};
    std::optional<std::string> failure;
    try {
        co_await write(std::move(store));
    } catch (...) {
        failure = catalogMessage(std::current_exception());
    }
    co_return failure;
}

Task<VariableSend::Outcome> WorkspaceStoreClient::sendCapturingVariables(RepeatableRequest request,
                                                                         std::optional<UUID> spaceID, double capturedAt,
                                                                         std::shared_ptr<DatabasePool> database,
                                                                         MakeID makeID, VariableSend::Send send,
                                                                         VariableSend::Response response) const {
    RequestVariableValues variables = co_await loadRequestVariables(spaceID, std::move(database));
    std::string requestName = request.name;
    VariableSend::Outcome outcome =
        co_await VariableSend::send(std::move(request), std::move(variables), std::move(send), std::move(response));
    outcome.storeFailure =
        co_await storeCapturedVariables(outcome, std::move(requestName), spaceID, capturedAt, std::move(makeID));
    co_return outcome;
}

Task<RequestVariableValues> loadRequestVariables(std::optional<UUID> spaceID, std::shared_ptr<DatabasePool> database) {
    if (!spaceID) co_return RequestVariableValues{};
    RequestVariableValues values;
    try {
        auto read = [space = *spaceID](Database& db) { return RequestVariableStore::values(space, db); };
        values = co_await database->asyncRead(std::move(read));
    } catch (...) {
        values.clear();
    }
    co_return values;
}

}  // namespace vyre
