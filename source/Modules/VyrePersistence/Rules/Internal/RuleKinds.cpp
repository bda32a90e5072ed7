#include "VyrePersistence/Rules/Internal/RuleKinds.hpp"

#include "Platform/Database/TableRecord.hpp"
#include "VyreDatabase/Records/RuleFolderRecord.hpp"

namespace vyre::rulestore {

const Logger& logger() {
    static const Logger instance("RuleStore");
    return instance;
}

void updateRulePlace(RuleTree::Kind kind, const UUID& id, const std::optional<UUID>& folderID, std::int64_t sortOrder,
                     Database& db) {
    withRecord(kind, [&]<class R>(std::type_identity<R>) {
        Query<R>()
            .filter(RuleRecordHead::TableColumns::id.equals(id))
            .updateAll(db, {RuleRecordHead::TableColumns::folderId.set(folderID), R::TableColumns::sortOrder.set(sortOrder)});
    });
}

void updateRuleSortOrder(RuleTree::Kind kind, const UUID& id, std::int64_t sortOrder, Database& db) {
    withRecord(kind, [&]<class R>(std::type_identity<R>) {
        Query<R>().filter(RuleRecordHead::TableColumns::id.equals(id)).updateAll(db, {R::TableColumns::sortOrder.set(sortOrder)});
    });
}

void deleteRule(RuleTree::Kind kind, const UUID& id, Database& db) {
    withRecord(kind, [&]<class R>(std::type_identity<R>) { deleteRecord<R>(db, id); });
}

void updateFolderPlace(const UUID& id, const std::optional<UUID>& parentFolderID, std::int64_t sortOrder, Database& db) {
    using C = RuleFolderRecord::TableColumns;
    Query<RuleFolderRecord>().filter(C::id.equals(id)).updateAll(db, {C::parentFolderId.set(parentFolderID), C::sortOrder.set(sortOrder)});
}

void updateFolderSortOrder(const UUID& id, std::int64_t sortOrder, Database& db) {
    using C = RuleFolderRecord::TableColumns;
    Query<RuleFolderRecord>().filter(C::id.equals(id)).updateAll(db, {C::sortOrder.set(sortOrder)});
}

}  // namespace vyre::rulestore
