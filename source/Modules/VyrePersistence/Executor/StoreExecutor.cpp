#include "VyrePersistence/Executor/StoreExecutor.hpp"

#include <map>
#include <optional>

#include "Platform/Foundation/WorkerPool.hpp"
#include "VyrePersistence/Workspace/WorkspaceWrites.hpp"

namespace vyre {

namespace {

using C = StoreCommand;
using R = StoreReply;

Blob blobOf(const SharedBytes& bytes) { return Blob(bytes.view()); }
std::optional<Blob> blobOf(const std::optional<SharedBytes>& bytes) {
    return bytes ? std::optional(blobOf(*bytes)) : std::nullopt;
}
SharedBytes bytesOf(const Blob& blob) { return SharedBytes::copying(blob.view()); }
std::optional<SharedBytes> bytesOf(const std::optional<Blob>& blob) {
    return blob ? std::optional(bytesOf(*blob)) : std::nullopt;
}

// The response's header lists as pairs; a list that is not exactly a name
// and a value is dropped.
HeaderPairs headerPairs(const std::vector<std::vector<std::string>>& lists) {
    HeaderPairs headers;
    for (const auto& list : lists) {
        if (list.size() == 2) headers.push_back({list[0], list[1]});
    }
    return headers;
}

// One overload per command: run its operation, build its reply.
struct Runner {
    const StoreExecutor& executor;

    const ConfigurationStore& configuration() const { return executor.configurationStore(); }
    const SpaceStore& spaces() const { return executor.spaceStore(); }
    const RuleStore& rules() const { return executor.ruleStore(); }
    const CaptureStore& captures() const { return executor.captureStore(); }

    // --- configuration ---
    R operator()(const C::SaveConfiguration& c) const { return configuration().saveConfiguration(c.configuration), R::done(); }
    R operator()(const C::PersistConfiguration& c) const {
        return configuration().persistConfiguration(c.configuration), R::done();
    }
    R operator()(const C::SaveActiveSpaceId& c) const { return configuration().saveActiveSpaceId(c.spaceID), R::done(); }
    R operator()(const C::PersistActiveSpaceId& c) const { return configuration().persistActiveSpaceId(c.spaceID), R::done(); }

    // --- Spaces ---
    R operator()(const C::SaveSpace& c) const { return spaces().saveSpace(c.space), R::done(); }
    R operator()(const C::SaveSpaceMetadata& c) const { return {R::SpaceValue{spaces().saveSpaceMetadata(c.space)}}; }
    R operator()(const C::SaveSpaceTheme& c) const { return spaces().saveSpaceTheme(blobOf(c.themeData), c.space), R::done(); }
    R operator()(const C::SaveSpaceThemeData& c) const {
        return {R::SpaceValue{spaces().saveSpaceThemeData(blobOf(c.themeData), c.space)}};
    }
    R operator()(const C::CreatePersonalSpace& c) const {
        return {R::SpaceValue{spaces().createPersonalSpace(c.space, blobOf(c.themeData))}};
    }
    R operator()(const C::SaveSpaceThemeCommand& c) const {
        return {R::Theme{bytesOf(spaces().saveSpaceThemeCommand(blobOf(c.themeData), c.space))}};
    }
    R operator()(const C::DeleteSpace& c) const { return spaces().deleteSpace(c.spaceID), R::done(); }
    R operator()(const C::DeletePersonalSpace& c) const { return {R::Spaces{spaces().deletePersonalSpace(c.spaceID)}}; }
    R operator()(const C::ReorderSpacePreferences& c) const {
        return {R::Spaces{spaces().reorderSpacePreferences(c.spaceIDs)}};
    }
    R operator()(const C::EnsureDefaultSpace&) const { return spaces().ensureDefaultSpace(), R::done(); }

    // --- order upkeep: each step best effort, none stops the next ---
    R operator()(const C::NormalizeWorkspaceSortOrders&) const {
        spaces().normalizeSpaceSortOrder();
        spaces().normalizeCollectionSortOrder();
        rules().normalizeRuleSortOrder();
        return R::done();
    }
    R operator()(const C::PrepareRuleOrder&) const { return rules().normalizeRuleSortOrder(), R::done(); }

    // --- rule folders ---
    R operator()(const C::CreateRuleFolder& c) const {
        return rules().createRuleFolder(c.id, c.name, c.parentFolderID, c.isAgentFolder, c.space), R::done();
    }
    R operator()(const C::MoveRuleTreeItem& c) const {
        return rules().moveRuleTreeItem(c.item, c.toFolder, c.index, c.space), R::done();
    }
    R operator()(const C::PlaceRules& c) const {
        if (!c.placements.empty()) rules().placeRules(c.placements, c.space);
        return R::done();
    }
    R operator()(const C::RenameRuleFolder& c) const { return rules().renameRuleFolder(c.id, c.name, c.space), R::done(); }
    R operator()(const C::SetRuleFolderEnabled& c) const {
        return rules().setRuleFolderEnabled(c.id, c.isEnabled, c.space), R::done();
    }
    R operator()(const C::DeleteRuleFolder& c) const { return rules().deleteRuleFolder(c.id, c.space), R::done(); }

    // --- rules ---
    R operator()(const C::ReplaceBreakpointRules& c) const {
        return {R::BreakpointRules{rules().replaceBreakpointRules(c.rules, c.space)}};
    }
    R operator()(const C::SaveBreakpointRules& c) const { return rules().saveBreakpointRules(c.rules, c.space), R::done(); }
    R operator()(const C::ReplaceMapLocalRules& c) const {
        return {R::MapLocalRules{rules().replaceMapLocalRules(c.rules, c.space)}};
    }
    R operator()(const C::SetMapLocalFileBinding& c) const {
        return {R::MapLocalRuleValue{rules().setMapLocalFileBinding(c.path, c.rule, c.space)}};
    }
    R operator()(const C::SetMapLocalSchemas& c) const {
        std::map<UUID, std::optional<Blob>> schemas;
        for (const auto& [rule, bytes] : c.schemas) schemas.emplace(rule, blobOf(bytes));
        return rules().setMapLocalSchemas(schemas, c.space), R::done();
    }
    R operator()(const C::SaveMapLocalRules& c) const { return rules().saveMapLocalRules(c.rules, c.space), R::done(); }
    R operator()(const C::ReplaceRewriteRules& c) const {
        return {R::RewriteRules{rules().replaceRewriteRules(c.rules, c.space)}};
    }
    R operator()(const C::SaveRewriteRules& c) const { return rules().saveRewriteRules(c.rules, c.space), R::done(); }

    // --- muted hosts ---
    R operator()(const C::SaveMutedHosts& c) const { return rules().saveMutedHosts(c.hosts, c.space), R::done(); }
    R operator()(const C::PersistMutedHosts& c) const { return rules().persistMutedHosts(c.hosts, c.space), R::done(); }

    // --- capture runs ---
    R operator()(const C::CaptureSaveRun& c) const { return captures().saveRun(c.run), R::done(); }
    R operator()(const C::CaptureMarkRunCompleted& c) const {
        return captures().markRunCompleted(c.id, c.completedAt, c.clientSummary), R::done();
    }
    R operator()(const C::CaptureUpdateRunMetadata& c) const {
        return captures().updateRunMetadata(c.id, c.name, c.tags, c.environment, c.deviceLabel, c.notes), R::done();
    }
    R operator()(const C::CaptureFinalizeDanglingRuns& c) const {
        return captures().finalizeDanglingRuns(c.completedAt), R::done();
    }
    R operator()(const C::CaptureStageSnapshot& c) const {
        return executor.stagedSnapshots()->stage(c.transactions, c.run), R::done();
    }
    R operator()(const C::CaptureSaveSnapshot& c) const {
        return executor.stagedSnapshots()->save(c.run, c.transactions, c.bodyLimit, c.staged, captures()), R::done();
    }

    // --- capture traffic ---
    R operator()(const C::CaptureSaveTransaction& c) const { return captures().saveTransaction(c.record), R::done(); }
    R operator()(const C::CaptureUpdateResponse& c) const {
        captures().updateResponse(c.transactionId, c.statusCode, c.statusMessage, headerPairs(c.headers), c.responseSize,
                                  c.contentType, c.firstByteTime, c.completionTime);
        return R::done();
    }
    R operator()(const C::CaptureMarkTransactionFailed& c) const {
        return captures().markTransactionFailed(c.transactionId, c.completionTime), R::done();
    }
    R operator()(const C::CaptureMarkWebSocketUpgrade& c) const {
        return captures().markWebSocketUpgrade(c.transactionId), R::done();
    }
    R operator()(const C::CaptureSaveBody& c) const {
        captures().saveBody(c.transactionId, c.captureRunId, c.phase, c.payloadData, c.limit, c.compressionRawValue,
                            c.sha256Hex);
        return R::done();
    }
    R operator()(const C::CaptureSaveWebSocketMessage& c) const {
        captures().saveWebSocketMessage(c.transactionId, c.captureRunId, c.message, c.sortOrder, c.payloadLimit,
                                        c.compressionRawValue, c.sha256Hex);
        return R::done();
    }
    R operator()(const C::CaptureDeleteRun& c) const { return captures().deleteRun(c.id), R::done(); }
    R operator()(const C::CaptureSetArchived& c) const { return captures().setArchived(c.id, c.archivedAt), R::done(); }
    R operator()(const C::CaptureSetPinned& c) const { return captures().setPinned(c.id, c.isPinned), R::done(); }
    R operator()(const C::CapturePurgeArchivedRuns& c) const { return {R::Count{captures().purgeArchivedRuns(c.before)}}; }

    // --- workspace ---
    R operator()(const C::Workspace& c) const {
        return {R::Workspace{executor.database()->write([&](Database& db) { return WorkspaceWrites::apply(c.write, db); })}};
    }
};

Task<WorkspaceWriteResult> writeWorkspace(std::shared_ptr<DatabasePool> database, std::shared_ptr<StoreRoute> route,
                                          WorkspaceWrite write) {
    if (auto handler = route ? route->remote() : nullptr) {
        // The handler blocks until the core answers: not on the caller's thread.
        auto ask = [handler = std::move(handler), command = StoreCommand{StoreCommand::Workspace{write}}] {
            return (*handler)(command);
        };
        const StoreReply reply = co_await runOn(WorkerPool::shared().executor(), std::move(ask));
        if (const StoreFailure* failure = reply.failure()) failure->raise();
        if (const auto* answer = std::get_if<StoreReply::Workspace>(&reply.value)) co_return answer->result;
        throw StoreUnavailable(std::string(StoreUnavailable::unexpectedReply));
    }
    auto apply = [write = std::move(write)](Database& db) { return WorkspaceWrites::apply(write, db); };
    co_return co_await database->asyncWrite(std::move(apply));
}

}  // namespace

StoreExecutor::StoreExecutor(std::shared_ptr<DatabasePool> database, std::shared_ptr<StagedSnapshots> staged,
                             std::shared_ptr<const SyncMetadatabase> sync)
    : configurationStore_(database),
      ruleStore_(database, sync),
      spaceStore_(database, std::move(sync)),
      captureStore_(database),
      database_(std::move(database)),
      staged_(std::move(staged)) {}

StoreReply StoreExecutor::execute(const StoreCommand& command) const {
    return std::visit(Runner{*this}, command.value);
}

StoreReply StoreExecutor::reply(const StoreCommand& command) const {
    try {
        return execute(command);
    } catch (...) {
        return StoreReply::failed(std::current_exception());
    }
}

WorkspaceWriter workspaceWriter(std::shared_ptr<DatabasePool> database, std::shared_ptr<StoreRoute> route) {
    return [database = std::move(database), route = std::move(route)](WorkspaceWrite write) {
        return writeWorkspace(database, route, std::move(write));
    };
}

}  // namespace vyre
