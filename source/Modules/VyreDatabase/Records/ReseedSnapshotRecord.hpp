#pragma once

// The stored plan of a workspace reseed after an account change: row 1 holds
// the JSON of the plan (or, left by an older version, of its older snapshot)
// from the moment the reseed captures it until its restore commits. Local to
// this machine: never synchronised.

#include <cstdint>
#include <string_view>

#include "Platform/Database/TableRecord.hpp"

namespace vyre {

struct PersonalSyncReseedSnapshotRecord {
    // The only row there is.
    static constexpr std::int64_t planID = 1;

    std::int64_t id = planID;
    Blob snapshotData;  // UTF-8 JSON

    static constexpr std::string_view tableName = "personalSyncReseedSnapshotRecords";
    struct TableColumns {
        VYRE_KEY_COLUMN(PersonalSyncReseedSnapshotRecord, id);
        VYRE_COLUMN(PersonalSyncReseedSnapshotRecord, snapshotData);
        static constexpr auto all = std::tuple{id, snapshotData};
    };
    friend bool operator==(const PersonalSyncReseedSnapshotRecord&, const PersonalSyncReseedSnapshotRecord&) = default;
};

}  // namespace vyre
