#include "VyreCoreKit/LiveControl/LiveSends.hpp"

#include "Clients/WorkspaceStoreClient/Sources/WorkspaceStoreClient.hpp"
#include "VyreCoreKit/Coordinator/ProxyCoordinator.hpp"
#include "VyreCoreKit/LiveControl/ControlReads.hpp"
#include "VyreCoreKit/Sending/ReplaySend.hpp"
#include "VyreCoreKit/Sending/SavedRequestVariables.hpp"
#include "VyrePersistence/Manager/PersistenceManager.hpp"

namespace vyre {

std::string LiveSends::requestLabel(const std::string& method, const URL& url) {
    URLComponents components(url);
    components.percentEncodedQuery.reset();
    components.percentEncodedUser.reset();
    components.percentEncodedPassword.reset();
    const auto text = components.string();
    return method + " " + (text ? *text : url.absoluteString());
}

Task<ReplayOutcome> LiveSends::send(ReplayRequest request, ToolClient client) {
    // The prompt names the host the Space's rewrite rules aim the send at as
    // they stand on the main thread.
    auto work = [this, request = std::move(request), client = std::move(client)]() mutable -> Task<ReplayOutcome> {
        const std::string label = requestLabel(request.method, request.url);
        const bool isSaved = request.source.kind == ReplayRequest::Source::Kind::savedRequest;
        const std::string action = (isSaved ? "Send " : "Replay ") + label;
        MCPNetworkApproval::Prompt prompt;
        prompt.client = LiveControlFrame::displayName(client);
        prompt.host = ReplaySend::sentHost(request, frame_.coordinator()->rewriteEngine());
        prompt.request = label;
        prompt.appliesRules = request.appliesRules;
        auto operation = [this, request = std::move(request), prompt = std::move(prompt)]() -> Task<ReplayOutcome> {
            ProxyCoordinator& coordinator = *frame_.coordinator();
            if (!coordinator.boundEndpoint())
                throw ControlFailure("Vyre's proxy isn't running. Call start_proxy, then try again.");
            ReplayOutcome outcome;
            outcome.approval = co_await approval_->authorize(prompt);
            // Before the send: a snapshot taken while it is in flight hides them too.
            sendSecrets_->record(request.transactionID, co_await secretsOf(request));
            outcome.completed = co_await ReplaySend::run(request, ReplaySend::sender(coordinator), clock_);
            if (!outcome.completed) co_return outcome;
            outcome.savedVariables = co_await captureVariables(request, outcome.completed);
            co_return outcome;
        };
        co_return co_await frame_.changing<ReplayOutcome>(std::move(client), action, std::move(operation));
    };
    co_return co_await detail::onMainThread(std::move(work));
}

Task<std::vector<std::string>> LiveSends::captureVariables(const ReplayRequest& request, bool completed) const {
    const auto db = frame_.database();
    if (!db) co_return std::vector<std::string>{};
    const bool captures = co_await SavedRequestVariables::hasCaptures(request, db);
    if (!captures) co_return std::vector<std::string>{};
    const std::shared_ptr<PersistenceManager> persistence = co_await frame_.writes();
    if (!persistence) co_return std::vector<std::string>{};
    const UUID spaceID = co_await persistence->loadActiveSpaceId();
    const WorkspaceStoreClient store = WorkspaceStoreClient::live(persistence->database());
    SavedRequestVariables::CapturedVariableStore storeValues =
        [store](VariableSend::Outcome found, std::string requestName, std::optional<UUID> space, double capturedAt,
                std::function<UUID()> makeID) {
            return store.storeCapturedVariables(found, std::move(requestName), space, capturedAt, std::move(makeID));
        };
    const auto captured = co_await SavedRequestVariables::captureVariables(
        request, completed, spaceID, *frame_.coordinator(), persistence->database(), std::move(storeValues), clock_);
    co_return captured.names;
}

Task<std::vector<std::string>> LiveSends::secretsOf(const ReplayRequest& request) const {
    if (const auto replayed = request.source.transactionID()) co_return sendSecrets_->values(*replayed);
    const auto db = frame_.database();
    if (!db) co_return std::vector<std::string>{};
    // Unread, the secrets could not be hidden: the send fails instead.
    auto read = [](Database& connection) { return activeSpace(connection).id; };
    const UUID spaceID = co_await db->asyncRead(std::move(read));
    auto values = co_await SavedRequestVariables::secretValues(request.source.id, spaceID, db);
    co_return values;
}

Task<SavedRequestRecord> LiveSends::resolvingVariables(SavedRequestRecord record) {
    auto work = [this, record = std::move(record)]() mutable -> Task<SavedRequestRecord> {
        const auto db = frame_.database();
        if (!db) co_return record;
        std::optional<UUID> spaceID;
        try {
            auto read = [](Database& connection) { return activeSpace(connection).id; };
            spaceID = co_await db->asyncRead(std::move(read));
        } catch (const std::exception&) {
        }
        if (!spaceID) co_return record;
        SavedRequestRecord resolved = co_await SavedRequestVariables::resolvingVariables(record, *spaceID, db);
        co_return resolved;
    };
    co_return co_await detail::onMainThread(std::move(work));
}

}  // namespace vyre
