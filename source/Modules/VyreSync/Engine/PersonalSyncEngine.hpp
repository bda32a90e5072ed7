#pragma once

// The set-up side of Personal Space sync: the container and the check that
// this build may use it, the synced tables, the key of a synchronised row,
// the small repairs on the sync metadata that make the engine send rows
// again, and the record tests of the legacy muted-host handling.
//
// The entitlement stands in for a code-signing one: "Info.json" beside the
// programs lists the containers the build may use under
// "VyreCloudContainerIdentifiers", an array of strings.
//
// The metadata operations take a handle inside one of the workspace
// database's transactions; their asynchronous forms run the transaction on
// the database's own threads.

#include <compare>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Cloud/CloudBatch.hpp"
#include "Platform/Database/DatabasePool.hpp"
#include "Platform/Foundation/Async.hpp"
#include "Platform/JSON/JSONValue.hpp"
#include "VyreDatabase/Records/MutedHostRecords.hpp"
#include "VyreDatabase/Records/SharingMigrationRecords.hpp"
#include "VyreDatabase/Schema/SyncMetadatabase.hpp"

namespace vyre::PersonalSyncEngine {

// The key of one synchronised row: its table and its `id` as text.
struct RecordKey {
    std::string recordType;
    std::string primaryKey;
    friend auto operator<=>(const RecordKey&, const RecordKey&) = default;
    friend bool operator==(const RecordKey&, const RecordKey&) = default;
};
using RecordKeySet = std::set<RecordKey>;
RecordKeySet recordKeySet(const std::vector<RecordKey>& keys);

inline constexpr std::string_view entitlementInfoKey = "VyreCloudContainerIdentifiers";

// The product's container ("iCloud.com.vyre.Vyre"), the database module's constant.
const std::string& containerIdentifier();
// Whether the running program's Info.json lists the container; the form
// with a dictionary answers for that one. Only an array of strings that
// holds the identifier counts; anything else (absent, a single string) is false.
bool hasCloudKitEntitlement();
bool hasCloudKitEntitlement(const JSONObject* infoDictionary);

inline constexpr std::string_view defaultZoneName = SyncMetadatabase::defaultZoneName;

enum class DatabaseScope { privateDatabase, sharedDatabase };
// Private when the zone's owner is the current user's stand-in name.
DatabaseScope databaseScope(const CloudZoneID& zone);

bool isCloudMetadatabaseAttached(Database& db);
// The 13 synced tables.
const std::set<std::string>& syncedTableNames();

// Touches (`UPDATE ... SET "id" = "id"`) the owned rows without a parent
// (no `parents`), or those whose parent is in `parents`, and answers their
// keys; empty without the metadatabase. Owned: in a zone of the current user
// and not deleted.
std::vector<RecordKey> touchOwnedRecords(Database& db, const std::optional<RecordKeySet>& parents);
// Owned Space rows that have a last known server record, with its identifier.
std::vector<std::pair<RecordKey, CloudRecordID>> ownedSpaceServerRecordIDs(Database& db);
// Forgets the server record of each key and touches its row, so the engine
// sends it as a new record. A key of a table outside the 13 is refused
// (std::invalid_argument) before anything is written for it.
void resetServerRecords(const std::vector<RecordKey>& keys, Database& db);
// The owned rows whose parent is in `parents`; touches nothing.
std::vector<RecordKey> ownedChildKeys(const RecordKeySet& parents, Database& db);

Task<std::vector<RecordKey>> touchOwnedRecords(DatabasePool& database, std::optional<RecordKeySet> parents);
Task<std::vector<std::pair<RecordKey, CloudRecordID>>> ownedSpaceServerRecordIDs(DatabasePool& database);
Task<void> resetServerRecords(std::vector<RecordKey> keys, DatabasePool& database);
// `ownedChildKeys` in one read, then `resetServerRecords` on them in one write; answers the keys.
Task<std::vector<RecordKey>> resetOwnedChildren(RecordKeySet parents, DatabasePool& database);

// Whether a legacy shared muted host is the user's own, by its metadata row
// (or, without one, by its Space).
bool legacyMutedHostIsOwned(const LegacyMutedHostRecord& record, const std::optional<SyncRecordMetadata>& metadata,
                            Database& db);
// Whether a private muted host sits, sent, in the user's own default zone without a parent.
bool privateMutedHostIsSettled(const MutedHostRecord& record, Database& db);

using RecordExists = std::function<Task<bool>(CloudRecordID)>;
// Settles the clean-up table: ids of rows whose record is gone, and the rows still present.
using LegacyCleanupSettlement = std::function<void(Database& db, const std::vector<std::string>& goneIDs,
                                                   const std::vector<LegacyMutedHostCleanupRecord>& remaining)>;
// Asks `recordExists` about every row of the clean-up table, in order (the
// first error ends it, and nothing is written), hands the answers to `settle`
// in one write, and answers whether a record is still present. An empty table
// answers false without asking.
Task<bool> checkLegacyMutedHostCleanups(RecordExists recordExists, DatabasePool& database,
                                        LegacyCleanupSettlement settle);

}  // namespace vyre::PersonalSyncEngine

template <>
struct std::hash<vyre::PersonalSyncEngine::RecordKey> {
    std::size_t operator()(const vyre::PersonalSyncEngine::RecordKey& key) const noexcept {
        return std::hash<std::string>()(key.recordType) * 31 + std::hash<std::string>()(key.primaryKey);
    }
};
