#pragma once

// Every write of the persistence layer as one value: the 49 storage
// commands. A command runs in the issuing process, or is sent in its JSON
// form over the storage channel to the core, which runs it and answers a
// StoreReply. Nothing here says what a command does to the database; the
// stores do.
//
// JSON: {"<case>":{...}}, an unlabelled value under "_0"; absent optional
// values are left out and read as absent when missing or null; members that
// name nothing are ignored; bytes go through the writer's data hook (on the
// storage channel, into the frame's payload). A map keyed by UUIDs is an
// array alternating id and value; a set of hosts is an array.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "Platform/JSON/FieldCoding.hpp"
#include "ProxyEngine/Proxy/ProxyConfiguration.hpp"
#include "ProxyEngine/Rules/BreakpointRule.hpp"
#include "ProxyEngine/Rules/MapLocalRule.hpp"
#include "ProxyEngine/Rules/RewriteRule.hpp"
#include "ProxyEngine/Traffic/ContentType.hpp"
#include "ProxyEngine/Traffic/SharedBytes.hpp"
#include "ProxyEngine/Traffic/TrafficMirror.hpp"
#include "ProxyEngine/Traffic/TrafficValueTypes.hpp"
#include "VyreDatabase/Capture/CaptureRunRecord.hpp"
#include "VyreDatabase/Capture/HttpBodyRecord.hpp"
#include "VyreDatabase/Capture/HttpTransactionRecord.hpp"
#include "VyreFoundation/Spaces/Space.hpp"
#include "VyreFoundation/Trees/RuleTree.hpp"
#include "VyrePersistence/Workspace/WorkspaceWrite.hpp"

// A case with one unlabelled value.
#define VYRE_STORE_CASE_0(Type, key, ValueType, member)                                 \
    struct Type {                                                                       \
        ValueType member;                                                               \
        static constexpr std::string_view name = key;                                   \
        static constexpr auto fields() { return std::tuple{wire::field("_0", &Type::member)}; } \
    }

// A list of rules of one kind for a Space.
#define VYRE_STORE_RULE_LIST_CASE(Type, key, Rule)                                       \
    struct Type {                                                                        \
        std::vector<Rule> rules;                                                         \
        UUID space;                                                                      \
        static constexpr std::string_view name = key;                                    \
        static constexpr auto fields() {                                                 \
            return std::tuple{wire::field("_0", &Type::rules), wire::field("space", &Type::space)}; \
        }                                                                                \
    }

namespace vyre {

struct StoreCommand {
    // --- configuration ---
    VYRE_STORE_CASE_0(SaveConfiguration, "saveConfiguration", ProxyConfiguration, configuration);
    VYRE_STORE_CASE_0(PersistConfiguration, "persistConfiguration", ProxyConfiguration, configuration);
    VYRE_STORE_CASE_0(SaveActiveSpaceId, "saveActiveSpaceId", UUID, spaceID);
    VYRE_STORE_CASE_0(PersistActiveSpaceId, "persistActiveSpaceId", UUID, spaceID);

    // --- Spaces ---
    VYRE_STORE_CASE_0(SaveSpace, "saveSpace", Space, space);
    VYRE_STORE_CASE_0(SaveSpaceMetadata, "saveSpaceMetadata", Space, space);
    struct SaveSpaceTheme {
        std::optional<SharedBytes> themeData;  // "_0"; absent: no theme
        UUID space;
        static constexpr std::string_view name = "saveSpaceTheme";
        static constexpr auto fields() {
            return std::tuple{wire::field("_0", &SaveSpaceTheme::themeData), wire::field("space", &SaveSpaceTheme::space)};
        }
    };
    struct SaveSpaceThemeData {
        SharedBytes themeData;  // "_0"
        UUID space;
        static constexpr std::string_view name = "saveSpaceThemeData";
        static constexpr auto fields() {
            return std::tuple{wire::field("_0", &SaveSpaceThemeData::themeData),
                              wire::field("space", &SaveSpaceThemeData::space)};
        }
    };
    struct CreatePersonalSpace {
        Space space;  // "_0"
        SharedBytes themeData;
        static constexpr std::string_view name = "createPersonalSpace";
        static constexpr auto fields() {
            return std::tuple{wire::field("_0", &CreatePersonalSpace::space),
                              wire::field("themeData", &CreatePersonalSpace::themeData)};
        }
    };
    struct SaveSpaceThemeCommand {
        std::optional<SharedBytes> themeData;  // "_0"
        UUID space;
        static constexpr std::string_view name = "saveSpaceThemeCommand";
        static constexpr auto fields() {
            return std::tuple{wire::field("_0", &SaveSpaceThemeCommand::themeData),
                              wire::field("space", &SaveSpaceThemeCommand::space)};
        }
    };
    VYRE_STORE_CASE_0(DeleteSpace, "deleteSpace", UUID, spaceID);
    VYRE_STORE_CASE_0(DeletePersonalSpace, "deletePersonalSpace", UUID, spaceID);
    VYRE_STORE_CASE_0(ReorderSpacePreferences, "reorderSpacePreferences", std::vector<UUID>, spaceIDs);
    VYRE_WIRE_EMPTY_CASE(EnsureDefaultSpace, "ensureDefaultSpace");

    // --- order upkeep ---
    VYRE_WIRE_EMPTY_CASE(NormalizeWorkspaceSortOrders, "normalizeWorkspaceSortOrders");
    VYRE_WIRE_EMPTY_CASE(PrepareRuleOrder, "prepareRuleOrder");

    // --- rule folders ---
    struct CreateRuleFolder {
        UUID id;
        std::string name;
        std::optional<UUID> parentFolderID;  // absent: the top level
        bool isAgentFolder = false;
        UUID space;
        static constexpr std::string_view caseName = "createRuleFolder";
        static constexpr auto fields() {
            return std::tuple{wire::field("id", &CreateRuleFolder::id), wire::field("name", &CreateRuleFolder::name),
                              wire::field("parentFolderID", &CreateRuleFolder::parentFolderID),
                              wire::field("isAgentFolder", &CreateRuleFolder::isAgentFolder),
                              wire::field("space", &CreateRuleFolder::space)};
        }
    };
    struct MoveRuleTreeItem {
        RuleTree::Item item;              // "_0"
        std::optional<UUID> toFolder;     // absent: the top level
        std::int64_t index = 0;
        UUID space;
        static constexpr std::string_view name = "moveRuleTreeItem";
        static constexpr auto fields() {
            return std::tuple{wire::field("_0", &MoveRuleTreeItem::item), wire::field("toFolder", &MoveRuleTreeItem::toFolder),
                              wire::field("index", &MoveRuleTreeItem::index), wire::field("space", &MoveRuleTreeItem::space)};
        }
    };
    struct PlaceRules {
        std::vector<RulePlacement> placements;  // "_0"
        UUID space;
        static constexpr std::string_view name = "placeRules";
        static constexpr auto fields() {
            return std::tuple{wire::field("_0", &PlaceRules::placements), wire::field("space", &PlaceRules::space)};
        }
    };
    struct RenameRuleFolder {
        UUID id;
        std::string name;
        UUID space;
        static constexpr std::string_view caseName = "renameRuleFolder";
        static constexpr auto fields() {
            return std::tuple{wire::field("id", &RenameRuleFolder::id), wire::field("name", &RenameRuleFolder::name),
                              wire::field("space", &RenameRuleFolder::space)};
        }
    };
    struct SetRuleFolderEnabled {
        UUID id;
        bool isEnabled = false;
        UUID space;
        static constexpr std::string_view name = "setRuleFolderEnabled";
        static constexpr auto fields() {
            return std::tuple{wire::field("id", &SetRuleFolderEnabled::id),
                              wire::field("isEnabled", &SetRuleFolderEnabled::isEnabled),
                              wire::field("space", &SetRuleFolderEnabled::space)};
        }
    };
    struct DeleteRuleFolder {
        UUID id;
        UUID space;
        static constexpr std::string_view name = "deleteRuleFolder";
        static constexpr auto fields() {
            return std::tuple{wire::field("id", &DeleteRuleFolder::id), wire::field("space", &DeleteRuleFolder::space)};
        }
    };

    // --- rules ---
    VYRE_STORE_RULE_LIST_CASE(ReplaceBreakpointRules, "replaceBreakpointRules", BreakpointRule);
    VYRE_STORE_RULE_LIST_CASE(SaveBreakpointRules, "saveBreakpointRules", BreakpointRule);
    VYRE_STORE_RULE_LIST_CASE(ReplaceMapLocalRules, "replaceMapLocalRules", MapLocalRule);
    struct SetMapLocalFileBinding {
        std::optional<std::string> path;  // "_0"; absent: no file
        UUID rule;
        UUID space;
        static constexpr std::string_view name = "setMapLocalFileBinding";
        static constexpr auto fields() {
            return std::tuple{wire::field("_0", &SetMapLocalFileBinding::path), wire::field("rule", &SetMapLocalFileBinding::rule),
                              wire::field("space", &SetMapLocalFileBinding::space)};
        }
    };
    struct SetMapLocalSchemas {
        std::map<UUID, std::optional<SharedBytes>> schemas;  // "_0": by rule id; absent bytes remove the schema
        UUID space;
        static constexpr std::string_view name = "setMapLocalSchemas";
        static constexpr auto fields() {
            return std::tuple{wire::field("_0", &SetMapLocalSchemas::schemas), wire::field("space", &SetMapLocalSchemas::space)};
        }
    };
    VYRE_STORE_RULE_LIST_CASE(SaveMapLocalRules, "saveMapLocalRules", MapLocalRule);
    VYRE_STORE_RULE_LIST_CASE(ReplaceRewriteRules, "replaceRewriteRules", RewriteRule);
    VYRE_STORE_RULE_LIST_CASE(SaveRewriteRules, "saveRewriteRules", RewriteRule);

    // --- muted hosts ---
    struct SaveMutedHosts {
        std::set<std::string> hosts;  // "_0"
        UUID space;
        static constexpr std::string_view name = "saveMutedHosts";
        static constexpr auto fields() {
            return std::tuple{wire::field("_0", &SaveMutedHosts::hosts), wire::field("space", &SaveMutedHosts::space)};
        }
    };
    struct PersistMutedHosts {
        std::set<std::string> hosts;  // "_0"
        UUID space;
        static constexpr std::string_view name = "persistMutedHosts";
        static constexpr auto fields() {
            return std::tuple{wire::field("_0", &PersistMutedHosts::hosts), wire::field("space", &PersistMutedHosts::space)};
        }
    };

    // --- capture runs ---
    VYRE_STORE_CASE_0(CaptureSaveRun, "captureSaveRun", CaptureRunRecord, run);
    struct CaptureMarkRunCompleted {
        UUID id;
        Date completedAt;
        std::optional<std::string> clientSummary;  // absent: keep the stored one
        static constexpr std::string_view name = "captureMarkRunCompleted";
        static constexpr auto fields() {
            return std::tuple{wire::field("id", &CaptureMarkRunCompleted::id),
                              wire::field("completedAt", &CaptureMarkRunCompleted::completedAt),
                              wire::field("clientSummary", &CaptureMarkRunCompleted::clientSummary)};
        }
    };
    struct CaptureUpdateRunMetadata {
        UUID id;
        std::string name;
        std::vector<std::string> tags;
        std::optional<std::string> environment;
        std::optional<std::string> deviceLabel;
        std::optional<std::string> notes;
        static constexpr std::string_view caseName = "captureUpdateRunMetadata";
        static constexpr auto fields() {
            return std::tuple{wire::field("id", &CaptureUpdateRunMetadata::id),
                              wire::field("name", &CaptureUpdateRunMetadata::name),
                              wire::field("tags", &CaptureUpdateRunMetadata::tags),
                              wire::field("environment", &CaptureUpdateRunMetadata::environment),
                              wire::field("deviceLabel", &CaptureUpdateRunMetadata::deviceLabel),
                              wire::field("notes", &CaptureUpdateRunMetadata::notes)};
        }
    };
    struct CaptureFinalizeDanglingRuns {
        Date completedAt;
        static constexpr std::string_view name = "captureFinalizeDanglingRuns";
        static constexpr auto fields() { return std::tuple{wire::field("completedAt", &CaptureFinalizeDanglingRuns::completedAt)}; }
    };
    struct CaptureStageSnapshot {
        UUID run;
        std::vector<TrafficBodies> transactions;  // one page
        static constexpr std::string_view name = "captureStageSnapshot";
        static constexpr auto fields() {
            return std::tuple{wire::field("run", &CaptureStageSnapshot::run),
                              wire::field("transactions", &CaptureStageSnapshot::transactions)};
        }
    };
    struct CaptureSaveSnapshot {
        CaptureRunRecord run;
        std::vector<TrafficBodies> transactions;  // the last page
        std::optional<std::int64_t> bodyLimit;
        std::int64_t staged = 0;  // transactions sent before in stage commands
        static constexpr std::string_view name = "captureSaveSnapshot";
        static constexpr auto fields() {
            return std::tuple{wire::field("run", &CaptureSaveSnapshot::run),
                              wire::field("transactions", &CaptureSaveSnapshot::transactions),
                              wire::field("bodyLimit", &CaptureSaveSnapshot::bodyLimit),
                              wire::field("staged", &CaptureSaveSnapshot::staged)};
        }
    };

    // --- capture traffic ---
    VYRE_STORE_CASE_0(CaptureSaveTransaction, "captureSaveTransaction", HttpTransactionRecord, record);
    struct CaptureUpdateResponse {
        UUID transactionId;
        std::int64_t statusCode = 0;
        std::string statusMessage;
        std::vector<std::vector<std::string>> headers;  // [name, value] each, in response order
        std::int64_t responseSize = 0;
        ContentType contentType;
        std::optional<Date> firstByteTime;
        Date completionTime;
        static constexpr std::string_view name = "captureUpdateResponse";
        static constexpr auto fields() {
            return std::tuple{wire::field("transactionId", &CaptureUpdateResponse::transactionId),
                              wire::field("statusCode", &CaptureUpdateResponse::statusCode),
                              wire::field("statusMessage", &CaptureUpdateResponse::statusMessage),
                              wire::field("headers", &CaptureUpdateResponse::headers),
                              wire::field("responseSize", &CaptureUpdateResponse::responseSize),
                              wire::field("contentType", &CaptureUpdateResponse::contentType),
                              wire::field("firstByteTime", &CaptureUpdateResponse::firstByteTime),
                              wire::field("completionTime", &CaptureUpdateResponse::completionTime)};
        }
    };
    struct CaptureMarkTransactionFailed {
        UUID transactionId;
        Date completionTime;
        static constexpr std::string_view name = "captureMarkTransactionFailed";
        static constexpr auto fields() {
            return std::tuple{wire::field("transactionId", &CaptureMarkTransactionFailed::transactionId),
                              wire::field("completionTime", &CaptureMarkTransactionFailed::completionTime)};
        }
    };
    struct CaptureMarkWebSocketUpgrade {
        UUID transactionId;
        static constexpr std::string_view name = "captureMarkWebSocketUpgrade";
        static constexpr auto fields() {
            return std::tuple{wire::field("transactionId", &CaptureMarkWebSocketUpgrade::transactionId)};
        }
    };
    struct CaptureSaveBody {
        UUID transactionId;
        UUID captureRunId;
        HTTPBodyPhase phase = HTTPBodyPhase::request;
        std::optional<SharedBytes> payloadData;  // absent: the phase has no body
        std::optional<std::int64_t> limit;
        std::optional<std::string> compressionRawValue;
        std::optional<std::string> sha256Hex;
        static constexpr std::string_view name = "captureSaveBody";
        static constexpr auto fields() {
            return std::tuple{wire::field("transactionId", &CaptureSaveBody::transactionId),
                              wire::field("captureRunId", &CaptureSaveBody::captureRunId),
                              wire::field("phase", &CaptureSaveBody::phase),
                              wire::field("payloadData", &CaptureSaveBody::payloadData),
                              wire::field("limit", &CaptureSaveBody::limit),
                              wire::field("compressionRawValue", &CaptureSaveBody::compressionRawValue),
                              wire::field("sha256Hex", &CaptureSaveBody::sha256Hex)};
        }
    };
    struct CaptureSaveWebSocketMessage {
        UUID transactionId;
        UUID captureRunId;
        WebSocketMessage message;
        std::int64_t sortOrder = 0;
        std::optional<std::int64_t> payloadLimit;
        std::optional<std::string> compressionRawValue;
        std::optional<std::string> sha256Hex;
        static constexpr std::string_view name = "captureSaveWebSocketMessage";
        static constexpr auto fields() {
            return std::tuple{wire::field("transactionId", &CaptureSaveWebSocketMessage::transactionId),
                              wire::field("captureRunId", &CaptureSaveWebSocketMessage::captureRunId),
                              wire::field("message", &CaptureSaveWebSocketMessage::message),
                              wire::field("sortOrder", &CaptureSaveWebSocketMessage::sortOrder),
                              wire::field("payloadLimit", &CaptureSaveWebSocketMessage::payloadLimit),
                              wire::field("compressionRawValue", &CaptureSaveWebSocketMessage::compressionRawValue),
                              wire::field("sha256Hex", &CaptureSaveWebSocketMessage::sha256Hex)};
        }
    };

    // --- capture runs, continued ---
    struct CaptureDeleteRun {
        UUID id;
        static constexpr std::string_view name = "captureDeleteRun";
        static constexpr auto fields() { return std::tuple{wire::field("id", &CaptureDeleteRun::id)}; }
    };
    struct CaptureSetArchived {
        UUID id;
        std::optional<Date> archivedAt;  // absent: not archived
        static constexpr std::string_view name = "captureSetArchived";
        static constexpr auto fields() {
            return std::tuple{wire::field("id", &CaptureSetArchived::id), wire::field("archivedAt", &CaptureSetArchived::archivedAt)};
        }
    };
    struct CaptureSetPinned {
        UUID id;
        bool isPinned = false;
        static constexpr std::string_view name = "captureSetPinned";
        static constexpr auto fields() {
            return std::tuple{wire::field("id", &CaptureSetPinned::id), wire::field("isPinned", &CaptureSetPinned::isPinned)};
        }
    };
    struct CapturePurgeArchivedRuns {
        Date before;
        static constexpr std::string_view name = "capturePurgeArchivedRuns";
        static constexpr auto fields() { return std::tuple{wire::field("before", &CapturePurgeArchivedRuns::before)}; }
    };

    // --- workspace ---
    VYRE_STORE_CASE_0(Workspace, "workspace", WorkspaceWrite, write);

    using Case = std::variant<
        SaveConfiguration, PersistConfiguration, SaveActiveSpaceId, PersistActiveSpaceId, SaveSpace, SaveSpaceMetadata,
        SaveSpaceTheme, SaveSpaceThemeData, CreatePersonalSpace, SaveSpaceThemeCommand, DeleteSpace, DeletePersonalSpace,
        ReorderSpacePreferences, EnsureDefaultSpace, NormalizeWorkspaceSortOrders, PrepareRuleOrder, CreateRuleFolder,
        MoveRuleTreeItem, PlaceRules, RenameRuleFolder, SetRuleFolderEnabled, DeleteRuleFolder, ReplaceBreakpointRules,
        SaveBreakpointRules, ReplaceMapLocalRules, SetMapLocalFileBinding, SetMapLocalSchemas, SaveMapLocalRules,
        ReplaceRewriteRules, SaveRewriteRules, SaveMutedHosts, PersistMutedHosts, CaptureSaveRun, CaptureMarkRunCompleted,
        CaptureUpdateRunMetadata, CaptureFinalizeDanglingRuns, CaptureStageSnapshot, CaptureSaveSnapshot,
        CaptureSaveTransaction, CaptureUpdateResponse, CaptureMarkTransactionFailed, CaptureMarkWebSocketUpgrade,
        CaptureSaveBody, CaptureSaveWebSocketMessage, CaptureDeleteRun, CaptureSetArchived, CaptureSetPinned,
        CapturePurgeArchivedRuns, Workspace>;

    Case value;
};

template <>
struct JSONCoding<StoreCommand> : wire::EnumerationCoding<StoreCommand> {};

}  // namespace vyre

#undef VYRE_STORE_RULE_LIST_CASE
#undef VYRE_STORE_CASE_0
