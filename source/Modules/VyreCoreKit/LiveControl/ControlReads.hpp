#pragma once

// The values of the control port built from stored rows and loaded trees,
// and the small in-memory rule-list edits the rule, folder, import and
// session operations share. Nothing here opens the database or waits: each
// read gets the caller's connection or an already loaded tree.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/Database/Database.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "ProxyEngine/Traffic/HttpTransaction.hpp"
#include "VyreDatabase/Capture/CaptureRunRecord.hpp"
#include "VyreDatabase/Records/SavedRequestRecords.hpp"
#include "VyreDatabase/Stores/CaptureRunStore.hpp"
#include "VyreFoundation/Trees/CollectionTree.hpp"
#include "VyreFoundation/Trees/RuleTree.hpp"
#include "VyreMCPServer/Control/RequestLibrary.hpp"
#include "VyreMCPServer/Control/RuleValues.hpp"
#include "VyreMCPServer/Control/SessionValues.hpp"
#include "VyreMCPServer/Control/VyreRulesFile.hpp"
#include "VyrePersistence/Capture/CaptureMetadata.hpp"

namespace vyre {

struct ActiveSpace {
    UUID id;
    std::string name;
};
// The configured active Space (the default Space without a configuration
// row) and its name ("Space" without a row), inside the caller's read.
ActiveSpace activeSpace(Database& db);

// One Space's rules by kind, each list in stored order. Lookups by id search
// breakpoints, then map local, then rewrite rules, and take the first match.
struct RuleLists {
    std::vector<BreakpointRule> breakpoints;
    std::vector<MapLocalRule> mapLocal;
    std::vector<RewriteRule> rewrite;

    std::optional<AnyRule> rule(const UUID& id) const;
    void append(const AnyRule& rule);
    // The changed rule; nothing (and no change) for an unknown id.
    std::optional<AnyRule> setEnabled(bool enabled, const UUID& id);
    std::optional<AnyRule> remove(const UUID& id);
    friend bool operator==(const RuleLists&, const RuleLists&) = default;
};

namespace AnyRules {
// "Breakpoint", "Map Local", "Rewrite".
std::string kindName(const AnyRule& rule);
RuleTree::Kind treeKind(const AnyRule& rule);
AnyRule settingEnabled(const AnyRule& rule, bool enabled);
}  // namespace AnyRules

// "“" + text + "”"
std::string curlyQuoted(std::string_view text);

namespace RuleTreeReads {
// Throws ControlFailure "No folder in the active Space has id …" for an unknown id.
RuleFolderInfo folderInfo(const RuleTree& tree, const UUID& id);
struct FolderListing {
    std::vector<RuleFolderInfo> folders;  // depth-first pre-order
    std::map<UUID, UUID> ruleFolderIDs;   // rule to its innermost folder
};
FolderListing folderListing(const RuleTree& tree);
// Switched off themselves or inside a switched-off folder at any depth.
std::set<UUID> inactiveRuleIDs(const RuleTree& tree);
// The items below a parent (the top level for none), in tree order.
std::vector<VyreRulesFile::Item> rulesFileItems(const RuleTree& tree, const std::optional<UUID>& parent,
                                                const RuleLists& lists);
// Everything for no folder; one folder item for a folder; nothing for an unknown folder.
std::optional<std::vector<VyreRulesFile::Item>> rulesFileItemsOf(const RuleTree& tree,
                                                                  const std::optional<UUID>& folderID,
                                                                  const RuleLists& lists);
}  // namespace RuleTreeReads

// mapLocalRuleFromTransaction with the caller's overrides; throws
// ControlFailure when the body is not text and no body override is given.
MapLocalRule mapLocalRule(const HttpTransaction& transaction, const MapLocalOverrides& overrides);

namespace RequestLibraryReads {
// Throws the database's error or the header-decoding error.
std::vector<RequestCollection> collections(const UUID& spaceID, Database& db);
SavedRequestRecord record(const SavedRequest& row);
// The stored header form of a saved request; throws on bytes that are not a list of names and values.
std::vector<OrderedHeader> headers(std::string_view headersData);
std::vector<UUID> collectionIDs(const std::optional<UUID>& parent, const CollectionTree& tree);
}  // namespace RequestLibraryReads

SessionSummary sessionSummary(const CaptureRunSummary& run);
CaptureMetadata captureMetadata(const SessionMetadata& session);
CapturedRuleSet capturedRuleSet(const RuleLists& lists, const std::set<UUID>& inactiveRuleIDs,
                                const std::optional<RuleTree>& tree, bool breakpointsArmed);

}  // namespace vyre
