// The normalisation pass: every parent of every writable Space numbered
// 0, 1, 2 ... in tree order, after merging the per-kind numbering of a Space
// without folders into one sequence.

#include "Platform/Database/TableRecord.hpp"
#include "VyreDatabase/Records/SpaceRecords.hpp"
#include "VyrePersistence/Internal/StoreLog.hpp"
#include "VyrePersistence/Rules/Internal/RuleKinds.hpp"
#include "VyrePersistence/Rules/RuleStore.hpp"
#include "VyrePersistence/Spaces/SpaceWriteAccess.hpp"

namespace vyre {

namespace {

constexpr std::array<RuleTree::Kind, 3> kKindOrder = {RuleTree::Kind::mapLocal, RuleTree::Kind::rewrite,
                                                     RuleTree::Kind::breakpoint};

// A Space without folders in which two kinds or more each start at 0 holds
// one sequence per kind: join them, map local rules first.
void mergeKindOrders(const UUID& space, Database& db) {
    const RuleTree tree = RuleReads::ruleTree(space, db);
    if (!tree.foldersByID().empty()) return;
    int kindsAtZero = 0;
    for (const auto kind : kKindOrder) {
        for (const auto& applied : tree.appliedRules(kind)) {
            if (tree.rule(applied.id)->sortOrder == 0) {
                ++kindsAtZero;
                break;
            }
        }
    }
    if (kindsAtZero < 2) return;
    std::int64_t position = 0;
    for (const auto kind : kKindOrder) {
        for (const auto& applied : tree.appliedRules(kind)) {
            if (tree.rule(applied.id)->sortOrder != position) rulestore::updateRuleSortOrder(kind, applied.id, position, db);
            ++position;
        }
    }
}

void renumberSpace(const UUID& space, Database& db) {
    mergeKindOrders(space, db);
    const RuleTree tree = RuleReads::ruleTree(space, db);
    std::vector<std::optional<UUID>> parents = {std::nullopt};
    for (const auto& id : tree.sortedFolderIDs()) parents.emplace_back(id);
    for (const auto& parent : parents) {
        const auto& children = tree.children(parent);
        for (std::size_t index = 0; index < children.size(); ++index) {
            const auto& child = children[index];
            const auto position = static_cast<std::int64_t>(index);
            if (tree.sortOrder(child) == position) continue;
            if (child.isFolder()) {
                rulestore::updateFolderSortOrder(child.id(), position, db);
            } else if (const RuleTree::Rule* rule = tree.rule(child.id())) {
                rulestore::updateRuleSortOrder(rule->kind, child.id(), position, db);
            }
        }
    }
}

}  // namespace

void RuleStore::renumberAllRuleOrders(Database& db) const {
    std::vector<UUID> spaces;
    {
        static const std::string sql =
            "SELECT " + SpaceRecord::TableColumns::id.quoted() + " FROM " + quotedIdentifier(SpaceRecord::tableName);
        auto statement = db.cachedStatement(sql);
        while (statement->step()) spaces.push_back(statement->row().read<UUID>(0));
    }
    for (const auto& space : spaces) {
        if (!SpaceWriteAccess::isWritable(space, db, *sync_)) continue;
        renumberSpace(space, db);
    }
}

void RuleStore::normalizeRuleSortOrder() const {
    persistence::bestEffort(rulestore::logger(), "Failed to normalize rule sort order",
                            [&] { database_->write([&](Database& db) { renumberAllRuleOrders(db); }); });
}

}  // namespace vyre
