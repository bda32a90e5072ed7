#pragma once

// Local bookkeeping of the work that readies a workspace for shared Spaces.

#include <cstdint>
#include <string>
#include <string_view>

#include "Platform/Database/TableRecord.hpp"

namespace vyre {

// The single row (id 1) saying how far the latest preparation for sharing got.
struct WorkspaceSharingMigrationRecord {
    std::int64_t id = 1;
    std::int64_t version = 1;
    std::string stateRawValue;  // "preparing" or "complete", kept as given

    static constexpr std::string_view tableName = "workspaceSharingMigrationRecords";
    struct TableColumns {
        VYRE_KEY_COLUMN(WorkspaceSharingMigrationRecord, id);
        VYRE_COLUMN(WorkspaceSharingMigrationRecord, version);
        VYRE_COLUMN(WorkspaceSharingMigrationRecord, stateRawValue);
        static constexpr auto all = std::tuple{id, version, stateRawValue};
    };
    friend bool operator==(const WorkspaceSharingMigrationRecord& a, const WorkspaceSharingMigrationRecord& b) {
        return recordsEqual(a, b);
    }
};

// A remote record of the legacy shared muted-host table still to be deleted,
// keyed by a text derived from its names.
struct LegacyMutedHostCleanupRecord {
    std::string id;
    std::string recordName;
    std::string zoneName;
    std::string ownerName;

    // The key is the Base64 text (standard alphabet, padded) of the UTF-8
    // bytes of the three names joined by NUL, so no two triples share one.
    static LegacyMutedHostCleanupRecord forRecord(std::string recordName, std::string zoneName, std::string ownerName);

    static constexpr std::string_view tableName = "legacyMutedHostCleanupRecords";
    struct TableColumns {
        VYRE_KEY_COLUMN(LegacyMutedHostCleanupRecord, id);
        VYRE_COLUMN(LegacyMutedHostCleanupRecord, recordName);
        VYRE_COLUMN(LegacyMutedHostCleanupRecord, zoneName);
        VYRE_COLUMN(LegacyMutedHostCleanupRecord, ownerName);
        static constexpr auto all = std::tuple{id, recordName, zoneName, ownerName};
    };
    friend bool operator==(const LegacyMutedHostCleanupRecord& a, const LegacyMutedHostCleanupRecord& b) {
        return recordsEqual(a, b);
    }
};

}  // namespace vyre
